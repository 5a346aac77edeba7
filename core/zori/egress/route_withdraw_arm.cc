#include "core/zori/egress/route_withdraw_arm.h"

#include <vector>

#include "core/zori/egress/peer_route.h"
#include "core/zori/peer_session.h"
#include "platform/le_codec.h"
#include "platform/log.h"
#include "platform/log_targets.h"
#include "platform/runtime.h"
#include "wire/builder_pool.h"
#include "wire/control_send.h"
#include "wire/stream.h"

namespace zev {

namespace {

NodeId le_node_of(const ProximityId& k) { return le::load64(k.data()); }

struct Sender {
  PeerAddr addr;
  // The address is the sender's own (a direct path), not the node through
  // which it is reached.
  bool addr_is_own = false;
};

std::optional<Sender> sender_of(const EgressNode& node, NodeId from) {
  return node.sessions->peers->with(from, [](const PeerEntry& e) {
    const PeerPath& p = e.path;
    const auto* f = p.forwarded_part();
    return Sender{p.addr(), !f || (!f->next_hop && !f->routing_header)};
  });
}

void handle_one(const std::shared_ptr<EgressNode>& node, ByteSpan event, NodeId from) {
  EgressNode& n = *node;
  RouteWithdrawCounters& c = *n.withdraw_counters;
  auto w = RouteWithdrawal::decode(event);
  if (!w) {
    c.malformed.fetch_add(1, std::memory_order_relaxed);
    ZEV_LOG_TRACE(kLogZori, "route-withdraw: malformed payload dropped",
                  log_field("from_node", log_hex(from)));
    return;
  }
  const NodeId dest = w->destination;
  if (dest == from || dest == n.settings.node_id) return;
  const std::optional<Sender> sender = sender_of(n, from);
  if (!sender) return;
  c.received.fetch_add(1, std::memory_order_relaxed);
  if (!n.withdraw_seen->observe(from, dest, w->sequence)) {
    c.stale.fetch_add(1, std::memory_order_relaxed);
    return;
  }

  // The proximity graph no longer holds that dest is reached through the
  // sender.
  if (n.proximity) n.proximity->drop_candidate(proximity_id_of(from), proximity_id_of(dest));
  const WithdrawOutcome out =
      n.routes->withdraw(dest, from, sender->addr_is_own ? std::optional<PeerAddr>(sender->addr)
                                                         : std::nullopt);

  // Nothing left to reach it by, whether this withdrawal took the last
  // route or the route had aged out before it came.
  const bool live_direct = is_live_direct_peer(n, dest);
  const bool unreachable = !n.routes->next_hop(dest) && !live_direct;
  if (n.hooks.sensing_loss) {
    bool lost = false;
    if (out.removed && !out.reachable) {
      lost = true;
    } else if (out.removed && out.effective_changed()) {
      lost = true;
    } else if (!out.removed) {
      lost = unreachable;
    }
    if (lost) n.hooks.sensing_loss(dest, std::nullopt);
  }
  // What the node holds of dest from announcements is taken for gone only
  // on the word of the way it was reached: the withdrawal took the last
  // route, or none was left and the sender was a former hop (the next hop
  // of a route that aged out, or the neighbour that passed the
  // announcement on). A stranger's withdrawal leaves no mark.
  const bool gone = out.removed ? !out.reachable && !live_direct
                                : unreachable && n.routes->former_hops().was_via(dest, from);
  if (gone && n.hooks.destination_unreachable) n.hooks.destination_unreachable(dest, from);

  if (!out.removed) return;
  if (out.reachable) {
    ZEV_LOG_DEBUG(kLogZori,
                  "route-withdraw: dropped the sender's candidate; destination still reachable "
                  "via a surviving candidate",
                  log_field("dest", log_hex(dest)), log_field("via", log_hex(from)),
                  log_field("effective_changed", out.effective_changed()));
    return;
  }
  c.routes_dropped.fetch_add(1, std::memory_order_relaxed);
  ZEV_LOG_DEBUG(kLogZori, "route-withdraw: dropped route", log_field("dest", log_hex(dest)),
                log_field("via", log_hex(from)));

  // The destination is itself a live direct peer on another path: its
  // own route comes back, nothing cascades.
  auto dest_addr = n.sessions->peers->with(dest, [](const PeerEntry& e) { return e.path.addr(); });
  if (dest_addr && is_live_direct_peer_elsewhere(n, dest, *dest_addr, sender->addr)) {
    n.routes->update_direct_adjacency_routes(dest, *dest_addr);
    c.direct_restored.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const uint64_t before = n.withdraw_inflight->fetch_add(1, std::memory_order_acq_rel);
  if (before >= kRouteWithdrawCascadeCap || n.runtime == nullptr) {
    n.withdraw_inflight->fetch_sub(1, std::memory_order_acq_rel);
    c.shed.fetch_add(1, std::memory_order_relaxed);
    ZEV_LOG_DEBUG(kLogZori, "route-withdraw: cascade shed (over in-flight cap); anti-entropy repairs",
                  log_field("dest", log_hex(dest)));
    return;
  }
  c.cascades.fetch_add(1, std::memory_order_relaxed);
  spawn(*n.runtime, route_withdraw_cascade(node, dest, from, sender->addr));
}

// Releases the cascade's unit of the in-flight count however it ends.
struct InflightRelease {
  std::shared_ptr<std::atomic<uint64_t>> count;
  ~InflightRelease() { count->fetch_sub(1, std::memory_order_acq_rel); }
};

}  // namespace

void dispatch_route_withdraw(const std::shared_ptr<EgressNode>& node,
                             std::span<const ByteSpan> events, NodeId from_node) {
  if (!node->settings.route_withdraw_enabled) return;
  for (ByteSpan e : events) handle_one(node, e, from_node);
}

asio::awaitable<void> route_withdraw_cascade(std::shared_ptr<EgressNode> node, NodeId dest,
                                             NodeId sender, PeerAddr sender_addr) {
  InflightRelease release{node->withdraw_inflight};
  EgressNode& n = *node;
  // The shortest way the pingwaves still vouch for once the withdrawn link
  // is gone.
  std::optional<std::vector<ProximityId>> path;
  if (n.proximity) {
    path = shortest_link_path(*n.proximity, proximity_id_of(dest),
                              ProximityLink{proximity_id_of(sender), proximity_id_of(dest)});
  }
  if (path && path->size() > 2) {
    const NodeId hop = le_node_of((*path)[1]);
    std::optional<PeerAddr> hop_addr =
        n.sessions->peers->with(hop, [](const PeerEntry& e) { return e.path.addr(); });
    if (!hop_addr) hop_addr = n.routes->get(hop);
    if (hop != sender && hop_addr &&
        is_live_direct_peer_elsewhere(n, hop, *hop_addr, sender_addr)) {
      const size_t hops = path->size() - 1;
      n.routes->offer_route_candidate(dest, *hop_addr, hop,
                                      static_cast<uint16_t>(std::min<size_t>(hops, UINT16_MAX)));
      n.withdraw_counters->repaired.fetch_add(1, std::memory_order_relaxed);
      co_return;
    }
  }
  co_await broadcast_route_withdrawal(node, dest, sender);
}

asio::awaitable<size_t> broadcast_route_withdrawal(std::shared_ptr<EgressNode> node, NodeId dest,
                                                   std::optional<NodeId> excluded) {
  EgressNode& n = *node;
  if (!n.withdraw_limiter->allow(dest, excluded, n.clock->now())) co_return 0;
  struct Target {
    std::shared_ptr<PeerSession> session;
    PeerRoute route;
  };
  std::vector<Target> targets;
  n.sessions->peers->for_each([&](const NodeId& id, const PeerEntry& e) {
    if (id == dest || (excluded && id == *excluded)) return;
    if (!e.session || e.session->retired.load(std::memory_order_acquire)) return;
    if (n.partitioned->contains(e.path.addr())) return;
    targets.push_back(Target{e.session, route_to_peer(e, n.routing_id())});
  });
  n.withdraw_counters->broadcasts.fetch_add(1, std::memory_order_relaxed);
  const auto message = RouteWithdrawal{dest, n.withdraw_counter->take()}.encode();
  const ByteSpan events[] = {message};
  size_t sent = 0;
  for (const Target& t : targets) {
    // The withdrawal rides the control stream of its subprotocol, charged
    // like every control frame; a failed send gives the charge back.
    const uint32_t charge = control_credit_charge(kRouteWithdrawSubprotocol, message.size());
    StreamRef stream = t.session->streams().control_stream(kRouteWithdrawSubprotocol);
    charge_control_credit(*stream, charge);
    // In use: the idle eviction must not drop the stream and restart its
    // sequence under the peer.
    stream->last_activity_ns.store(t.session->streams().mono_ns(), std::memory_order_relaxed);
    const uint64_t seq = stream->next_send_seq.fetch_add(1, std::memory_order_acq_rel);
    StreamCreditGuard guard(t.session->streams_handle(), kRouteWithdrawSubprotocol, stream->serial,
                            seq, charge);
    SharedBytes packet;
    {
      PooledBuilder builder = PooledBuilder::checkout(t.session->pool());
      // A routed peer gets it behind a routing header, as its other frames.
      packet = seal_for_route(*builder, t.route, kRouteWithdrawSubprotocol, seq,
                              std::span<const ByteSpan>(events), 0, kRouteWithdrawSubprotocol);
    }
    auto r = co_await n.transport.send_unblocked(packet.span(), t.route.address);
    if (!r.ok()) continue;  // the guard returns the charge
    guard.disarm();
    t.session->touch_send();
    ++sent;
  }
  n.withdraw_counters->sent.fetch_add(sent, std::memory_order_relaxed);
  co_return sent;
}

}  // namespace zev
