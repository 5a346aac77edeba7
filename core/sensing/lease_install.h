// Installing a lease on its provider: the node's own holder written into the
// provider's row with the lease's cadence, the origin stream admitted when
// the provider is this node, else the registration sent (debounced). A
// withdrawal releases the holder and plans a Release for each row it left
// idle; the plan's frames go out after the locks are let go.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/sensing/lease_registry.h"
#include "core/sensing/registration_intake.h"
#include "core/sensing/sensing_table.h"
#include "platform/clock.h"
#include "platform/duration.h"
#include "platform/result.h"

namespace zev {

class LeaseState;
class SensingState;

struct SensingLeaseError {
  enum class Kind : uint8_t {
    CoalescingDisabled = 0,
    Scope = 1,
    IntervalOutOfBounds = 2,
    ZeroTtl = 3,
    LiveStreamCapacity = 4,
    PerPeerInterestCap = 5,
    CachedFloor = 6,
    Bound = 7,
    OrgAudienceUnauthored = 8,
  };
  enum class BoundKind : uint8_t { DistinctLeases, LiveHolders, HolderIds };

  Kind kind = Kind::CoalescingDisabled;
  ScopeError scope;        // Scope
  WideDuration interval;   // IntervalOutOfBounds
  WideDuration ttl;        // IntervalOutOfBounds
  WideDuration floor;      // CachedFloor
  BoundKind bound = BoundKind::DistinctLeases;

  static SensingLeaseError of(Kind k) { return {k, {}, {}, {}, {}, {}}; }
  static SensingLeaseError out_of_bounds(WideDuration interval, WideDuration ttl) {
    return {Kind::IntervalOutOfBounds, {}, interval, ttl, {}, {}};
  }
  static SensingLeaseError cached_floor(WideDuration floor) { return {Kind::CachedFloor, {}, {}, {}, floor, {}}; }
  static SensingLeaseError of_scope(ScopeError e) { return {Kind::Scope, e, {}, {}, {}, {}}; }
  static SensingLeaseError of_bound(BoundKind b) { return {Kind::Bound, {}, {}, {}, {}, b}; }

  std::string message() const;
  friend bool operator==(const SensingLeaseError&, const SensingLeaseError&) = default;
};

// A refused installation; `partitioned` when the attempt had already changed
// the provider's row and the caller must reinstate the lease's cadence.
struct LeaseRefusal {
  SensingLeaseError error;
  bool partitioned = false;
};

struct PlannedRelease {
  Digest256 interest_digest;
  NodeId provider = 0;
  friend bool operator==(const PlannedRelease&, const PlannedRelease&) = default;
};

struct LeasePlan {
  std::vector<PlannedRelease> releases;
  bool org = false;
};

// The row holder every lease of this node is written as.
inline constexpr HolderId kLeaseTableHolder{HolderKind::LocalLease, 1};

// Runs under the caller's lease mutation lock; takes the registration lock
// for its length. An unaddressed call only drops the change.
Result<LeasePlan, LeaseRefusal> install_lease(SensingState& s, LeaseState& l, bool addressed, NodeId provider,
                                              const LeaseChange& change, Instant now);

// Phase 2: one Release per planned entry, in order.
void send_lease_plan(SensingState& s, const LeasePlan& plan);

}  // namespace zev
