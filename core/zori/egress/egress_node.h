// The egress side of one node: its transport, route table, failure
// detector, route repair, stream control, liveness and route-withdrawal
// state, shared by the egress tasks and handlers. The node builds it once
// and hands its handles to the tasks it starts.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "core/identity/entity.h"
#include "core/zori/egress/failure_detector.h"
#include "core/zori/egress/liveness.h"
#include "core/zori/egress/pending_grants.h"
#include "core/zori/egress/pingwave.h"
#include "core/zori/egress/pingwave_burst.h"
#include "core/zori/egress/reroute.h"
#include "core/zori/egress/route_withdraw.h"
#include "core/zori/egress/stream_control.h"
#include "core/zori/egress/subscriber_targets.h"
#include "core/zori/egress/transport.h"
#include "core/zori/proximity_graph.h"
#include "core/zori/route_table.h"
#include "core/zori/router.h"
#include "core/zori/session_tables.h"
#include "platform/clock.h"
#include "platform/runtime_fwd.h"
#include "platform/shutdown_signal.h"

namespace zev {

struct EgressSettings {
  NodeId node_id = 0;
  Duration heartbeat_interval = std::chrono::seconds(5);
  Duration session_timeout = std::chrono::seconds(30);
  Duration stream_idle_timeout = std::chrono::seconds(300);
  uint64_t max_streams = 4096;
  Duration route_max_age = RouteTable::kDefaultMaxAge;
  // On-demand pingwave waves start at most this often; the largest
  // duration switches them off.
  Duration pingwave_min_interval = std::chrono::seconds(1);
  bool route_withdraw_enabled = true;
  bool ack_ranges_enabled = true;
  // How long after its first send a reliable packet may be given up.
  Duration stream_give_up_after = kDefaultStreamGiveUpAfter;
  uint64_t router_capacity = 1024;
  uint64_t router_quantum = 16;
};

// What the failure of a peer asks of the node's other subsystems, in the
// order the handler runs them. Each is optional: a subsystem that is not on
// the node has nothing to clear.
struct PeerFailureHooks {
  // Sensing rows reached through the failed peer end and are re-homed.
  std::function<void(NodeId failed, const std::optional<PeerAddr>& failed_addr)> sensing_loss;
  // Removes the peer from every channel roster; returns in how many it was.
  std::function<size_t(NodeId)> evict_from_channels;
  // Subnet tables, pending identity challenges, identity-bound sessions.
  std::function<void(NodeId)> forget_peer_records;
  // The pinned identity, with the org routing change and origin index entry.
  std::function<void(NodeId)> release_identity;
  // The peer's entries of the capability fold and index, and its stored
  // announcement.
  std::function<void(NodeId)> remove_capabilities;
  std::function<void(NodeId)> forget_channel_state;
  std::function<void(NodeId)> forget_direct_upgrade;
  // Run by a route withdrawal (not by a failure) from the way the
  // destination was reached, leaving it no route and no live direct path,
  // with the neighbour that withdrew it: what the node holds of it from
  // announcements is then taken for unreachable.
  std::function<void(NodeId dest, NodeId via)> destination_unreachable;
  // Wakes the sensing delivery after a recovery.
  std::function<void()> sensing_wakeup;
};

struct RouteWithdrawCounters {
  std::atomic<uint64_t> received{0};
  std::atomic<uint64_t> malformed{0};
  std::atomic<uint64_t> stale{0};
  std::atomic<uint64_t> routes_dropped{0};
  std::atomic<uint64_t> direct_restored{0};
  std::atomic<uint64_t> cascades{0};
  std::atomic<uint64_t> shed{0};
  std::atomic<uint64_t> repaired{0};
  std::atomic<uint64_t> broadcasts{0};
  std::atomic<uint64_t> sent{0};
};

struct EgressNode {
  EgressSettings settings;
  Clock* clock = nullptr;
  Runtime* runtime = nullptr;

  std::shared_ptr<SessionLayer> sessions;
  Transport transport;
  std::shared_ptr<PartitionedPeers> partitioned;
  std::shared_ptr<RouteTable> routes;
  std::shared_ptr<FailureDetector> detector;
  std::shared_ptr<Reroute> reroute;
  std::shared_ptr<ProximityGraph> proximity;
  std::shared_ptr<CapabilitySummaryCell> capabilities;
  std::shared_ptr<PingwaveBurstState> burst;
  std::shared_ptr<StreamControlContext> stream_control;
  std::shared_ptr<PendingGrants> grants;
  // The sessions and routes of the subscribers publications go to.
  std::shared_ptr<SubscriberTargets> subscriber_targets = std::make_shared<SubscriberTargets>();
  std::shared_ptr<LivenessContext> liveness;
  std::shared_ptr<PeerMarks> peer_marks;
  // The node's router: its queues and its dispatch flag.
  std::shared_ptr<Router> router;

  std::shared_ptr<RouteWithdrawSeen> withdraw_seen;
  std::shared_ptr<WithdrawBroadcastLimiter> withdraw_limiter;
  std::shared_ptr<RouteWithdrawCounter> withdraw_counter;
  std::shared_ptr<std::atomic<uint64_t>> withdraw_inflight;
  std::shared_ptr<RouteWithdrawCounters> withdraw_counters;

  PeerFailureHooks hooks;
  // Set by make_egress_node; lets handlers hand tasks a strong reference.
  std::weak_ptr<EgressNode> self;

  uint32_t routing_id() const { return static_cast<uint32_t>(settings.node_id); }
};

// Builds the egress state over the node's session layer and socket. The
// failure detector's handlers are installed: failure goes to
// on_peer_failure, recovery to on_peer_recovery (both hold the state
// weakly).
struct EgressParts {
  std::shared_ptr<SessionLayer> sessions;
  std::shared_ptr<RouteTable> routes;  // created when null
  std::shared_ptr<asio::ip::udp::socket> socket;
  std::shared_ptr<RelayTunnels> tunnels;  // created when null
  std::shared_ptr<ProximityGraph> proximity;
  // Created (without a socket, from the settings' capacity and quantum)
  // when null.
  std::shared_ptr<Router> router;
};
std::shared_ptr<EgressNode> make_egress_node(EgressSettings settings, EgressParts parts,
                                             Clock& clock, Runtime& runtime);

// Whether `node` is a live direct peer: it has a peer entry whose address
// the address table maps back to it, and the failure detector does not hold
// it suspect or dead (no detector entry counts as live).
bool is_live_direct_peer(const EgressNode& e, NodeId node);
// The same for `node` reached at `at`, false when `at` is `excluded`.
bool is_live_direct_peer_elsewhere(const EgressNode& e, NodeId node, const PeerAddr& at,
                                   const PeerAddr& excluded);

}  // namespace zev
