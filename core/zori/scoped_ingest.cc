/*
 * Decides whether a received scoped announcement may enter the node's private discovery store, and
 * puts it there. Verification works on snapshots of the authority, revocation floors and consumer
 * grants, picks the audience key, checks the provider and grant, and opens the descriptor last.
 * The snapshots travel with the verified record to the store step, which compares them with the
 * live state under the publisher mutex and drops the record if they moved. Both steps report back
 * through one retry flag, true when a later copy of the same announcement could fare better.
 */
#include "core/zori/scoped_ingest.h"

#include <algorithm>

#include "core/announce/scoped_checks.h"
#include "core/capabilities/capability_set.h"
#include "core/org/org_capability_grant.h"
#include "core/zori/inbound/log_target.h"
#include "platform/log.h"
#include "platform/log_rate.h"
#include "platform/saturating.h"
#include "platform/secure_bytes.h"

namespace zev {

namespace {

constexpr std::string_view kPoisoned =
    "scoped-ann: revocation view poisoned; ingest refused until recovery";
constexpr std::string_view kExhausted =
    "scoped-ann: revocation publication generation exhausted; \n"
    "                     ingest refused — the floor view's currentness can no longer \n"
    "                     be witnessed";
constexpr std::string_view kNoGrant =
    "scoped-ann: no installed consumer grant for this grant id; drop";
constexpr std::string_view kHandleMismatch =
    "scoped-ann: consumer grant audience-handle mismatch; drop";
constexpr std::string_view kRefused = "scoped-ann: verify refused";
constexpr std::string_view kRace =
    "scoped-ann: security view moved during verify; ingest refused (publication race)";
constexpr std::string_view kAtCapacity =
    "scoped-ann: private-discovery store AT CAPACITY; new provider keys are being refused. The "
    "store is in-memory, so occupied slots free only on expiry, grant removal, or restart.";
constexpr std::string_view kIngested = "scoped-ann: scoped capability ingested";

// The empty verdict means no record and no retry, so the announcement is dropped for good. One
// counter covers all these errors; the particular reason appears only in the trace line.
ScopedVerdict refuse(ScopedIngestCounters& counters, ScopedVerifyError e, NodeId from_node) {
  counters.verify_refused.fetch_add(1, std::memory_order_relaxed);
  ZEV_LOG_TRACE(kZoriLogTarget, kRefused, log_field("from_node", node_id_text(from_node)),
                log_field("error", std::string(message(e))));
  return {};
}

// Returns a reference so that the caller can increment and read the old value in one atomic step.
// A value outside the enum is counted as stale.
std::atomic<uint64_t>& counter_of(ScopedIngestCounters& c, ScopedIngestOutcome o) {
  switch (o) {
    case ScopedIngestOutcome::Inserted: return c.inserted;
    case ScopedIngestOutcome::Updated: return c.updated;
    case ScopedIngestOutcome::Stale: return c.stale;
    case ScopedIngestOutcome::RejectedPublic: return c.rejected_public;
    case ScopedIngestOutcome::AtCapacity: return c.at_capacity;
    case ScopedIngestOutcome::TooManyDeclarations: return c.too_many_declarations;
  }
  return c.stale;
}

// The sorted, duplicate-free digests of an owner-audience descriptor; a
// descriptor that is not a capability set offers nothing.
std::vector<CapabilityDigest> descriptor_digests(ByteSpan descriptor) {
  std::vector<CapabilityDigest> out;
  std::optional<CapabilitySet> set = CapabilitySet::decode_bounded(descriptor);
  if (!set) return out;
  for (const auto& tag : set->tags) out.push_back(org_capability_digest(tag.to_string()));
  std::sort(out.begin(), out.end());
  // std::unique removes only neighbouring duplicates, so the sort has to come first.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace

std::string_view message(ScopedVerifyError e) {
  switch (e) {
    case ScopedVerifyError::AudienceKindMismatch: return "audience kind mismatch";
    case ScopedVerifyError::EnvelopeOrgNotOurs: return "envelope owner org is not this node's org";
    case ScopedVerifyError::AudienceHandleMismatch: return "audience handle mismatch";
    case ScopedVerifyError::ProviderCertUnbound: return "provider membership cert does not bind P";
    case ScopedVerifyError::ProviderCertInvalid: return "provider membership cert invalid";
    case ScopedVerifyError::ProviderBelowFloor: return "provider membership below revocation floor";
    case ScopedVerifyError::OwnMembershipBelowFloor:
      return "this node's own membership is below its org's revocation floor (rotate the owner "
             "audience key)";
    case ScopedVerifyError::Expired: return "scoped announcement expired";
    case ScopedVerifyError::GrantInvalid: return "capability grant invalid";
    case ScopedVerifyError::GrantNotForThisOrg: return "grant does not name this org";
    case ScopedVerifyError::GrantLacksDiscover: return "grant lacks DISCOVER rights";
    case ScopedVerifyError::GrantIdMismatch: return "envelope grant id does not match the grant";
    case ScopedVerifyError::InstalledSecretMismatch: return "installed secret does not match the grant";
    case ScopedVerifyError::ProviderOutsideTarget: return "provider outside the grant target scope";
    case ScopedVerifyError::AeadOpenFailed: return "scoped announcement AEAD open failed";
    case ScopedVerifyError::NotSingleCapabilityShape:
      return "granted descriptor is not the canonical single-capability shape";
    case ScopedVerifyError::CapabilityNotAuthorized:
      return "granted descriptor names a capability the grant does not authorize";
  }
  return "scoped verify error";
}

// Takes its snapshots without the publisher mutex, so the state may change while the checks run;
// the store step catches that. The checks run from the node's own standing to the grant, the
// provider's certificate, the expiry and finally the descriptor, and the first failure ends the
// work.
ScopedVerdict verify_scoped_announcement(const NodeOrgState& org, ScopedIngestCounters& counters,
                                         const ScopedAnnouncement& a, NodeId from_node,
                                         uint64_t now) {
  using E = ScopedVerifyError;
  VerifiedScopedRecord v;
  v.authority = org.installed_authority();
  // A node without an installed authority has no org to receive for, so the announcement is
  // dropped with neither a log line nor a count.
  if (!v.authority) return {};
  const NodeAuthorityConfig& own = v.authority->config;

  // Starts as an empty map, never null, so the floor checks below work when no store is installed
  // or its view carries no floors.
  SharedFloorMap floors = std::make_shared<const FloorMap>();
  v.store = org.installed_store();
  if (v.store) {
    // A poisoned store can recover, so the caller is asked to retry. A frozen view below gives no
    // retry, because its generation can no longer show whether the floors are current.
    if (v.store->poisoned()) {
      ZEV_LOG_COUNTED(LogLevel::Warn, kZoriLogTarget, kPoisoned, log_field("from_node", node_id_text(from_node)));
      return {std::nullopt, true};
    }
    RevocationViewSnapshot view = v.store->view();
    if (view.frozen) {
      ZEV_LOG_ERROR(kZoriLogTarget, kExhausted, log_field("from_node", node_id_text(from_node)));
      return {};
    }
    if (view.floors) floors = std::move(view.floors);
    v.publication_generation = view.publication_generation;
  }

  const bool owner = a.owner_audience();
  const ConsumerGrant* entry = nullptr;
  const OrgId* expected_org = &own.owner_org;
  if (!owner) {
    // `entry` and `expected_org` point into this snapshot, which v keeps alive. They must not
    // outlive v's grants handle.
    v.grants = org.consumer_grants->snapshot();
    auto it = v.grants->find(a.grant_id);
    // A null entry is treated like a missing one. This drop and the handle mismatch below are only
    // traced and do not raise verify_refused.
    if (it == v.grants->end() || !it->second) {
      ZEV_LOG_TRACE(kZoriLogTarget, kNoGrant, log_field("from_node", node_id_text(from_node)));
      return {};
    }
    entry = it->second.get();
    if (entry->secret.audience_handle != a.audience_handle) {
      ZEV_LOG_TRACE(kZoriLogTarget, kHandleMismatch, log_field("from_node", node_id_text(from_node)));
      return {};
    }
    expected_org = &entry->grant.issuer_org;
  }

  const uint64_t skew = own.verification_skew_secs;
  const EntityId own_member(own.owner_cert.member_entity_id);
  // Applies to both audiences. The floor is the lowest generation still accepted: with floor 4, an
  // own certificate of generation 3 is refused and one of generation 4 passes.
  if (floor_of(*floors, own.owner_org, own_member) > own.owner_cert.generation) {
    return refuse(counters, E::OwnMembershipBelowFloor, from_node);
  }
  if (owner) {
    if (a.org != own.owner_org) return refuse(counters, E::EnvelopeOrgNotOurs, from_node);
    if (a.audience_handle != v.authority->audience.audience_handle) {
      return refuse(counters, E::AudienceHandleMismatch, from_node);
    }
  } else {
    const OrgCapabilityGrant& g = entry->grant;
    // The installed key must be the one the grant commits to, so the commitment is computed afresh
    // from the key. The test for a missing binding has to stay ahead of the two that dereference
    // it.
    if (entry->secret.grant_id != g.grant_id || !g.binding ||
        g.binding->audience_handle != entry->secret.audience_handle ||
        !bytes_equal_ct(org_audience_commitment(entry->secret.audience_key.span()),
                        g.binding->audience_commitment)) {
      return refuse(counters, E::InstalledSecretMismatch, from_node);
    }
    // The entry was looked up by the envelope's grant id; this confirms that the grant filed under
    // that id really carries it.
    if (a.grant_id != g.grant_id) return refuse(counters, E::GrantIdMismatch, from_node);
    // Repeated for each announcement because the second check depends on `now`: a grant that was
    // good when installed may not be any more.
    if (!g.verify().ok() || !g.verify_at(now, skew).ok()) {
      return refuse(counters, E::GrantInvalid, from_node);
    }
    if (g.grantee_org != own.owner_org) return refuse(counters, E::GrantNotForThisOrg, from_node);
    if (!g.grants(kGrantDiscover)) return refuse(counters, E::GrantLacksDiscover, from_node);
    if (a.org != g.issuer_org) return refuse(counters, E::ProviderCertUnbound, from_node);
    // A node target must name this very provider. Any other kind must name the issuing org, and
    // the certificate check below then ties the provider to that org.
    const bool in_target = g.target.kind == GrantTarget::Kind::Node
                               ? g.target.id == a.provider.bytes
                               : g.target.id == g.issuer_org;
    if (!in_target) return refuse(counters, E::ProviderOutsideTarget, from_node);
  }

  // The context holds a plain pointer to the floors; the local `floors` handle keeps the map alive
  // during the call.
  const ScopedVerifyContext ctx{now, skew, floors.get()};
  switch (verify_scoped_publisher_cert(a.provider, a.provider_cert, *expected_org, ctx)) {
    case ScopedPublisherCheck::Accepted: break;
    case ScopedPublisherCheck::IdentityMismatch:
      return refuse(counters, E::ProviderCertUnbound, from_node);
    case ScopedPublisherCheck::Invalid: return refuse(counters, E::ProviderCertInvalid, from_node);
    case ScopedPublisherCheck::Revoked: return refuse(counters, E::ProviderBelowFloor, from_node);
  }

  // The earliest limit wins. With a certificate ending at 1000, an announcement at 900, a grant at
  // 950 and a skew of 30, the result is 900: `now` 929 still passes and 930 is refused. The record
  // stores 900, without the skew. The saturating sum keeps a huge expiry from wrapping round to a
  // past time.
  uint64_t expires_at = std::min(a.provider_cert.not_after, a.expires_at);
  if (!owner) expires_at = std::min(expires_at, entry->grant.not_after);
  if (now >= saturating_add(expires_at, skew)) return refuse(counters, E::Expired, from_node);

  auto opened = owner ? a.open(v.authority->audience.audience_key.span())
                      : a.open(entry->secret.audience_key.span());
  if (!opened.ok()) return refuse(counters, E::AeadOpenFailed, from_node);
  if (!owner) {
    // A granted descriptor must describe exactly the capability in the grant, so that one digest
    // is all the record needs.
    switch (check_scoped_capability_descriptor(*opened, entry->grant.capability)) {
      case ScopedDescriptorCheck::Match: break;
      case ScopedDescriptorCheck::Malformed:
        return refuse(counters, E::NotSingleCapabilityShape, from_node);
      case ScopedDescriptorCheck::DigestMismatch:
        return refuse(counters, E::CapabilityNotAuthorized, from_node);
    }
    v.digests = {entry->grant.capability};
  } else {
    // An owner descriptor may carry many tags, or none that decode; in that case the record goes
    // on with an empty digest list. This must run before the descriptor is moved into the record
    // below.
    v.digests = descriptor_digests(*opened);
  }

  ScopedRecord& r = v.record;
  r.descriptor = std::move(*opened);
  r.audience = owner ? ScopedAudience{ScopedAudienceKind::Owner, own.owner_org, a.audience_handle}
                     : ScopedAudience{ScopedAudienceKind::Granted, a.grant_id, a.audience_handle};
  r.provider = a.provider;
  r.org = *expected_org;
  r.announcement_version = a.announcement_version;
  r.expires_at = expires_at;
  r.cert_generation = a.provider_cert.generation;
  if (!owner) r.grant_signature = entry->grant.signature;
  return {std::move(v), false};
}

bool store_verified_scoped_record(NodeOrgState& org, ScopedIngestCounters& counters,
                                  VerifiedScopedRecord v, NodeId from_node, uint64_t now) {
  // Held from the comparison until the new change generation is published, so nothing that takes
  // this mutex can alter the state between the check and the write.
  std::unique_lock publisher(org.publisher_mu);
  const NodeAuthorityHandle authority = org.installed_authority();
  const RevocationStore::Handle store = org.installed_store();
  bool current = authority == v.authority && store == v.store;
  bool frozen = false;
  if (current && store) {
    const RevocationViewSnapshot view = store->view();
    frozen = view.frozen;
    current = !frozen && view.publication_generation == v.publication_generation &&
              !store->poisoned();
  }
  ConsumerGrantsHandle grants = org.consumer_grants->snapshot();
  // Only a granted record relied on the grants, so a change to them does not turn an owner record
  // away. The fresh snapshot is taken either way because the upsert receives it.
  if (current && v.record.audience.kind == ScopedAudienceKind::Granted) current = grants == v.grants;
  if (!current) {
    counters.publication_race.fetch_add(1, std::memory_order_relaxed);
    ZEV_LOG_TRACE(kZoriLogTarget, kRace, log_field("from_node", node_id_text(from_node)));
    // With a live store the next copy can be verified against the new state, so retry. Otherwise
    // retry only if the store was removed since verification; the same store now frozen, or no
    // store before and after, gives false.
    if (store && !frozen) return true;
    return store != v.store;
  }

  ScopedIngestOutcome outcome;
  {
    auto lock = org.scoped->lock();
    // Both generations are read under the store's lock, so the pair spans this upsert alone. That
    // lock is released before publishing while the publisher mutex stays held, which keeps the
    // pairs from successive calls in order.
    const uint64_t before = org.scoped->change_generation();
    outcome = org.scoped->upsert(std::move(v.record), std::move(v.digests), now, grants.get());
    const uint64_t after = org.scoped->change_generation();
    lock.unlock();
    org.publish_change_generation(before, after);
  }
  publisher.unlock();

  // fetch_add returns the old value, so `previous + 1` is this refusal's own number even when
  // several threads count at once. It decides whether this refusal logs a warning.
  const uint64_t previous = counter_of(counters, outcome).fetch_add(1, std::memory_order_relaxed);
  if (outcome == ScopedIngestOutcome::AtCapacity && LogPowersOfTwo::hits(previous + 1)) {
    ZEV_LOG_WARN(kZoriLogTarget, kAtCapacity, log_field("from_node", node_id_text(from_node)),
                 log_field("refusals", previous + 1));
  }
  // Reached for every store outcome, stale and full included, so the outcome field tells what
  // happened to the record.
  ZEV_LOG_DEBUG(kZoriLogTarget, kIngested, log_field("from_node", node_id_text(from_node)),
                log_field("outcome", std::string(debug_name(outcome))));
  // Slots can free up later, so only a full store asks for another try.
  return outcome == ScopedIngestOutcome::AtCapacity;
}

// No lock is held between the two steps. Without a record, retry is true only when the revocation
// store was poisoned.
bool ingest_scoped_announcement(NodeOrgState& org, ScopedIngestCounters& counters,
                                const ScopedAnnouncement& a, NodeId from_node, uint64_t now) {
  ScopedVerdict verdict = verify_scoped_announcement(org, counters, a, from_node, now);
  if (!verdict.verified) return verdict.retry;
  return store_verified_scoped_record(org, counters, std::move(*verdict.verified), from_node, now);
}

}  // namespace zev
