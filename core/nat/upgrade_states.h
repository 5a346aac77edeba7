// The direct-path upgrade's bookkeeping and decisions: which end of a pair
// initiates, what a pair of NAT classes calls for, and the per-peer attempt
// state with its deterministic jitter and back-off.
#pragma once

#include <cstdint>
#include <functional>

#include "core/identity/entity.h"
#include "core/nat/nat_class.h"
#include "core/zori/peer_addr.h"
#include "platform/clock.h"
#include "platform/sharded_map.h"

namespace zev {

struct UpgradeState {
  Instant not_before{};
  uint32_t failures = 0;  // saturating
  bool done = false;      // no attempts until re-armed
  bool in_flight = false;
  // The path the peer was on when it was found direct: done holds only
  // while the peer stays there.
  PeerAddr done_on;
};

// `X` of the initiator table: true when the smaller NodeId initiates.
bool lower_initiates(NatClass local, NatClass peer);

// Exactly one end of a pair initiates. `self_addressed`: this node knows its
// reflex; `peer_addressed`: the peer announced one.
bool should_initiate(NodeId own, NodeId peer, bool self_addressed, bool peer_addressed,
                     NatClass local, NatClass peer_class);

enum class UpgradeAction : uint8_t { Attempt, ShortDefer, LongDefer };
UpgradeAction upgrade_action(NatClass local, NatClass peer);

// The pair's jitter, the top 24 bits of two SplitMix64 rounds.
uint64_t upgrade_jitter(NodeId own, NodeId peer);
// Short: 22.5-30 s; long: 225-300 s; the same pair always waits alike.
Duration upgrade_defer_delay(UpgradeAction a, NodeId own, NodeId peer);
// The back-off doubles up to this shift of a second, reached at the fifth failure.
inline constexpr unsigned kUpgradeBackOffMaxShift = 6;
// The longest wait between two attempts of one peer.
inline constexpr Duration kUpgradeBackOffMax = std::chrono::seconds(uint64_t{1} << kUpgradeBackOffMaxShift);
// After the failure count reached `f` (at least 1): (0.75, 1] x 2^(min(f,5)+1) s.
Duration upgrade_back_off_delay(uint32_t f, NodeId own, NodeId peer);

class UpgradeStates {
 public:
  UpgradeStates(NodeId own, Clock& clock) : own_(own), clock_(&clock) {}

  // Absent, or not done, not in flight and due by now.
  bool is_due(NodeId peer) const;
  // Under the entry's write lock: checks again and marks it in flight; false
  // when it is done, in flight or not yet due.
  bool try_begin(NodeId peer);
  // The peer is direct on `on`.
  void mark_done(NodeId peer, const PeerAddr& on);
  void defer(NodeId peer, Duration d);
  void back_off(NodeId peer);
  // An absent entry stays absent.
  void clear_in_flight(NodeId peer);
  // A class change: failures 0, not done, due now; in-flight kept.
  void rearm_all();
  // A peer done on another path than `path` moved off its direct one (to a
  // relay, once that stopped answering): re-armed as by a class change, so
  // it is tried again however often it falls back. True when re-armed.
  bool rearm_if_moved(NodeId peer, const PeerAddr& path);
  void forget(NodeId peer) { map_.remove(peer); }

  std::optional<UpgradeState> get(NodeId peer) const { return map_.get(peer); }
  size_t size() const { return map_.size(); }

 private:
  template <class F>
  void update(NodeId peer, F&& fn);

  NodeId own_;
  Clock* clock_;
  ShardedMap<NodeId, UpgradeState> map_;
};

}  // namespace zev
