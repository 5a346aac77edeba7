/*
 * Wires up an egress node from its settings and parts, and tells whether a peer is live on a
 * direct address. The stream control and liveness contexts take the node's own session, transport
 * and partition handles, so both work on what the node uses. The failure detector closes the loop:
 * its failure and recovery events call back into the node, and the two peer tests at the end read
 * its state beside the address-owner table.
 */
#include "core/zori/egress/egress_node.h"

#include "core/zori/egress/ahead_sends.h"
#include "core/zori/egress/peer_failure.h"
#include "core/zori/egress/peer_route.h"
#include "core/zori/peer_session.h"

namespace zev {

std::shared_ptr<EgressNode> make_egress_node(EgressSettings settings, EgressParts parts,
                                             Clock& clock, Runtime& runtime) {
  auto e = std::make_shared<EgressNode>();
  e->settings = settings;
  e->clock = &clock;
  e->runtime = &runtime;
  e->sessions = std::move(parts.sessions);
  if (!parts.tunnels) parts.tunnels = std::make_shared<RelayTunnels>();
  e->transport = Transport(std::move(parts.socket), std::move(parts.tunnels), clock);
  e->partitioned = std::make_shared<PartitionedPeers>();
  e->routes = parts.routes ? std::move(parts.routes)
                           : std::make_shared<RouteTable>(clock, settings.route_max_age);
  FailureDetector::Config dc;
  dc.interval = settings.session_timeout;
  e->detector = std::make_shared<FailureDetector>(dc, clock);
  auto peers = e->sessions->peers;
  // The lookup captures the peer table, not the node, so the reroute the node owns holds no
  // reference back to its owner through it.
  e->reroute = std::make_shared<Reroute>(
      e->routes, [peers](NodeId n) { return current_session_view(*peers, n); });
  std::weak_ptr<FailureDetector> weak_detector = e->detector;
  e->reroute->set_event_check([weak_detector](NodeId n, uint64_t seq) {
    // Once the detector is gone, the event counts as not current.
    auto d = weak_detector.lock();
    return d && d->event_is_current(n, seq);
  });
  e->proximity = std::move(parts.proximity);
  e->capabilities = std::make_shared<CapabilitySummaryCell>();
  e->burst = std::make_shared<PingwaveBurstState>();
  e->peer_marks = std::make_shared<PeerMarks>();
  e->grants = std::make_shared<PendingGrants>();
  if (parts.router) {
    e->router = std::move(parts.router);
  } else {
    auto router = Router::create(nullptr, settings.node_id,
                                 settings.router_capacity == 0 ? 1 : settings.router_capacity,
                                 settings.router_quantum, WideDuration::from_secs(30), true);
    e->router = std::move(router).value();
  }

  // This context and the next copy the node's handles as they stand here, so each must be set
  // above; replacing one on the node later would not reach them.
  auto sc = std::make_shared<StreamControlContext>();
  sc->sessions = e->sessions;
  sc->transport = e->transport;
  sc->partitioned = e->partitioned;
  sc->stats = std::make_shared<StreamControlStats>();
  sc->ack_ranges = std::make_shared<AckRangeSupport>(AckRangeSupport::TagLookup{}, clock);
  sc->node_id = settings.node_id;
  sc->ack_ranges_enabled = settings.ack_ranges_enabled;
  sc->give_up_after = settings.stream_give_up_after;
  sc->clock = &clock;
  sc->runtime = &runtime;
  sc->ahead = std::make_shared<AheadSends>();
  e->stream_control = sc;

  auto lv = std::make_shared<LivenessContext>();
  lv->settings.heartbeat_interval = settings.heartbeat_interval;
  lv->settings.session_timeout = settings.session_timeout;
  lv->settings.stream_idle_timeout = settings.stream_idle_timeout;
  lv->settings.max_streams = settings.max_streams;
  lv->sessions = e->sessions;
  lv->transport = e->transport;
  lv->partitioned = e->partitioned;
  lv->routes = e->routes;
  lv->proximity = e->proximity;
  lv->capabilities = e->capabilities;
  lv->detector = e->detector;
  lv->peer_marks = e->peer_marks;
  lv->ack_ranges = sc->ack_ranges;
  lv->clock = &clock;
  lv->routing_id = routing_id_of(settings.node_id);
  e->liveness = lv;

  e->withdraw_seen = std::make_shared<RouteWithdrawSeen>();
  e->withdraw_limiter = std::make_shared<WithdrawBroadcastLimiter>();
  e->withdraw_counter =
      std::make_shared<RouteWithdrawCounter>(RouteWithdrawCounter::wall_start(clock));
  e->withdraw_inflight = std::make_shared<std::atomic<uint64_t>>(0);
  e->withdraw_counters = std::make_shared<RouteWithdrawCounters>();

  e->self = e;
  // The node owns the detector, so a strong node handle in its callbacks would form a cycle and
  // neither would be freed; after the node goes, a late event does nothing.
  std::weak_ptr<EgressNode> weak = e;
  e->detector->set_on_failure([weak](const LivenessEvent& ev) {
    if (auto node = weak.lock()) on_peer_failure(*node, ev);
  });
  e->detector->set_on_recovery([weak](const LivenessEvent& ev) {
    if (auto node = weak.lock()) on_peer_recovery(node, ev);
  });
  return e;
}

// The address in the peer's entry must also map back to this node: if entries 7 and 9 both hold an
// address owned by 9, the test for 7 fails.
bool is_live_direct_peer(const EgressNode& e, NodeId node) {
  auto addr = e.sessions->peers->with(node, [](const PeerEntry& p) { return p.path.addr(); });
  if (!addr) return false;
  auto owner = e.sessions->addr_owners->get(*addr);
  if (!owner || *owner != node) return false;
  auto state = e.detector->state(node);
  // No recorded state counts as live; only a state other than Alive rules the peer out.
  return !state || *state == PeerLiveness::Alive;
}

// Tests the address given, not the one in the peer's entry, which need only exist.
bool is_live_direct_peer_elsewhere(const EgressNode& e, NodeId node, const PeerAddr& at,
                                   const PeerAddr& excluded) {
  if (at == excluded) return false;
  auto owner = e.sessions->addr_owners->get(at);
  if (!owner || *owner != node) return false;
  if (!e.sessions->peers->contains(node)) return false;
  auto state = e.detector->state(node);
  return !state || *state == PeerLiveness::Alive;
}

}  // namespace zev
