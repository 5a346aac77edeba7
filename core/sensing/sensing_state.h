// A node's sensing state: its settings, the tables behind their ranked
// locks, the statistics, the source registry and the two notifiers (the
// delivery task's wake-up and the local watchers' change signal). The
// intakes, the delivery pass and the upkeep all work on one of these; the
// node reaches them through a SensingPort, so they run without a network in
// tests.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/identity/entity.h"
#include "core/sensing/coalesced_interest.h"
#include "core/sensing/delivery_state.h"
#include "core/sensing/equivocation_guard.h"
#include "core/sensing/forwarding_debounce.h"
#include "core/sensing/origin_stream_table.h"
#include "core/sensing/org_registration.h"
#include "core/sensing/registration_check.h"
#include "core/sensing/reresolution_throttle.h"
#include "core/sensing/sensing_lock.h"
#include "core/sensing/sensing_source.h"
#include "core/sensing/sensing_table.h"
#include "core/sensing/verified_signatures.h"
#include "core/sensing/watch_table.h"
#include "core/zori/subprotocol_table.h"
#include "platform/bytes.h"
#include "platform/duration.h"
#include "platform/notify.h"

namespace zev {

class NodeOrgState;

// Streams of the two subprotocols: a registration or release travels on the
// registration stream; an attestation on the live stream, or on the replay
// stream when it repeats a stored one or did not continue an unbroken run.
inline constexpr StreamId kSensingRegistrationStream = 0x0C02;
inline constexpr StreamId kSensingLiveStream = 0x0C03;
inline constexpr StreamId kSensingReplayStream = 0x10C03;

struct SensingSettings {
  NodeId node_id = 0;
  bool enabled = false;  // off: both subprotocols are ignored
  // Upper bound of a registration's interval and ceiling of its ttl; also
  // the bound of a refusal beat's floor.
  WideDuration soft_state_ttl = WideDuration::from_secs(30);
  uint32_t continuity_multiplier = 3;
  uint64_t max_interests_per_peer = 512;
  // The root plain registrations are scoped to.
  ByteArray<32> owner_root{};
  // Lets a peer claim the owner root as a registration's audience; only a
  // peer whose verified membership names this node's org is believed.
  bool owner_root_switch = false;
  // The coalescing role's ttl ceiling; absent, the node keeps no leader
  // state.
  std::optional<WideDuration> leader_ttl_ceiling;
  LeaderLimits leader_limits{3, 1, 8, 64};
};

// Read only for diagnostics.
struct SensingStats {
  std::atomic<uint64_t> frames_dropped{0};  // refused sensing frames of either subprotocol
  std::atomic<uint64_t> scope_refusals{0};
  std::atomic<uint64_t> owner_mismatches{0};  // the claimed root is not the sender's
  std::atomic<uint64_t> owner_root_claims{0};
  std::atomic<uint64_t> owner_root_claims_refused{0};
  std::atomic<uint64_t> org_audience_refusals{0};
  std::atomic<uint64_t> org_authoring_refusals{0};  // an org registration's evidence went stale
  std::atomic<uint64_t> org_bounds_refusals{0};
  std::atomic<uint64_t> org_evidence_unavailable{0};  // no usable authority of our own
  std::atomic<uint64_t> org_own_membership_revoked{0};
  std::atomic<uint64_t> org_stale_evidence{0};  // authority moved between the checks and the write
  std::atomic<uint64_t> org_evidence_disagreement{0};
  std::atomic<uint64_t> floor_refusals{0};
  std::atomic<uint64_t> holder_cap_refusals{0};
  std::atomic<uint64_t> capacity_rollbacks{0};
  std::atomic<uint64_t> watch_justification_refusals{0};
  std::atomic<uint64_t> observer_gate_drops{0};  // stale or poisoned attestations
  std::atomic<uint64_t> stale_epoch_drops{0};
  std::atomic<uint64_t> forwarded_observations{0};
  std::atomic<uint64_t> attestations_signed{0};
  // The leader role.
  std::atomic<uint64_t> identity_refusals{0};
  std::atomic<uint64_t> leader_created{0};  // admissions that created a coalesced interest
  std::atomic<uint64_t> leader_joined{0};
  std::atomic<uint64_t> leader_refusals{0};
  std::atomic<uint64_t> leader_selector_overflows{0};
  std::atomic<uint64_t> reresolutions{0};  // re-resolutions run
  std::atomic<uint64_t> leader_deliveries{0};  // samples sent to the leader's consumers
  std::atomic<uint64_t> leader_releases{0};  // consumers' releases applied to the leader's table
};

// What the sensing paths need of the node around them.
class SensingPort {
 public:
  virtual ~SensingPort() = default;
  virtual std::optional<EntityId> pinned_entity(NodeId peer) const = 0;
  // The authentication-failure window shared with channel membership.
  virtual bool auth_throttled(NodeId peer) = 0;
  // The org id of this node's adopted membership.
  virtual std::optional<ByteArray<32>> adopted_org() const = 0;
  // Whether the peer's verified ownership projection names `org`.
  virtual bool peer_in_org(NodeId peer, const ByteArray<32>& org) const = 0;
  // The authentication-failure window: one more failure of the peer, or
  // its entry cleared after a success.
  virtual void record_auth_failure(NodeId peer) { (void)peer; }
  virtual void clear_auth_failures(NodeId peer) { (void)peer; }
  // Hands one event to the send path; never blocks.
  virtual void send(NodeId dest, StreamId stream, SubprotocolId subprotocol, ByteSpan payload) = 0;
  // The node's org authority, for what is held for the org; null when the
  // node has none to offer.
  virtual std::shared_ptr<NodeOrgState> org_state() const { return nullptr; }
  // The node clock's wall time, whole seconds since the epoch.
  virtual uint64_t unix_now() const { return 0; }
  // Queues one event on the ordered org egress, behind the org frames
  // queued before it; never blocks. Nothing without such a lane.
  virtual void send_ordered(NodeId dest, StreamId stream, SubprotocolId subprotocol, ByteSpan payload) {
    (void)dest, (void)stream, (void)subprotocol, (void)payload;
  }
  // The publishers of a capability as the leader may choose them, ascending
  // by node; none without a capability index.
  virtual std::vector<ProviderCandidate> provider_candidates(const std::string& capability) const {
    (void)capability;
    return {};
  }
};

// A provider's origin stream settings: the floor and the incarnation its
// streams are stamped with.
struct ProviderSettings {
  WideDuration floor;
  uint64_t incarnation = 0;
};

class SensingState {
 public:
  SensingState(SensingSettings settings, EntityKeypairHandle keypair, std::shared_ptr<SensingPort> port,
               std::optional<ProviderSettings> provider);

  const SensingSettings& settings() const { return settings_; }
  const EntityKeypair& keypair() const { return *keypair_; }
  SensingPort& port() const { return *port_; }
  bool is_provider() const { return provider_; }

  // Outer to inner: outer_mu, table_mu, leader_mu, delivery_mu, streams_mu.
  SensingMutex outer_mu{SensingLockRank::Outer};
  SensingMutex table_mu{SensingLockRank::Table};
  SensingTable table;
  SensingMutex leader_mu{SensingLockRank::LeaderState};
  std::optional<LeaderState> leader;  // with a leader ttl ceiling, under leader_mu
  SensingMutex delivery_mu{SensingLockRank::DeliveryTable};
  SensingDelivery delivery;
  SensingMutex streams_mu{SensingLockRank::OriginStreamTable};
  std::optional<OriginStreamTable> streams;  // a provider's, under streams_mu

  // Leaves with their own locks.
  EquivocationGuard guard;
  VerifiedSignatures verified;
  WatchTable watches;
  ForwardingDebounce debounce;
  ReresolutionThrottle reresolution;

  RegistrationCheckCounters check_counters;
  OrgRegistrationCounters org_counters;
  SensingStats stats;
  SensingSourceRegistry sources;
  // Read at the start of each delivery pass.
  std::atomic<uint64_t> generation{0};

  // Rung when a stream is admitted, re-armed or forgotten.
  Notify delivery_wake;
  // The sensing change counter; raising it wakes the local watchers.
  void signal_change();
  uint64_t change_count() const { return change_count_.load(std::memory_order_acquire); }
  Notify& changes() { return changes_; }

 private:
  SensingSettings settings_;
  EntityKeypairHandle keypair_;
  std::shared_ptr<SensingPort> port_;
  bool provider_ = false;
  std::atomic<uint64_t> change_count_{0};
  Notify changes_;
};

// Milliseconds of a duration for logs: seconds x 1000 plus whole
// milliseconds of the nanoseconds, saturating.
uint64_t sensing_millis(WideDuration d);

}  // namespace zev
