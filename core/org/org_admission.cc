/*
 * Decides whether an org-protected RPC call may run on this node. admit_org_request reserves the
 * call, then verify_and_commit decodes the request, checks the node's own authority, the throttle
 * and the proof, reads the authority again, records the proof against replay and attaches the
 * caller's org to the reservation. The order matters: the replay record and the attachment change
 * state, so they come after the proof has passed. A refusal after the reservation releases it. All
 * time checks use the one clock reading in the input.
 */
#include "core/org/org_admission.h"

#include <limits>
#include <vector>

#include "core/org/org_validity.h"
#include "core/rpc/rpc_event.h"

namespace zev {

namespace {

constexpr uint64_t kNsPerSec = 1'000'000'000;
// How far ahead of now a proof may expire, before the skew is added.
constexpr uint64_t kMaxProofAheadNs = 30 * kNsPerSec;
// Replay records outlive the proof's expiry by this much. The slack has to cover the skew, within
// which an expired proof still passes; otherwise a replay could arrive after its record had
// lapsed.
constexpr uint64_t kReplayRetentionSlackNs = 300 * kNsPerSec;

// Stops at the maximum, since a wrapped sum would turn a far deadline into one long past.
uint64_t add_sat(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}

// The largest input that fits is 18446744073 seconds; one more overflows and gives nullopt.
std::optional<uint64_t> secs_to_ns(uint64_t secs) {
  uint64_t r = 0;
  if (__builtin_mul_overflow(secs, kNsPerSec, &r)) return std::nullopt;
  return r;
}

using Refusal = OrgAdmissionRefusal;

// The caller's certificate at the admission time, within the skew.
bool membership_valid_at(const OrgMembershipCert& cert, uint64_t now_secs, uint64_t skew) {
  if (skew > kMaxTokenClockSkewSecs) return false;
  if (!cert.verify().ok()) return false;
  return check_org_window(now_secs, cert.not_before, cert.not_after, skew).ok();
}

// The installed authority and its store as read at one moment.
struct AuthorityRead {
  NodeAuthorityHandle authority;
  RevocationStore::Handle store;
  RevocationViewSnapshot view;
};

// Gives nothing unless authority, store and floors are all present and the store is neither frozen
// nor poisoned, so callers may dereference all three.
std::optional<AuthorityRead> read_installed(const OrgAdmissionNode& node) {
  AuthorityRead r;
  if (node.installed_authority) r.authority = node.installed_authority();
  if (!r.authority || !r.authority->store) return std::nullopt;
  // Taken from the authority itself, so the two cannot come from different installs.
  r.store = r.authority->store;
  r.view = r.store->view();
  if (r.view.frozen || r.store->poisoned() || !r.view.floors) return std::nullopt;
  return r;
}

// The checks of the proof itself, once the authority is known; the proof's
// replay is recorded only after all of them passed.
Status<Refusal> verify_proof(const OrgAdmissionNode& node, const OrgAdmissionInput& in,
                             const RpcRequest& request, const ByteArray<32>& request_digest,
                             const OrgAdmissionProof& proof, const AuthorityRead& auth,
                             const ByteArray<32>& service_digest) {
  // The caller has already refused a null protection and mode None, so any mode other than OwnOrg
  // below requires a capability grant.
  const OrgProtection::Mode mode = in.protection->mode;
  const NodeAuthorityConfig& config = auth.authority->config;
  const OrgId& provider_org = config.owner_org;
  const uint64_t skew = config.verification_skew_secs;
  const OrgMembershipCert& cert = proof.membership;
  const OrgDispatcherGrant& dispatcher = proof.dispatcher_grant;

  // Bit 0x02 adds 1 and bit 0x10 adds 2, so flags 0x12 give 3; any shape but 0 is refused.
  const uint8_t shape = ((request.flags & 0x02) != 0 ? 1 : 0) + ((request.flags & 0x10) != 0 ? 2 : 0);
  if (shape != 0) return err(Refusal::StreamingUnsupported);
  // Ties the certificate to the entity making the call, so that one member cannot present
  // another's. The next check ties the dispatcher grant to the same org.
  if (cert.member_entity_id != in.caller.bytes) return err(Refusal::MemberBindingMismatch);
  if (dispatcher.org != cert.org_id) return err(Refusal::ActingOrgMismatch);
  if (mode == OrgProtection::Mode::OwnOrg) {
    if (cert.org_id != provider_org) return err(Refusal::GranteeMismatch);
    if (proof.capability_grant) return err(Refusal::UnexpectedCapabilityGrant);
  } else {
    if (!proof.capability_grant) return err(Refusal::MissingCapabilityGrant);
    const OrgCapabilityGrant& g = *proof.capability_grant;
    if (g.issuer_org != provider_org) return err(Refusal::ForeignIssuer);
    if (g.grantee_org != cert.org_id) return err(Refusal::GranteeMismatch);
    if (!g.grants(kGrantInvoke)) return err(Refusal::InsufficientRights);
    if (g.capability != service_digest) return err(Refusal::CapabilityMismatch);
    // An AnyNodeOwnedBy target holds an org id and is compared with the provider org; otherwise
    // the target has to be this node's own entity.
    const bool covered = g.target.kind == GrantTarget::Kind::AnyNodeOwnedBy
                             ? g.target.id == provider_org
                             : g.target.id == node.own_entity.bytes;
    if (!covered) return err(Refusal::TargetNotCovered);
  }
  // The grant has to name this caller. Only a Capability scope is also compared with the service.
  if (dispatcher.dispatcher != in.caller ||
      (dispatcher.scope.kind == DispatcherScope::Kind::Capability &&
       dispatcher.scope.capability != service_digest)) {
    return err(Refusal::DispatcherGrantScope);
  }
  const uint64_t now_secs = in.clock.now_unix_ns / kNsPerSec;
  if (!membership_valid_at(cert, now_secs, skew)) return err(Refusal::MembershipInvalid);
  // A generation equal to the floor still passes: with floor 5, generation 5 is accepted and 4 is
  // revoked. The floors come from the view whose publication generation is compared again before
  // the commit.
  if (cert.generation < floor_of(*auth.view.floors, cert.org_id, EntityId(cert.member_entity_id))) {
    return err(Refusal::MembershipRevoked);
  }
  if (!dispatcher.verify_at(now_secs, skew).ok()) return err(Refusal::DispatcherGrantInvalid);
  if (proof.capability_grant && !proof.capability_grant->verify_at(now_secs, skew).ok()) {
    return err(Refusal::CapabilityGrantInvalid);
  }
  if (skew > kMaxTokenClockSkewSecs) return err(Refusal::ProofExpired);
  const uint64_t skew_ns = skew * kNsPerSec;
  // With now at 1000 s and a skew of 5 s, an expiry passes when it is later than 995 s and no
  // later than 1035 s. The upper bound keeps a caller from signing proofs that stay usable for
  // long.
  if (in.clock.now_unix_ns >= add_sat(proof.expires_at, skew_ns) ||
      proof.expires_at > add_sat(add_sat(in.clock.now_unix_ns, kMaxProofAheadNs), skew_ns)) {
    return err(Refusal::ProofExpired);
  }
  // Built from this node's own org, entity, call id and digests, so a signature made for another
  // provider, call, service or request does not match.
  const OrgCallBinding binding = OrgCallBinding::make(proof, provider_org, node.own_entity,
                                                      in.call_id, service_digest, request_digest);
  if (!binding.verify(proof.signature)) return err(Refusal::BindingInvalid);
  return {};
}

Result<AdmittedOrgCall, OrgAdmissionDenial> verify_and_commit(const OrgAdmissionNode& node,
                                                              const OrgAdmissionInput& in,
                                                              const ActiveCallKey& key,
                                                              const Reservation& reservation) {
  auto deny = [](Refusal r) { return err(OrgAdmissionDenial{false, r}); };
  const SharedBytes& p = in.payload;
  // The size test comes first because the subtraction would wrap on a payload shorter than the
  // header.
  const SharedBytes body = p.size() >= kRpcEventHeaderSize
                               ? p.slice(kRpcEventHeaderSize, p.size() - kRpcEventHeaderSize)
                               : SharedBytes();
  auto decoded = RpcRequest::decode(body);
  if (!decoded.ok()) return deny(Refusal::MalformedProof);
  const RpcRequest& request = decoded.value();
  auto request_digest = org_request_digest(request);
  if (!request_digest.ok()) return deny(Refusal::MalformedProof);
  // Gathers every match so that a missing header and a repeated one each get their own refusal,
  // and no second proof is silently ignored. The pointers refer into the decoded request, which
  // has to outlive them.
  std::vector<const RpcHeader*> proofs;
  for (const RpcHeader& h : request.headers) {
    if (h.name == kOrgAdmissionHeader) proofs.push_back(&h);
  }
  // No subnet export standing is kept on this node: a subnet-bound
  // registration cannot establish its authority.
  if (in.protection && in.protection->subnet_binding) {
    return deny(Refusal::ProviderAuthorityUnavailable);
  }
  const std::optional<AuthorityRead> auth = read_installed(node);
  if (!auth) return deny(Refusal::ProviderAuthorityUnavailable);
  const uint64_t now_secs = in.clock.now_unix_ns / kNsPerSec;
  // The node's own membership is checked again for every call, because it can expire or fall below
  // a floor after the install.
  if (!verify_owner_membership_at(auth->authority->config, node.own_entity, auth->view.floors.get(),
                                  now_secs)
           .ok() ||
      auth->store->poisoned()) {
    return deny(Refusal::ProviderAuthorityUnavailable);
  }
  const ByteArray<32> service_digest = org_service_digest(in.service);
  const NodeId peer = in.binding.peer;
  // Asked before the proof is decoded and verified, so a throttled peer does not cost that work.
  // This is the one denial here with its first field true; the function reads the throttle but
  // records no failure in it.
  if (node.failed_admissions && node.failed_admissions->check_throttled(peer, in.clock.now)) {
    return err(OrgAdmissionDenial{true, Refusal::NotOrgProtected});
  }
  if (!in.protection || in.protection->mode == OrgProtection::Mode::None) {
    return deny(Refusal::NotOrgProtected);
  }
  if (proofs.empty()) return deny(Refusal::MissingHeader);
  if (proofs.size() > 1) return deny(Refusal::MultipleHeaders);
  // The length is bounded before the decoder sees the value.
  if (proofs[0]->value.size() > kMaxOrgAdmissionHeaderLen) return deny(Refusal::MalformedProof);
  std::optional<OrgAdmissionProof> proof = OrgAdmissionProof::decode(proofs[0]->value);
  if (!proof) return deny(Refusal::MalformedProof);
  auto verified = verify_proof(node, in, request, request_digest.value(), *proof, *auth,
                               service_digest);
  if (!verified.ok()) return deny(verified.error());

  // The authority the proof was checked against must still be the one in
  // force.
  const std::optional<AuthorityRead> again = read_installed(node);
  // Comparing the handles catches a swapped authority or store; comparing the publication
  // generation catches a newer view of the same store, such as one with raised floors.
  if (!again || again->authority != auth->authority || again->store != auth->store ||
      again->view.publication_generation != auth->view.publication_generation) {
    return deny(Refusal::AuthorityChanged);
  }
  const OrgId& provider_org = auth->authority->config.owner_org;
  const OrgMembershipCert& cert = proof->membership;
  // The time left until expiry plus slack, or 0 when that has passed: now at 1000 s and expiry at
  // 1020 s leave 320 s. Adding it to the steady time below keeps later wall clock changes from
  // moving the deadline.
  const uint64_t left_ns =
      add_sat(proof->expires_at, kReplayRetentionSlackNs) > in.clock.now_unix_ns
          ? add_sat(proof->expires_at, kReplayRetentionSlackNs) - in.clock.now_unix_ns
          : 0;
  // A remainder above the signed nanosecond range would turn negative in the cast.
  const Instant retain_until = left_ns > static_cast<uint64_t>(std::chrono::nanoseconds::max().count())
                                   ? Instant::max()
                                   : in.clock.now + std::chrono::nanoseconds(left_ns);
  // Recorded only now, so a proof that fails its checks takes up no replay entry. A refusal
  // further down does not take the entry back.
  if (node.replay) {
    auto fresh = node.replay->check_and_insert(in.caller.bytes, cert.org_id, provider_org, in.call_id,
                                               proof->replay_key(), retain_until, in.clock.now);
    if (!fresh.ok()) return deny(fresh.error());
  }
  if (in.protection->accept && !in.protection->accept(*proof)) {
    return deny(Refusal::ProviderPolicyRejected);
  }

  auto facts = std::make_shared<OrgAdmissionFacts>();
  facts->caller = in.caller;
  facts->acting_org = cert.org_id;
  facts->provider_org = provider_org;
  facts->provider = node.own_entity;
  facts->service_digest = service_digest;
  facts->generation = cert.generation;
  // Holds three entries for OwnOrg and four when a capability grant is present, with the owner
  // certificate's expiry last. An expiry too large for nanoseconds is kept as an empty entry.
  facts->expiries_ns.push_back(secs_to_ns(cert.not_after));
  facts->expiries_ns.push_back(secs_to_ns(proof->dispatcher_grant.not_after));
  if (proof->capability_grant) {
    facts->expiries_ns.push_back(secs_to_ns(proof->capability_grant->not_after));
  }
  facts->expiries_ns.push_back(secs_to_ns(auth->authority->config.owner_cert.not_after));

  const AdmittedMembership membership{cert.org_id, in.caller, cert.generation};
  // The last step that can fail; the facts leave this function only once the org is attached to
  // the reserved call.
  auto committed = node.counters->attach_call_org(key, reservation, membership, in.clock.now_unix_ns);
  if (!committed.ok()) return deny(committed.error());
  return AdmittedOrgCall{std::move(facts), node.counters, key, reservation.ticket};
}

}  // namespace

AdmissionClock AdmissionClock::read(const Clock& clock) {
  AdmissionClock c;
  const auto since = clock.wall_now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // A wall time before 1970 becomes 0, since the cast would otherwise make it a huge future time.
  c.now_unix_ns = ns < 0 ? 0 : static_cast<uint64_t>(ns);
  c.now = clock.now();
  return c;
}

Result<AdmittedOrgCall, OrgAdmissionDenial> admit_org_request(const OrgAdmissionNode& node,
                                                              const OrgAdmissionInput& in) {
  auto deny = [](Refusal r) { return err(OrgAdmissionDenial{false, r}); };
  if (!in.binding_holds) return deny(Refusal::AuthorityChanged);
  if (!node.counters) return deny(Refusal::ProviderAuthorityUnavailable);
  if (node.counters->sessions() && node.counters->sessions()->is_retired(in.binding)) {
    return deny(Refusal::AuthorityChanged);
  }
  // The key joins caller and call id, so two callers using the same call id do not collide.
  const ActiveCallKey key{in.caller.bytes, in.call_id};
  // Reserved before any proof work; a refusal here leaves nothing to release.
  auto reserved = node.counters->reserve(key, in.registration_id, in.binding, in.clock.now_unix_ns);
  if (!reserved.ok()) return deny(reserved.error());
  auto admitted = verify_and_commit(node, in, key, reserved.value());
  // Without this a refused call would keep its reservation. On success the ticket travels with the
  // admitted call instead.
  if (!admitted.ok()) node.counters->release(key, reserved->ticket, false);
  return admitted;
}

}  // namespace zev
