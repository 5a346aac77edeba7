#include "core/zori/egress/liveness.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

#include "core/zori/egress/peer_route.h"
#include "core/zori/peer_session.h"
#include "core/zori/protected_calls.h"
#include "platform/log.h"
#include "platform/log_rate.h"
#include "platform/log_targets.h"

namespace zev {

namespace {

// The sessions' stamps are monotonic: a wall-clock step must not evict.
uint64_t mono_ns(const Clock& clock) {
  const auto ns = clock.now().time_since_epoch().count();
  return ns > 0 ? static_cast<uint64_t>(ns) : 0;
}

uint64_t duration_ns(Duration d) { return d.count() > 0 ? static_cast<uint64_t>(d.count()) : 0; }

struct Target {
  std::shared_ptr<PeerSession> session;
  PeerAddr path;
  std::optional<RoutingHeader> header;  // a peer reached through another node
};

// Per-node records kept beside the peer table that nothing else removes.
void forget_node_records(LivenessContext& ctx, NodeId node) {
  if (ctx.routes) ctx.routes->forget_address(node);
  if (ctx.ack_ranges) ctx.ack_ranges->forget(node);
}

// A dead node without a peer entry: nothing will ever refresh or evict its
// detector entry, so it goes once silent for the eviction bound, with the
// records nobody else clears (unless a new install came in meanwhile).
void forget_departed(LivenessContext& ctx, NodeId node, Duration bound) {
  if (!ctx.detector->remove_if_silent(node, bound)) return;
  SessionLayer& layer = *ctx.sessions;
  std::unique_lock install(layer.install_lock);
  std::unique_lock stripe(layer.stripe_for(node));
  if (layer.session_of(node)) return;
  forget_node_records(ctx, node);
}

}  // namespace

Duration saturating_mul(Duration d, uint64_t n) {
  int64_t out = 0;
  if (__builtin_mul_overflow(d.count(), static_cast<int64_t>(n), &out)) return Duration::max();
  return Duration(out);
}

asio::awaitable<void> run_liveness_pass(std::shared_ptr<LivenessContext> ctx) {
  LivenessCounters& counters = *ctx->counters;

  // 1. This pass's pingwave.
  std::optional<ByteArray<Pingwave::kSize>> wave;
  if (ctx->proximity) {
    wave = build_pingwave(*ctx->proximity, ctx->capabilities.get(), ctx->clock->wall_now());
  }

  // 2. Targets, collected before any send.
  std::vector<Target> targets;
  ctx->sessions->peers->for_each([&](const NodeId&, const PeerEntry& e) {
    if (!e.session || e.session->retired.load(std::memory_order_acquire)) return;
    const PeerAddr& path = e.path.addr();
    if (ctx->partitioned && ctx->partitioned->contains(path)) return;
    targets.push_back(Target{e.session, path, route_to_peer(e, ctx->routing_id).header()});
  });

  // 3. Heartbeat then pingwave to each, one after the other.
  for (const Target& t : targets) {
    const ByteArray<kHeartbeatPacketSize> hb = t.session->heartbeat();
    // The next hop cannot open a bare heartbeat meant for the node behind it.
    Bytes routed;
    if (t.header) {
      routed.resize(kRoutingHeaderSize + hb.size());
      write_routed_datagram(*t.header, hb, routed.data());
    }
    const ByteSpan datagram = t.header ? ByteSpan(routed) : ByteSpan(hb);
    auto sent = co_await ctx->transport.send_unblocked(datagram, t.path);
    if (sent.ok()) {
      counters.heartbeats_sent.fetch_add(1, std::memory_order_relaxed);
    } else {
      counters.send_failed.fetch_add(1, std::memory_order_relaxed);
    }
    if (wave) {
      auto w = co_await ctx->transport.send_unblocked(*wave, t.path);
      if (w.ok()) {
        counters.pingwaves_sent.fetch_add(1, std::memory_order_relaxed);
      } else {
        counters.send_failed.fetch_add(1, std::memory_order_relaxed);
      }
    }
  }

  // 4. Route slots nobody confirmed for three session timeouts.
  if (ctx->routes) ctx->routes->expire_slots(ctx->settings.route_expiry());

  // 5. Graph nodes nobody has heard of for as long. Early in the clock's life
  // the cutoff would lie before its origin: nothing can be that old yet.
  if (ctx->proximity) {
    const Instant now = ctx->clock->now();
    const Duration age = ctx->settings.route_expiry();
    if (now.time_since_epoch() >= age) ctx->proximity->remove_nodes_heard_before(now - age);
  }

  // 6. Sensing upkeep.
  if (ctx->sensing_upkeep) ctx->sensing_upkeep();

  // 7. Peer marks 40 s old or more (a mark recorded in the future stays).
  if (ctx->peer_marks) {
    const Instant now = ctx->clock->now();
    ctx->peer_marks->retain([&](const NodeId&, PeerMark& m) {
      if (m.recorded > now) return true;
      return std::chrono::duration_cast<std::chrono::seconds>(now - m.recorded) < kPeerMarkLifetime;
    });
  }

  // Sessions held aside that never proved their peer's entity in time.
  ctx->sessions->sweep_held(mono_ns(*ctx->clock));

  // 8. Idle and surplus streams of every session.
  std::vector<std::shared_ptr<PeerSession>> sessions;
  ctx->sessions->peers->for_each([&](const NodeId&, const PeerEntry& e) {
    if (e.session) sessions.push_back(e.session);
  });
  for (const auto& s : sessions) {
    s->streams().evict_streams(ctx->settings.stream_idle_timeout, ctx->settings.max_streams,
                               "idle_timeout");
  }

  // 9. Failure detection, then the permanently dead.
  if (ctx->detector) {
    ctx->detector->scan();
    evict_dead_peers(*ctx);
    shed_given_up_peers(*ctx);
  }
  counters.passes.fetch_add(1, std::memory_order_release);
}

asio::awaitable<void> heartbeat_loop(std::shared_ptr<LivenessContext> ctx,
                                     std::shared_ptr<ShutdownSignal> shutdown) {
  for (;;) {
    if (shutdown->is_set()) co_return;
    auto slept = co_await shutdown->until(ctx->clock->sleep(ctx->settings.heartbeat_interval));
    if (!slept.ok()) co_return;
    co_await run_liveness_pass(ctx);
  }
}

uint64_t session_footprint_bytes(PeerSession& s) {
  // A builder keeps room for the largest packet with a routing header.
  constexpr uint64_t kBuilderBytes = sizeof(PacketBuilder) + kRoutingHeaderSize + kMaxPacket;
  return sizeof(PeerSession) + s.pool().capacity() * kBuilderBytes +
         s.streams().stream_count() * sizeof(StreamState);
}

size_t shed_given_up_peers(LivenessContext& ctx) {
  if (!ctx.detector) return 0;
  struct Kept {
    NodeId node;
    SessionId session;
    uint64_t last_activity;
    uint64_t bytes;
  };
  std::vector<Kept> kept;
  uint64_t total = 0;
  for (NodeId node : ctx.detector->dead_peers()) {
    ctx.sessions->peers->with(node, [&](const PeerEntry& e) {
      if (!e.session) return;
      const uint64_t bytes = session_footprint_bytes(*e.session);
      kept.push_back(Kept{node, e.session->session_id(),
                          e.session->last_activity_ns.load(std::memory_order_relaxed), bytes});
      total += bytes;
    });
  }
  if (total <= ctx.settings.given_up_peer_bytes) return 0;
  std::sort(kept.begin(), kept.end(),
            [](const Kept& a, const Kept& b) { return a.last_activity < b.last_activity; });
  size_t shed = 0;
  for (const Kept& k : kept) {
    if (total <= ctx.settings.given_up_peer_bytes) break;
    total -= k.bytes;
    if (!remove_peer_entry(ctx, k.node, k.session)) continue;
    ctx.detector->remove_if_session(k.node, k.session);
    purge_peer_entries(*ctx.sessions->peer_cleanup, k.node);
    ++shed;
  }
  if (shed > 0) {
    ctx.counters->shed.fetch_add(shed, std::memory_order_relaxed);
    ZEV_LOG_DEBUG(kLogZori, "given-up peers past the byte budget left the peer map",
                  log_field("peers", shed), log_field("budget_bytes", ctx.settings.given_up_peer_bytes));
  }
  return shed;
}

bool remove_peer_entry(LivenessContext& ctx, NodeId node, SessionId s) {
  SessionLayer& layer = *ctx.sessions;
  std::optional<PeerEntry> removed;
  {
    std::unique_lock install(layer.install_lock);
    {
      std::unique_lock stripe(layer.stripe_for(node));
      removed = layer.peers->remove_if(
          node, [&](const PeerEntry& e) { return e.session && e.session->session_id() == s; });
      if (removed) {
        layer.uncount_entry(*removed);
        protected_call_registry(layer.node_instance)
            ->retire_previous(SessionIncarnation{node, s, removed->session->handshake_hash()});
        removed->session->retired.store(true, std::memory_order_release);
        layer.forget_addresses(node, removed->path.addr());
        layer.session_index->remove_if(s, [&](NodeId owner) { return owner == node; });
        if (ctx.peer_marks) ctx.peer_marks->remove(node);
        forget_node_records(ctx, node);
        if (ctx.forget_peer) ctx.forget_peer(node);
      }
    }
    if (removed) {
      const std::optional<uint64_t> generation = layer.org_routing_step_locked();
      install.unlock();
      layer.org_notifier->notify_session_event(generation.value_or(UINT64_MAX));
    }
  }
  // The session goes with its last holder.
  return removed.has_value();
}

size_t evict_dead_peers(LivenessContext& ctx) {
  SessionLayer& layer = *ctx.sessions;
  const uint64_t bound = duration_ns(ctx.settings.eviction_silence());
  size_t evicted = 0;
  for (NodeId node : ctx.detector->dead_peers()) {
    // 2.1-2.2: silent long enough?
    std::optional<SessionId> silent_session;
    bool peer_has_session = false;
    const uint64_t now_ns = mono_ns(*ctx.clock);
    layer.peers->with(node, [&](const PeerEntry& e) {
      if (!e.session) return;
      peer_has_session = true;
      const uint64_t last = e.session->last_activity_ns.load(std::memory_order_relaxed);
      const uint64_t silence = now_ns > last ? now_ns - last : 0;
      if (silence > bound) silent_session = e.session->session_id();
    });
    if (!peer_has_session) {
      forget_departed(ctx, node, ctx.settings.eviction_silence());
      continue;
    }
    if (!silent_session) continue;
    const SessionId s = *silent_session;

    // 2.3-2.7 under the registration lock and the peer's stripe.
    if (remove_peer_entry(ctx, node, s)) {
      ++evicted;
      ctx.counters->evicted.fetch_add(1, std::memory_order_relaxed);
      ZEV_LOG_COUNTED(LogLevel::Info, kLogZori, "evicted permanently-dead peer from peer map",
                   log_field("node_id", log_hex(node)));
    }
    // 2.8-2.9 in both cases.
    ctx.detector->remove_if_session(node, s);
    purge_peer_entries(*layer.peer_cleanup, node);
    // The detector entry may be under an older session than the evicted one.
    if (!layer.session_of(node)) forget_departed(ctx, node, ctx.settings.eviction_silence());
  }
  return evicted;
}

}  // namespace zev
