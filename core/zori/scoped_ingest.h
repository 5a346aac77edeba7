// Scoped announcement ingest: whether this node is in a received
// announcement's audience, and whether the offer is genuine and current.
// It finds the audience key (the node's owner audience or an installed
// consumer grant), checks the provider's membership, the grant and the
// floors, opens the descriptor and stores its capability digests. It never
// answers the sender: every refusal is a log line and a counter.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/identity/entity.h"
#include "core/org/node_org_state.h"
#include "core/org/scoped_announcement.h"
#include "core/org/scoped_discovery_store.h"

namespace zev {

enum class ScopedVerifyError : uint8_t {
  AudienceKindMismatch = 0,
  EnvelopeOrgNotOurs = 1,
  AudienceHandleMismatch = 2,
  ProviderCertUnbound = 3,
  ProviderCertInvalid = 4,
  ProviderBelowFloor = 5,
  OwnMembershipBelowFloor = 6,
  Expired = 7,
  GrantInvalid = 8,
  GrantNotForThisOrg = 9,
  GrantLacksDiscover = 10,
  GrantIdMismatch = 11,
  InstalledSecretMismatch = 12,
  ProviderOutsideTarget = 13,
  AeadOpenFailed = 14,
  NotSingleCapabilityShape = 15,
  CapabilityNotAuthorized = 16,
};
std::string_view message(ScopedVerifyError e);

struct ScopedIngestCounters {
  std::atomic<uint64_t> inserted{0};
  std::atomic<uint64_t> updated{0};
  std::atomic<uint64_t> stale{0};
  std::atomic<uint64_t> rejected_public{0};
  std::atomic<uint64_t> at_capacity{0};
  std::atomic<uint64_t> too_many_declarations{0};
  std::atomic<uint64_t> verify_refused{0};
  std::atomic<uint64_t> publication_race{0};
};

// A verified announcement ready to be stored, with the snapshots the
// verification relied on (compared again, under the publisher mutex,
// before anything is written).
struct VerifiedScopedRecord {
  ScopedRecord record;
  std::vector<CapabilityDigest> digests;
  NodeAuthorityHandle authority;
  RevocationStore::Handle store;
  uint64_t publication_generation = 0;
  ConsumerGrantsHandle grants;  // Granted only
};

// Either a record to store or the retry flag to return.
struct ScopedVerdict {
  std::optional<VerifiedScopedRecord> verified;
  bool retry = false;
};

// Everything up to the store's locks: snapshots, audience, verification,
// opening and digests. Refusals are logged and counted here.
ScopedVerdict verify_scoped_announcement(const NodeOrgState& org, ScopedIngestCounters& counters,
                                         const ScopedAnnouncement& a, NodeId from_node,
                                         uint64_t now);

// The publication check and the upsert; returns the retry flag: true when
// the store was full, or when the floors it was verified under were
// republished meanwhile (the next copy is verified afresh).
bool store_verified_scoped_record(NodeOrgState& org, ScopedIngestCounters& counters,
                                  VerifiedScopedRecord v, NodeId from_node, uint64_t now);

// Both steps; `now` in unix seconds. The result is the retry flag: true
// asks the caller to forget it saw the announcement.
bool ingest_scoped_announcement(NodeOrgState& org, ScopedIngestCounters& counters,
                                const ScopedAnnouncement& a, NodeId from_node, uint64_t now);

}  // namespace zev
