/*
 * Turns a decrypted enrollment request into one response. redeem_request first checks the request
 * without the ledger, then takes the ledger lock, matches the invite to a recorded offer and
 * claims it for the device. A ready claim gets a new bundle, which EnrollmentIssuer builds from
 * its current state and the ledger stores as issued; an already issued claim gets the stored
 * payload back. The issuer's state and its contact cache have separate mutexes, and endpoint
 * lookups run with neither of them nor the ledger lock held.
 */
#include "sdk/enrollment/redeem.h"

#include <algorithm>
#include <utility>

#include "core/channels/channel_name.h"
#include "core/enrollment/membership_receipt.h"
#include "core/enrollment/trust_domain.h"
#include "core/identity/credential_bundle.h"

namespace zev {
namespace {

constexpr uint8_t kChannelRightsMask = 3;

EnrollmentResponse refusal(EnrollmentRefusal code) { return EnrollmentResponse::refused(code); }

// The digest is computed afresh from the state's present key, so once replace_state brings in a
// different key, invites made under the former one stop matching.
bool trust_domain_current(const InviteRecord& invite, const IssuerState& state) {
  return invite.trust_domain_id == bootstrap_trust_domain_digest(state.psk.span());
}

// Checks 1 to 7: every fault is the same refusal 1.
struct CheckedRequest {
  InviteRecord invite;
  RedemptionIntent intent;
};

// Decoding comes first because the comparisons need both records, and the signature is verified
// last, once the cheaper comparisons have passed.
std::optional<CheckedRequest> check_request(const noise::Hash& binding, ByteSpan plaintext) {
  std::optional<EnrollmentRequest> request = EnrollmentRequest::decode(plaintext);
  if (!request) return std::nullopt;
  auto invite = InviteRecord::decode(request->invite);
  if (!invite.ok()) return std::nullopt;
  auto intent = RedemptionIntent::decode(request->intent);
  if (!intent.ok()) return std::nullopt;
  // An invite without an intended subject skips this test and can be redeemed by whichever device
  // signs the intent.
  if (invite->intended_subject && *invite->intended_subject != intent->device) return std::nullopt;
  if (intent->invite_digest != invite_digest(*invite)) return std::nullopt;
  // The relations must be equal, not merely overlap, so a device can neither add a relation nor
  // drop one that the invite names.
  if (intent->relations != invite->relations ||
      !has_relation(intent->relations, InviteRelation::Zori)) {
    return std::nullopt;
  }
  // The signed message includes the session binding, so a proof made for one session does not
  // verify in a session with another binding.
  const auto proof = enrollment_proof_message(binding, intent->invite_digest, intent->device,
                                              intent->digest());
  if (!intent->device.verify(proof, request->signature).ok()) return std::nullopt;
  return CheckedRequest{std::move(invite).value(), std::move(intent).value()};
}

// The ledger's own checks of a presented invite, under its lock: its
// issuer, a certain durability, an offer recorded under its nonce and that
// offer's digest.
std::optional<EnrollmentRefusal> recorded_offer_refusal(const EnrollmentLedger& ledger,
                                                        const InviteRecord& invite,
                                                        const InviteDigest& digest) {
  // A foreign issuer is refused before durability is considered, so such an invite gets
  // InvalidProof even while the ledger is uncertain.
  if (ledger.issuer() != invite.issuer) return EnrollmentRefusal::InvalidProof;
  if (ledger.durability_uncertain()) return EnrollmentRefusal::ServiceUnavailable;
  auto entry = std::find_if(ledger.entries().begin(), ledger.entries().end(),
                            [&](const LedgerEntry& e) { return e.nonce == invite.nonce; });
  if (entry == ledger.entries().end()) return EnrollmentRefusal::InvalidProof;
  if (entry->invite_digest != digest) return EnrollmentRefusal::InvalidProof;
  return std::nullopt;
}

// The caller must hold the ledger lock, because issue() changes the ledger. The bundle is built
// and measured before issue(), so a refusal on either ground leaves the claim recorded but not
// issued.
EnrollmentResponse accepted_or_refused(const Result<Bytes, EnrollmentRefusal>& bundle,
                                       InviteService& ledger, const CheckedRequest& r,
                                       const ClaimKey& claim, uint64_t now) {
  if (!bundle.ok()) return refusal(bundle.error());
  if (bundle->empty() || bundle->size() > kMaxEnrollmentBundle) {
    return refusal(EnrollmentRefusal::ServiceUnavailable);
  }
  auto issued = ledger.ledger.issue(r.invite.nonce, claim, *bundle, now);
  if (!issued.ok()) return refusal(issued.error().refusal_code());
  return EnrollmentResponse::accepted(*issued, false, *bundle);
}

}  // namespace

bool channel_membership_matches(const PermissionToken& grant, const ChannelOffer& offer) {
  if (grant.issuer != offer.token_root) return false;
  if (grant.channel != channel_hash(offer.name)) return false;
  // Rights outside the two low bits are refused here: 4 & ~3 is 4, so an offer of 4 fails whatever
  // the grant holds.
  if (offer.rights == 0 || (offer.rights & ~kChannelRightsMask) != 0) return false;
  // The grant may hold more than the offer but not less: offer 1 against grant 3 gives 1 and
  // passes, offer 3 against grant 1 gives 1 and fails.
  return (offer.rights & grant.rights) == offer.rights;
}

std::optional<SocketAddr> lookup_endpoint(std::string_view text) {
  std::vector<SocketAddr> all = lookup_endpoint_all(text);
  if (all.empty()) return std::nullopt;
  return all.front();
}

EnrollmentIssuer::EnrollmentIssuer(std::shared_ptr<const IssuerState> state, Lookup lookup,
                                   size_t max_cached_contacts)
    : state_(std::move(state)),
      max_cached_contacts_(std::max<size_t>(max_cached_contacts, 1)),
      lookup_(std::move(lookup)) {}

std::shared_ptr<const IssuerState> EnrollmentIssuer::state() const {
  // The lock covers just the pointer copy. The caller's copy keeps that state alive and unchanged
  // even if replace_state runs while it is being read.
  std::lock_guard lock(state_mu_);
  return state_;
}

void EnrollmentIssuer::replace_state(std::shared_ptr<const IssuerState> state) {
  std::lock_guard lock(state_mu_);
  // After the swap the parameter holds the former state, which is let go after the lock, so
  // destroying it does not hold up readers.
  state_.swap(state);
}

// Two callers can miss on the same endpoint and both look it up; emplace keeps the first entry,
// and each caller returns the address it found itself. A failed lookup is not cached, so the next
// call tries again.
std::optional<SocketAddr> EnrollmentIssuer::resolve_contact_endpoint(std::string_view endpoint) {
  {
    std::lock_guard lock(cache_mu_);
    auto hit = contacts_.find(std::string(endpoint));
    if (hit != contacts_.end()) return hit->second;
  }
  std::optional<SocketAddr> found;
  const std::shared_ptr<const IssuerState> s = state();
  // The comparison is by text, so another spelling of the published address goes to the lookup
  // instead.
  if (s->published_endpoint && s->contact_address &&
      endpoint == s->published_endpoint->to_string()) {
    found = s->contact_address;
  } else {
    found = lookup_(endpoint);
  }
  if (!found) return std::nullopt;
  std::lock_guard lock(cache_mu_);
  // A full cache is started afresh: an entry is one lookup away.
  if (contacts_.size() >= max_cached_contacts_) contacts_.clear();
  contacts_.emplace(std::string(endpoint), *found);
  return found;
}

size_t EnrollmentIssuer::cached_contacts() const {
  std::lock_guard lock(cache_mu_);
  return contacts_.size();
}

// An offer that cannot be met fails the whole bundle, so a device does not get a bundle that lacks
// a credential its invite promised. The exception is the org audience, which is merely left out.
Result<Bytes, EnrollmentRefusal> EnrollmentIssuer::build_bundle(
    const InviteRecord& invite, const RedemptionIntent& intent,
    const std::optional<SocketAddr>& contact, uint64_t now) const {
  constexpr EnrollmentRefusal kUnavailable = EnrollmentRefusal::ServiceUnavailable;
  // An empty contact here means that the endpoint lookup failed. That refuses the request even
  // when the invite also names a relay.
  if (invite.direct_endpoint && !contact) return err(kUnavailable);
  if (!invite.direct_endpoint && !invite.relay) return err(kUnavailable);
  // One snapshot serves the whole build, so the keypair, the mesh key and the grants come from the
  // same state even if it is replaced meanwhile.
  const std::shared_ptr<const IssuerState> s = state();
  if (!s->keypair || invite.issuer != s->keypair->entity_id()) {
    return err(EnrollmentRefusal::InvalidProof);
  }
  if (!has_relation(invite.relations, InviteRelation::Zori)) {
    return err(EnrollmentRefusal::InvalidProof);
  }
  if (!trust_domain_current(invite, *s)) return err(kUnavailable);

  const EntityKeypair& issuer = *s->keypair;
  CredentialBundle bundle(MembershipReceipt::issue(issuer, invite, intent, now),
                          s->psk.span(), s->contact_key, s->contact_node_id);
  // Both paths when the invite names both: the device falls back to the
  // relay when the address cannot be reached.
  if (invite.direct_endpoint) bundle.with_contact_address(*contact);
  if (invite.relay) bundle.with_contact_relay(*invite.relay);
  const EntityId& device = intent.device;
  if (const auto& offer = invite.subnet_offer) {
    if (!s->subnet) return err(kUnavailable);
    auto leaf = issue_delegated_leaf(*s->subnet, offer->authority, offer->scope,
                                     offer->topology_epoch, offer->rights, device, now);
    if (!leaf.ok()) return err(kUnavailable);
    bundle.with_subnet_credentials(leaf->encode());
  }
  if (const auto& org = invite.org_offer) {
    if (!s->org_stash) return err(kUnavailable);
    const ClaimKey claim = claim_key(intent);
    std::optional<OrgMembershipCert> cert = s->org_stash->cert_for(claim);
    // The stored certificate is found by claim, so it still has to be matched against the offered
    // org and this device before it goes out.
    if (!cert || !org_certificate_binds(*org, device, *cert)) return err(kUnavailable);
    bundle.with_org_membership_cert(*cert);
    std::optional<OwnerAudienceCredential> audience = s->org_stash->audience_for(claim);
    if (audience && EntityId(audience->org) == *org) bundle.with_org_audience(*audience);
  }
  if (const auto& offer = invite.channel_offer) {
    // The first grant that covers the offer is used, so the order of the state's channels decides
    // between several that would do.
    auto grant = std::find_if(s->channels.begin(), s->channels.end(),
                              [&](const PermissionToken& g) {
                                return channel_membership_matches(g, *offer);
                              });
    if (grant == s->channels.end()) return err(kUnavailable);
    auto chain = issue_channel_chain(issuer, *grant, device, offer->rights, now);
    if (!chain.ok()) return err(kUnavailable);
    bundle.with_channel_chain(*chain);
  }
  return bundle.encode();
}

Status<EnrollmentRefusal> EnrollmentIssuer::authorize_recovery(const InviteRecord& invite) const {
  const std::shared_ptr<const IssuerState> s = state();
  if (!s->keypair || invite.issuer != s->keypair->entity_id()) {
    return err(EnrollmentRefusal::InvalidProof);
  }
  // A changed mesh key closes recovery for good under this state, whereas build_bundle answers the
  // same mismatch with ServiceUnavailable.
  if (!trust_domain_current(invite, *s)) return err(EnrollmentRefusal::RecoveryWindowClosed);
  return Status<EnrollmentRefusal>{};
}

EnrollmentResponse redeem_request(const EnrollmentRedeemer& redeemer, const noise::Hash& binding,
                                  ByteSpan request) {
  std::optional<CheckedRequest> r = check_request(binding, request);
  if (!r) return refusal(EnrollmentRefusal::InvalidProof);
  const ClaimKey claim = claim_key(r->intent);

  InviteService& service = *redeemer.ledger;
  std::unique_lock lock(service.ledger_mu);
  EnrollmentLedger& ledger = service.ledger;
  const InviteDigest digest = invite_digest(r->invite);
  if (auto refused = recorded_offer_refusal(ledger, r->invite, digest)) return refusal(*refused);
  // Only an invite the ledger recorded gets its endpoint looked up, and the
  // lock is let go meanwhile so that a slow lookup holds no other ledger
  // user; the checks run again before the claim. A failed lookup still
  // answers 7 once the claim is recorded.
  std::optional<SocketAddr> contact;
  if (r->invite.direct_endpoint) {
    lock.unlock();
    contact = redeemer.issuer->resolve_contact_endpoint(*r->invite.direct_endpoint);
    lock.lock();
    if (auto refused = recorded_offer_refusal(ledger, r->invite, digest)) return refusal(*refused);
  }

  // The time is read after the lookup, so a slow one cannot make the claim look earlier than it
  // is. The same value then serves the claim, the bundle and the issue or recovery.
  const uint64_t now = service.now_unix();
  auto claimed = ledger.claim(r->invite.nonce, claim, now);
  if (!claimed.ok()) return refusal(claimed.error().refusal_code());
  switch (claimed->kind) {
    // The lock stays held from the claim through issue(), so no other holder of it can change the
    // entry while the bundle is built.
    case ClaimOutcome::Kind::Ready: {
      auto bundle = redeemer.issuer->build_bundle(r->invite, r->intent, contact, now);
      return accepted_or_refused(bundle, service, *r, claim, now);
    }
    case ClaimOutcome::Kind::AwaitingApproval: return EnrollmentResponse::pending();
    // The device gets the payload stored at issue, not a new bundle, and the true flag marks the
    // answer as a recovery.
    case ClaimOutcome::Kind::AlreadyIssued: {
      auto allowed = redeemer.issuer->authorize_recovery(r->invite);
      if (!allowed.ok()) return refusal(allowed.error());
      auto recovered = ledger.recover(r->invite.nonce, claim, now);
      if (!recovered.ok()) return refusal(recovered.error().refusal_code());
      return EnrollmentResponse::accepted(recovered->receipt_id, true,
                                          Bytes(recovered->payload.begin(),
                                                recovered->payload.end()));
    }
  }
  return refusal(EnrollmentRefusal::ServiceUnavailable);
}

}  // namespace zev
