#include "core/zori/inbound/routed_registration.h"

#include <mutex>

#include "core/zori/egress/failure_detector.h"
#include "core/zori/egress_calls.h"
#include "core/zori/inbound/log_target.h"
#include "core/zori/inbound/session_gate.h"
#include "core/zori/inbound/stream_gate.h"
#include "core/zori/peer_session.h"
#include "core/zori/protected_calls.h"
#include "platform/log.h"
#include "platform/log_rate.h"

namespace zev {

namespace {

uint64_t to_ns(Duration d) {
  return d.count() <= 0 ? 0 : static_cast<uint64_t>(d.count());
}

uint64_t elapsed(uint64_t now, uint64_t stamp_ns) { return now > stamp_ns ? now - stamp_ns : 0; }

// What the gates read of the peer's current session and its liveness.
SessionGateInputs gate_inputs(const PeerEntry& e, const RoutedRegistration& r,
                              const DispatchSettings& settings, const SessionWorkProbes* work,
                              uint64_t now, bool pinned, std::optional<PeerLiveness> detector) {
  PeerSession& old = *e.session;
  const uint64_t timeout = to_ns(settings.session_timeout.to_runtime());
  const uint64_t quiet = elapsed(now, old.last_rx_ns.load(std::memory_order_relaxed));
  const uint64_t inactive = elapsed(now, old.last_activity_ns.load(std::memory_order_relaxed));
  SessionGateInputs in;
  in.same_static = e.remote_static_pub == r.remote_static;
  in.same_ephemeral = e.initiator_ephemeral && *e.initiator_ephemeral == r.initiator_ephemeral;
  in.pinned = pinned;
  in.heard_within_session_timeout = quiet <= timeout;
  in.active_within_session_timeout = inactive <= timeout;
  // The session's own silence counts as the detector would judge it, so a
  // peer the detector holds no record of is judged all the same.
  in.liveness = detector.value_or(PeerLiveness::Alive);
  if (in.liveness == PeerLiveness::Alive && quiet > to_ns(settings.suspicion_window.to_runtime())) {
    in.liveness = PeerLiveness::Suspect;
  }
  in.busy = quiet <= to_ns(settings.stream_idle_timeout.to_runtime()) && session_is_busy(old, r.peer, work);
  return in;
}

// Each names the peer refused: the caller writes at most one per interval
// per session, so every offender is named and none floods.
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
      ZEV_LOG_INFO(kZoriLogTarget,
                   "routed handshake: deferring key rotation — existing session is live and busy "
                   "(a call or answer waiting on it / unacked in-flight data). Swapping now would drop that state; "
                   "the initiator retries once the session is quiescent (direct-path upgrade C3 "
                   "busy gate)",
                   log_field("peer_node_id", log_hex(peer)));
      break;
    case Gate::AlreadyHeld:
      ZEV_LOG_WARN(kZoriLogTarget,
                   "routed handshake: refusing msg1 — another new session for this peer is "
                   "already waiting to prove the peer's identity",
                   log_field("peer_node_id", log_hex(peer)));
      break;
    case Gate::SessionCap:
    case Gate::AddrCap:
    case Gate::Install:
    case Gate::HoldAside:
      break;
  }
}

// A flood of refusals logs at powers of two of its count, not per message.
void log_cap_refusal(Gate g, NodeId peer, const PeerAddr& from, AdmissionCounters& refused) {
  const bool sessions = g == Gate::SessionCap;
  const uint64_t n = (sessions ? refused.session_cap : refused.addr_cap)
                         .fetch_add(1, std::memory_order_relaxed) + 1;
  if (!LogPowersOfTwo::hits(n)) return;
  if (sessions) {
    ZEV_LOG_WARN(kZoriLogTarget, "routed handshake: refusing msg1 — session cap reached",
                 log_field("peer_node_id", log_hex(peer)), log_field("refused", n));
  } else {
    ZEV_LOG_WARN(kZoriLogTarget,
                 "routed handshake: refusing msg1 — sessions from this address at their cap",
                 log_field("peer_node_id", log_hex(peer)), log_field("from", from.debug()),
                 log_field("refused", n));
  }
}

struct Installed {
  uint64_t route_token = 0;
  bool owner_recorded = false;
};

// The install steps shared by a registration and a promotion, under the
// install lock and the peer's stripe. Routes go through `egress` when given.
Installed install_entry_locked(SessionLayer& layer, NodeId peer, PeerEntry entry, bool record_owner,
                               InboundEgress* egress) {
  const PeerAddr addr = entry.path.addr();
  const SessionId id = entry.session->session_id();
  layer.count_entry(entry);
  std::optional<PeerEntry> displaced = layer.peers->insert(peer, std::move(entry));
  Installed out;
  if (displaced) {
    layer.uncount_entry(*displaced);
    // As for an initiator's install: calls bound to the displaced
    // incarnation end, and it cannot be bound to again.
    const SessionId old_id = displaced->session->session_id();
    protected_call_registry(layer.node_instance)
        ->retire_previous(SessionIncarnation{peer, old_id, displaced->session->handshake_hash()});
    layer.session_index->remove_if(old_id, [&](NodeId owner) { return owner == peer; });
  }
  layer.peer_addrs->insert(peer, addr);
  // A message 1 straight from the neighbour on a new path: what went
  // through it goes there too, also when its earlier entry already went.
  if (record_owner) {
    layer.move_through_neighbour(
        peer, displaced ? std::optional<PeerAddr>(displaced->path.addr()) : std::nullopt, addr);
  }
  if (displaced) layer.forget_left_address(peer, displaced->path.addr(), addr);
  // Only a message 1 that came straight from the peer shows who answers at
  // the address; a relaying neighbour's address keeps its owner.
  if (record_owner) {
    layer.addr_owners->insert(addr, peer);
    out.owner_recorded = true;
  }
  out.route_token = egress ? egress->update_direct_adjacency_routes(peer, addr)
                           : layer.routes->update_direct_adjacency_routes(peer, addr);
  layer.session_index->insert(id, peer);
  purge_peer_entries(*layer.peer_cleanup, peer);
  return out;  // the displaced session ends when its last holder lets go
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
  const bool pinned = layer.identity_pins->pinned_entities.contains(r.peer);
  const std::optional<PeerLiveness> liveness =
      node.egress ? node.egress->peer_liveness(r.peer) : std::nullopt;
  // The current session, kept to rate its refusal log line.
  std::shared_ptr<PeerSession> current;
  Gate gate = layer.peers
                  ->with(r.peer, [&](const PeerEntry& e) {
                    current = e.session;
                    return decide_session_gate(
                        gate_inputs(e, r, node.settings, node.session_work.get(), now, pinned, liveness));
                  })
                  .value_or(Gate::Install);
  // A recorded msg1 replayed after the peer moved on to newer keys would
  // otherwise displace its live session.
  if ((gate == Gate::Install || gate == Gate::HoldAside) &&
      layer.seen_ephemerals.contains(r.initiator_ephemeral)) {
    gate = Gate::Replay;
  }
  // What a flood of message 1s with fresh ids can make the node hold: a new
  // peer needs room in the peer table, and one that came straight from its
  // address room among that address's sessions (a replacement frees its own).
  const bool existing = layer.peers->contains(r.peer);
  if (gate == Gate::Install && !existing && layer.peers->size() >= node.settings.max_sessions) {
    gate = Gate::SessionCap;
  }
  if ((gate == Gate::Install || gate == Gate::HoldAside) && !routed) {
    uint64_t count = layer.sessions_from(r.from);
    const bool replaces_own = existing && layer.peers->with(r.peer, [&](const PeerEntry& e) {
                                             return e.counted_from == r.from;
                                           }).value_or(false);
    if (replaces_own && count > 0) --count;
    if (count >= node.settings.max_sessions_per_addr) gate = Gate::AddrCap;
  }
  if (gate == Gate::HoldAside) {
    auto waiting = layer.held->with(r.peer, [](const HeldSession& h) {
      return std::make_pair(h.entry.session->session_id(), h.expires_ns);
    });
    if (waiting && now < waiting->second) {
      gate = Gate::AlreadyHeld;
    } else if (waiting) {
      // It never proved itself in time.
      if (auto gone = layer.drop_held_locked(r.peer, waiting->first)) {
        gone->entry.session->retired.store(true, std::memory_order_release);
      }
    }
  }
  if (gate != Gate::Install && gate != Gate::HoldAside) {
    stripe.unlock();
    install.unlock();
    if (gate == Gate::SessionCap || gate == Gate::AddrCap) {
      log_cap_refusal(gate, r.peer, r.from, layer.refused);
    } else if (!current ||
               log_once_per_interval(current->refusal_logged_ns, now, to_ns(node.settings.session_timeout.to_runtime()))) {
      log_refusal(gate, r.peer);
    }
    return std::nullopt;
  }

  std::shared_ptr<PeerSession> session = PeerSession::create(
      *r.keys, r.from, layer.builder_pool_size, layer.reliable_control_streams, *layer.clock,
      layer.max_streams);
  session->streams().set_upkeep_wake(layer.stream_upkeep);
  session->streams().set_shut_window_reopen_after(layer.shut_window_reopen_after);
  session->set_handshake_hash(r.handshake_hash);
  PeerEntry entry{PeerPath::forwarded(via, r.from, routed), session, r.peer, r.remote_static,
                  r.initiator_ephemeral};
  if (!routed) entry.counted_from = r.from;
  layer.seen_ephemerals.put(r.initiator_ephemeral, true);

  RoutedSessionGuard guard;
  guard.sessions_ = node.sessions;
  guard.egress_ = node.egress;
  guard.peer_ = r.peer;
  guard.session_id_ = session->session_id();
  guard.addr_ = r.from;
  const bool record_owner = !via && !routed;

  if (gate == Gate::HoldAside) {
    // Nothing of the peer's changes: the session waits, found only by its
    // id, until it proves the peer's entity or its time runs out.
    const uint64_t lifetime = to_ns(node.settings.held_session_lifetime.to_runtime());
    const uint64_t expires = lifetime > UINT64_MAX - now ? UINT64_MAX : now + lifetime;
    layer.held->insert(r.peer, HeldSession{std::move(entry), expires, record_owner});
    layer.held_index->insert(guard.session_id_, r.peer);
    stripe.unlock();
    install.unlock();
    ZEV_LOG_DEBUG(kZoriLogTarget,
                  "routed handshake: new session held aside until it proves the peer's identity",
                  log_field("peer_node_id", log_hex(r.peer)),
                  log_field("session_id", log_hex(guard.session_id_)));
    guard.held_ = true;
    guard.armed_ = true;
    return guard;
  }

  Installed done =
      install_entry_locked(layer, r.peer, std::move(entry), record_owner, node.egress.get());
  guard.owner_recorded_ = done.owner_recorded;
  guard.route_token_ = done.route_token;
  stripe.unlock();

  auto generation = layer.org_routing_step_locked();
  install.unlock();
  layer.org_notifier->notify_session_event(generation.value_or(UINT64_MAX));
  guard.armed_ = true;
  return guard;
}

bool promote_held_session_locked(SessionLayer& layer, NodeId peer, SessionId held,
                                 uint64_t now_ns) {
  std::unique_lock stripe(layer.stripe_for(peer));
  auto h = layer.drop_held_locked(peer, held);
  if (!h) return false;
  if (now_ns >= h->expires_ns) {
    h->entry.session->retired.store(true, std::memory_order_release);
    return false;
  }
  install_entry_locked(layer, peer, std::move(h->entry), h->record_owner, nullptr);
  return true;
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
    held_ = o.held_;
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
  if (held_) {
    // Still waiting aside: only that goes. A held session proven meanwhile
    // was installed and is undone below like any registration.
    if (auto gone = layer.drop_held_locked(peer_, session_id_)) {
      gone->entry.session->retired.store(true, std::memory_order_release);
      return;
    }
  }
  auto removed = layer.peers->remove_if(
      peer_, [&](const PeerEntry& e) { return e.session && e.session->session_id() == session_id_; });
  if (!removed) return;  // a later registration owns the peer now
  layer.uncount_entry(*removed);
  // The entry may have moved with the neighbour it was routed through.
  const PeerAddr now_at = removed->path.addr();
  layer.peer_addrs->remove_if(peer_, [&](const PeerAddr& a) { return a == addr_ || a == now_at; });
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
