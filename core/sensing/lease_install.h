// Installing a lease on its provider: the node's own holder written into the
// provider's row with the lease's cadence, the origin stream admitted when
// the provider is this node, else the registration sent (debounced). A
// withdrawal releases the holder and plans a Release for each row it left
// idle; the plan's frames go out after the locks are let go.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/sensing/authority_evidence.h"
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

// An org-derived lease's registration, sent in phase 2 under the org's
// authority rather than from inside the installation.
struct PlannedOrgRegistration {
  std::shared_ptr<const SensingInterest> interest;
  NodeId provider = 0;
  WideDuration interval;
  WideDuration ttl;
};

struct LeasePlan {
  std::vector<PlannedRelease> releases;
  std::optional<PlannedOrgRegistration> registration;
  bool org = false;  // the frames go through the ordered org egress
};

// What an org-derived installation is authored under: the evidence the
// caller captured and fenced at `unix_now`, the org's audience and this
// node's membership certificate.
struct LeaseOrgMaterial {
  AuthorityEvidence evidence;
  OrgAudience audience;
  uint64_t unix_now = 0;
};

// Captures the node's authority and passes the fence at the port's wall
// second; the material when the node may speak for `audience` under it.
std::optional<LeaseOrgMaterial> org_lease_material(SensingState& s, const ByteArray<32>& audience);

// The row holder every lease of this node is written as.
inline constexpr HolderId kLeaseTableHolder{HolderKind::LocalLease, 1};

// Runs under the caller's lease mutation lock; takes the registration lock
// for its length. An unaddressed call only drops the change.
// With org material the interest's audience must be the material's and
// the evidence is fenced again under the sensing-table lock; the
// registration is left in the plan.
Result<LeasePlan, LeaseRefusal> install_lease(SensingState& s, LeaseState& l, bool addressed, NodeId provider,
                                              const LeaseChange& change, Instant now,
                                              const LeaseOrgMaterial* org = nullptr, bool org_egress = false);

// An org-derived lease's discovery-table entry: kind 1, scoped to the org,
// under this node's owner audience handle, for the capability; its
// generation is the lease's token. Nothing without an authority.
std::optional<AudienceSelector> register_lease_selector(SensingState& s, const SensingInterest& interest,
                                                        uint64_t token);
void unregister_lease_selector(SensingState& s, const std::optional<AudienceSelector>& selector);

// Phase 2: the org registration (with material, checked again), then one
// Release per planned entry, in order; through the ordered org egress when
// the plan says so. Never refuses: what cannot be built is not sent.
void send_lease_plan(SensingState& s, const LeasePlan& plan, const LeaseOrgMaterial* org = nullptr);

}  // namespace zev
