#include "core/zori/inbound/routed_registration.h"

#include <mutex>

#include "core/zori/egress_calls.h"
#include "core/zori/inbound/log_target.h"
#include "core/zori/inbound/stream_gate.h"
#include "core/zori/peer_session.h"
#include "core/zori/protected_calls.h"
#include "platform/log.h"

namespace zev {

namespace {

uint64_t to_ns(Duration d) {
  return d.count() <= 0 ? 0 : static_cast<uint64_t>(d.count());
}

uint64_t elapsed(uint64_t now, uint64_t stamp_ns) { return now > stamp_ns ? now - stamp_ns : 0; }

enum class Gate : uint8_t { Install, Rotation, Replay, Busy };

Gate run_gates(const PeerEntry& e, const RoutedRegistration& r, const DispatchSettings& settings,
               uint64_t now) {
  PeerSession& old = *e.session;
  if (e.remote_static_pub != r.remote_static) {
    const uint64_t silent = elapsed(now, old.last_activity_ns.load(std::memory_order_relaxed));
    return silent > to_ns(settings.session_timeout.to_runtime()) ? Gate::Install : Gate::Rotation;
  }
  if (e.initiator_ephemeral && *e.initiator_ephemeral == r.initiator_ephemeral) return Gate::Replay;
  const uint64_t quiet = elapsed(now, old.last_rx_ns.load(std::memory_order_relaxed));
  if (quiet <= to_ns(settings.stream_idle_timeout.to_runtime()) && session_is_busy(old)) return Gate::Busy;
  return Gate::Install;
}

void log_refusal(Gate g, NodeId peer) {
  switch (g) {
    case Gate::Rotation:
      ZEV_LOG_WARN(kZoriLogTarget,
                   "routed handshake: refusing key rotation — existing session is still within "
                   "session_timeout. New keys can be installed once the live session has gone "
                   "silent for at least session_timeout (rotation gate)",
                   log_field("peer_node_id", log_hex(peer)));
      break;
    case Gate::Replay:
      ZEV_LOG_WARN(kZoriLogTarget,
                   "routed handshake: dropping msg1 — live session already established for this "
                   "peer with matching remote_static_pub AND identical initiator ephemeral "
                   "(replay guard)",
                   log_field("peer_node_id", log_hex(peer)));
      break;
    case Gate::Busy:
      ZEV_LOG_DEBUG(kZoriLogTarget,
                    "routed handshake: deferring key rotation — existing session is live and busy "
                    "(open streams / unacked in-flight data). Swapping now would drop that state; "
                    "the initiator retries once the session is quiescent (direct-path upgrade C3 "
                    "busy gate)",
                    log_field("peer_node_id", log_hex(peer)));
      break;
    case Gate::Install:
      break;
  }
}

}  // namespace

std::optional<RoutedSessionGuard> register_routed_session(DispatchContext& node,
                                                          const RoutedRegistration& r) {
  SessionLayer& layer = *node.sessions;
  std::unique_lock install(layer.install_lock);
  std::unique_lock stripe(layer.stripe_for(r.peer));

  // Via another node when the address msg1 came from belongs to one.
  std::optional<NodeId> via;
  if (auto owner = layer.addr_owners->get(r.from); owner && *owner != r.peer) via = owner;
  const bool routed = r.header.hop_count != 0;

  // Every writer of the peer table holds the install lock and the stripe, so
  // the entry read here is still the one replaced below.
  const uint64_t now = node.stamp_now_ns();
  Gate gate = layer.peers->with(r.peer, [&](const PeerEntry& e) { return run_gates(e, r, node.settings, now); })
                  .value_or(Gate::Install);
  // A recorded msg1 replayed after the peer moved on to newer keys would
  // otherwise displace its live session.
  if (gate == Gate::Install && layer.seen_ephemerals.contains(r.initiator_ephemeral)) {
    gate = Gate::Replay;
  }
  std::shared_ptr<PeerSession> session;
  std::optional<PeerEntry> displaced;
  if (gate == Gate::Install) {
    session = PeerSession::create(*r.keys, r.from, layer.builder_pool_size,
                                  layer.reliable_control_streams, nullptr, layer.max_streams);
    session->set_handshake_hash(r.handshake_hash);
    PeerEntry entry{PeerPath::forwarded(via, r.from, routed), session, r.peer, r.remote_static,
                    r.initiator_ephemeral};
    displaced = layer.peers->insert(r.peer, std::move(entry));
    layer.seen_ephemerals.put(r.initiator_ephemeral, true);
  }
  if (gate != Gate::Install) {
    stripe.unlock();
    install.unlock();
    log_refusal(gate, r.peer);
    return std::nullopt;
  }

  RoutedSessionGuard guard;
  guard.sessions_ = node.sessions;
  guard.egress_ = node.egress;
  guard.peer_ = r.peer;
  guard.session_id_ = session->session_id();
  guard.addr_ = r.from;
  if (displaced) {
    // As for an initiator's install: calls bound to the displaced
    // incarnation end, and it cannot be bound to again.
    const SessionId old_id = displaced->session->session_id();
    protected_call_registry(layer.node_instance)
        ->retire_previous(
            SessionIncarnation{r.peer, old_id, displaced->session->handshake_hash()});
    layer.session_index->remove_if(old_id, [&](NodeId owner) { return owner == r.peer; });
  }
  layer.peer_addrs->insert(r.peer, r.from);
  if (displaced) layer.forget_left_address(r.peer, displaced->path.addr(), r.from);
  // Only a message 1 that came straight from the peer shows who answers at
  // the address; a relaying neighbour's address keeps its owner.
  if (!via && !routed) {
    layer.addr_owners->insert(r.from, r.peer);
    guard.owner_recorded_ = true;
  }
  if (node.egress) guard.route_token_ = node.egress->update_direct_adjacency_routes(r.peer, r.from);
  layer.session_index->insert(guard.session_id_, r.peer);
  purge_peer_entries(*layer.peer_cleanup, r.peer);
  stripe.unlock();
  displaced.reset();  // the old session ends when its last holder lets go

  auto generation = layer.org_routing_step_locked();
  install.unlock();
  layer.org_notifier->notify_session_event(generation.value_or(UINT64_MAX));
  guard.armed_ = true;
  return guard;
}

RoutedSessionGuard& RoutedSessionGuard::operator=(RoutedSessionGuard&& o) noexcept {
  if (this != &o) {
    if (armed_) unregister();
    sessions_ = std::move(o.sessions_);
    egress_ = std::move(o.egress_);
    peer_ = o.peer_;
    session_id_ = o.session_id_;
    route_token_ = o.route_token_;
    addr_ = o.addr_;
    owner_recorded_ = o.owner_recorded_;
    armed_ = std::exchange(o.armed_, false);
  }
  return *this;
}

RoutedSessionGuard::~RoutedSessionGuard() {
  if (armed_) unregister();
}

void RoutedSessionGuard::unregister() {
  armed_ = false;
  if (!sessions_) return;
  SessionLayer& layer = *sessions_;
  std::unique_lock install(layer.install_lock);
  std::unique_lock stripe(layer.stripe_for(peer_));
  auto removed = layer.peers->remove_if(
      peer_, [&](const PeerEntry& e) { return e.session && e.session->session_id() == session_id_; });
  if (!removed) return;  // a later registration owns the peer now
  layer.peer_addrs->remove_if(peer_, [&](const PeerAddr& a) { return a == addr_; });
  if (owner_recorded_) layer.addr_owners->remove_if(addr_, [&](NodeId n) { return n == peer_; });
  layer.session_index->remove_if(session_id_, [&](NodeId n) { return n == peer_; });
  if (route_token_ != 0 && egress_) egress_->withdraw_direct_route(peer_, route_token_);
  stripe.unlock();
  removed.reset();
  auto generation = layer.org_routing_step_locked();
  install.unlock();
  layer.org_notifier->notify_session_event(generation.value_or(UINT64_MAX));
}

std::optional<std::pair<NodeId, std::shared_ptr<PeerSession>>> session_for_packet(
    const DispatchContext& node, SessionId session_id) {
  return node.sessions->find_session(session_id);
}

void refresh_peer_path(DispatchContext& node, NodeId peer, const PeerAddr& source,
                       SessionId session_id) {
  if (!node.egress) return;
  if (!node.egress->liveness_is_current(peer, source, session_id)) {
    node.egress->record_heartbeat(peer, source, session_id);
  }
  node.egress->refresh_peer_route(peer);
}

}  // namespace zev
