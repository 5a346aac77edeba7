#include "core/zori/egress/stream_tasks.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "core/zori/egress/peer_route.h"
#include "core/zori/egress/stream_control_send.h"
#include "core/zori/egress/stream_frames.h"
#include "core/zori/peer_session.h"
#include "platform/timeout.h"
#include "platform/watch_cell.h"
#include "wire/stream.h"

namespace zev {

// The resets the acknowledgement task sent, per session and stream, kept
// while the stream's open marker stays armed. Used by that task alone.
struct ResetsSent {
  using Key = std::pair<SessionId, StreamId>;
  struct Sent {
    uint64_t serial = 0;
    Instant at{};
    uint64_t grants = 0;  // the stream's accepted grants when it was sent
  };

  void note(const Key& key, uint64_t serial, uint64_t grants, Instant now) {
    std::lock_guard guard(lock);
    streams[key] = Sent{serial, now, grants};
  }
  // Whether the receiver missed the reset last sent for the stream, whose
  // marked packet is being sent again: grants came back since that reset,
  // so the path carries them, and none of their acknowledgements passed
  // the marker for the longest resend timeout. If so it counts as sent
  // again now. A receiver that took the reset and realigned acknowledges
  // past the marker on its first arrival, which disarms it before this can
  // hold; one that took it and has not realigned yet keeps its place
  // through another.
  bool missed(const Key& key, uint64_t serial, uint64_t grants, Instant now) {
    std::lock_guard guard(lock);
    auto it = streams.find(key);
    if (it == streams.end() || it->second.serial != serial || it->second.grants == grants ||
        now - it->second.at < ReliableStream::kMaxRto) {
      return false;
    }
    it->second = Sent{serial, now, grants};
    return true;
  }
  // Forgets the streams no longer armed (by serial), or gone.
  void keep_only(const std::map<Key, uint64_t>& armed) {
    std::lock_guard guard(lock);
    std::erase_if(streams, [&](const auto& e) {
      auto it = armed.find(e.first);
      return it == armed.end() || it->second != e.second.serial;
    });
  }

  std::mutex lock;
  std::map<Key, Sent> streams;
};

namespace {

// Timeout retransmissions one peer gets per pass: what a receive buffer of
// the default size takes at once.
constexpr size_t kRetransmitsPerPass = 32;

struct StreamReport {
  StreamId id = 0;
  uint64_t ack = 0;
  std::optional<StreamNack> nack;
  std::vector<SeqRange> ranges;
};

// Reads what a stream's receiver reports: next expected sequence, a NACK
// when there is a gap, and the highest received ranges when allowed.
StreamReport read_report(StreamId id, StreamState& s, bool ranges_allowed) {
  StreamReport r;
  r.id = id;
  std::lock_guard lock(s.lock);
  if (ranges_allowed) r.ranges = s.reliability->received_ranges(kReportedRanges);
  r.ack = s.reliability->next_expected();
  r.nack = s.reliability->build_nack();
  return r;
}

Bytes nack_event(StreamId id, const StreamNack& n) {
  auto b = StreamNackFrame{id, n.base, n.missing}.encode();
  return Bytes(b.begin(), b.end());
}

// A peer of the acknowledgement pass: its route and live session.
struct PeerTarget {
  NodeId node = 0;
  PeerRoute route;
  std::shared_ptr<PeerSession> session;
};

std::vector<PeerTarget> live_peers(const StreamControlContext& ctx) {
  std::vector<PeerTarget> out;
  ctx.sessions->peers->for_each([&](const NodeId& id, const PeerEntry& e) {
    if (!e.session || e.session->retired.load(std::memory_order_acquire)) return;
    PeerRoute route = route_to_peer(e, ctx.routing_id());
    if (ctx.partitioned && ctx.partitioned->contains(route.address)) return;
    out.push_back(PeerTarget{id, std::move(route), e.session});
  });
  return out;
}

bool any_live_session(const StreamControlContext& ctx) {
  bool any = false;
  ctx.sessions->peers->for_each([&](const NodeId&, const PeerEntry& e) {
    if (!any && e.session && !e.session->retired.load(std::memory_order_acquire)) any = true;
  });
  return any;
}

// Whether a pass would find anything to do: a reliable stream holding
// packets not yet acknowledged (their timers run) or a gap in what it
// received, or a reset waiting to be sent.
bool upkeep_due(const StreamControlContext& ctx) {
  bool due = false;
  ctx.sessions->peers->for_each([&](const NodeId&, const PeerEntry& e) {
    if (due || !e.session || e.session->retired.load(std::memory_order_acquire)) return;
    SessionStreams& streams = e.session->streams();
    if (streams.has_reset_streams()) {
      due = true;
      return;
    }
    streams.for_each([&](StreamId, StreamState& s) {
      if (due || !s.reliable.load(std::memory_order_acquire)) return;
      std::lock_guard lock(s.lock);
      due = s.reliability->has_unacked() || s.reliability->has_held();
    });
  });
  return due;
}

// A batch of `subprotocol` frames to a peer, counted in `counters`.
ControlBatchSend control_batch(const StreamControlContext& ctx, const PeerRoute& route,
                               std::shared_ptr<WireSession> session, SubprotocolId subprotocol,
                               ControlCounters counters) {
  ControlBatchSend b;
  b.transport = &ctx.transport;
  b.route = route;
  b.session = std::move(session);
  b.subprotocol = subprotocol;
  b.counters = counters;
  b.stats = ctx.stats;
  return b;
}

asio::awaitable<void> send_resets(const StreamControlContext& ctx, const PeerTarget& p,
                                  const std::vector<StreamId>& ids) {
  std::vector<Bytes> frames;
  for (StreamId id : ids) {
    auto b = StreamResetFrame{id}.encode();
    frames.emplace_back(b.begin(), b.end());
  }
  StreamControlStats& st = *ctx.stats;
  co_await send_control_batch(control_batch(ctx, p.route, p.session, kStreamResetSubprotocol,
                                            {&st.reset_packets, &st.reset_frames}),
                              std::move(frames));
}

std::atomic<uint64_t>& retransmit_rotation() {
  static std::atomic<uint64_t> next{0};
  return next;
}

}  // namespace

asio::awaitable<void> run_grant_cycle(std::shared_ptr<StreamControlContext> ctx,
                                      std::shared_ptr<PendingGrants> grants) {
  PendingGrants::Map pending = grants->take();
  if (pending.empty()) co_return;
  // Group by session; the map is ordered by session id, so a group is a run.
  auto it = pending.begin();
  while (it != pending.end()) {
    const SessionId sid = it->first.first;
    const std::shared_ptr<WireSession> session = it->second.session;
    const PeerAddr address = it->second.address;
    std::vector<std::pair<StreamId, uint64_t>> streams;
    for (; it != pending.end() && it->first.first == sid; ++it) {
      streams.emplace_back(it->first.second, it->second.consumed);
    }
    if (ctx->partitioned && ctx->partitioned->contains(address)) continue;

    const std::optional<NodeId> peer = ctx->sessions->session_index->get(sid);
    const PeerRoute route = route_towards(*ctx->sessions->peers, peer, address, ctx->routing_id());
    const bool ranges_allowed =
        ctx->ack_ranges_enabled && ctx->ack_ranges &&
        ctx->ack_ranges->peer_supports(*ctx->sessions->session_index, sid);

    std::vector<Bytes> windows, nacks, ranges;
    for (auto [stream_id, consumed] : streams) {
      StreamReport r;
      r.id = stream_id;
      if (StreamRef s = session->streams().get(stream_id)) {
        r = read_report(stream_id, *s, ranges_allowed);
        // What this grant gives back is granted: the stream's next quarter
        // counts from here, so a grant that left with another stream's
        // spares it one of its own.
        uint64_t granted = s->rx_granted.load(std::memory_order_acquire);
        while (granted < consumed &&
               !s->rx_granted.compare_exchange_weak(granted, consumed, std::memory_order_acq_rel)) {
        }
      }
      auto w = StreamWindowFrame{stream_id, consumed, r.ack}.encode();
      windows.emplace_back(w.begin(), w.end());
      if (r.nack) nacks.push_back(nack_event(stream_id, *r.nack));
      if (!r.ranges.empty()) ranges.push_back(ack_ranges_to_vec(stream_id, r.ack, r.ranges));
    }
    StreamControlStats& st = *ctx->stats;
    // Each stream the session still has counts the grants that went out.
    auto count_grants = [&](size_t first, size_t last) {
      for (size_t i = first; i < last; ++i) {
        if (StreamRef s = session->streams().get(streams[i].first)) {
          s->grants_sent.fetch_add(1, std::memory_order_relaxed);
        }
      }
    };
    ControlBatchSend grant_batch = control_batch(*ctx, route, session, kStreamWindowSubprotocol,
                                                 {&st.window_packets, &st.window_frames});
    grant_batch.log_failures = true;
    grant_batch.on_sent = count_grants;
    co_await send_control_batch(std::move(grant_batch), std::move(windows));
    if (!nacks.empty()) {
      co_await send_control_batch(control_batch(*ctx, route, session, kStreamNackSubprotocol,
                                                {&st.nack_packets, &st.nack_frames}),
                                  std::move(nacks));
    }
    if (!ranges.empty()) {
      co_await send_control_batch(
          control_batch(*ctx, route, session, kStreamAckRangesSubprotocol,
                        {&st.ack_range_packets, &st.ack_range_frames}),
          std::move(ranges));
    }
  }
}

asio::awaitable<void> stream_window_grant_task(std::shared_ptr<StreamControlContext> ctx,
                                               std::shared_ptr<PendingGrants> grants,
                                               std::shared_ptr<ShutdownSignal> shutdown) {
  for (;;) {
    if (shutdown->is_set()) co_return;
    // The epoch is read before the table is looked at, so a grant queued in
    // between ends the wait at once: no notification is ever lost, and an
    // idle node does not wake every millisecond to find nothing.
    const uint64_t epoch = grants->notify().epoch();
    if (grants->size() == 0) {
      auto woke = co_await shutdown->until(grants->notify().wait_since(epoch));
      if (!woke.ok()) co_return;
    }
    co_await run_grant_cycle(ctx, grants);
  }
}

asio::awaitable<void> run_ack_cycle(std::shared_ptr<StreamControlContext> ctx) {
  const std::vector<PeerTarget> peers = live_peers(*ctx);
  StreamControlStats& st = *ctx->stats;

  // Peers holding a reliable stream when the pass began; only they can have
  // a gap to report.
  std::vector<uint8_t> holds_reliable(peers.size(), 0);

  if (!ctx->resets_sent) ctx->resets_sent = std::make_shared<ResetsSent>();
  ResetsSent& resets_sent = *ctx->resets_sent;

  // Retransmissions whose timer expired, one packet per stream packet.
  for (size_t i = 0; i < peers.size(); ++i) {
    const PeerTarget& p = peers[i];
    struct Due {
      StreamId id;
      std::vector<RetainedPacketRef> packets;
      std::optional<uint64_t> open_marker;
    };
    std::vector<Due> due;
    // Streams whose receiver missed the reset: it goes again just ahead of
    // the marked packet, so that packet is the first arrival it realigns at.
    std::vector<StreamId> reset_again;
    const Instant now = ctx->clock->now();
    std::vector<std::pair<StreamId, StreamRef>> streams;
    // A stream that is not reliable retains nothing to resend; a hub's
    // pass over its peers' channel streams stops at this flag.
    p.session->streams().for_each([&](StreamId id, StreamState& state) {
      if (!state.reliable.load(std::memory_order_acquire)) return;
      if (StreamRef s = p.session->streams().get(id)) streams.emplace_back(id, std::move(s));
    });
    // Bounded per peer and pass, from a rotating first stream: many streams
    // whose windows expired together, resent as one burst, overflowed the
    // receiver's socket and lost the same packets pass after pass until
    // their retries ran out. Streams left over stay due, their retries
    // unspent, for the next pass.
    if (streams.empty()) continue;
    holds_reliable[i] = 1;
    const size_t first = retransmit_rotation().fetch_add(1) % streams.size();
    size_t queued = 0;
    for (size_t k = 0; k < streams.size() && queued < kRetransmitsPerPass; ++k) {
      auto& [id, s] = streams[(first + k) % streams.size()];
      std::vector<RetainedPacketRef> packets;
      std::optional<uint64_t> open_marker;
      const uint64_t grants = s->grants_received.load(std::memory_order_acquire);
      {
        std::lock_guard lock(s->lock);
        packets = s->reliability->poll_retransmits(now, ctx->give_up_after);
        open_marker = s->reliability->reopen_marker();
      }
      if (packets.empty()) continue;
      queued += packets.size();
      const bool marked = open_marker && std::any_of(packets.begin(), packets.end(), [&](const auto& r) {
                            return r->seq == *open_marker;
                          });
      if (marked && resets_sent.missed({p.session->session_id(), id}, s->serial, grants, now)) {
        reset_again.push_back(id);
      }
      due.push_back(Due{id, std::move(packets), open_marker});
    }
    if (!reset_again.empty()) {
      co_await send_resets(*ctx, p, reset_again);
    }
    for (const Due& d : due) {
      auto sealed = rebuild_for_retransmit(*p.session, p.route, d.id, d.packets, d.open_marker);
      co_await retransmit_send_task(ctx->transport, std::move(sealed), p.route.address, ctx->stats);
    }
  }

  // Resets of the streams whose sender gave up a gap, each id once.
  const Instant now = ctx->clock->now();
  std::map<ResetsSent::Key, uint64_t> armed;
  for (const PeerTarget& p : peers) {
    const SessionId sid = p.session->session_id();
    std::vector<StreamId> ids;
    std::map<StreamId, std::pair<uint64_t, uint64_t>> marked;  // serial, grants
    p.session->streams().for_each([&](StreamId id, StreamState& s) {
      if (!s.reliable.load(std::memory_order_acquire)) return;
      const uint64_t grants = s.grants_received.load(std::memory_order_acquire);
      std::lock_guard lock(s.lock);
      if (s.reliability->take_rto_exceeded()) ids.push_back(id);
      if (s.reliability->reopen_marker()) {
        marked.emplace(id, std::pair{s.serial, grants});
        armed.emplace(ResetsSent::Key{sid, id}, s.serial);
      }
    });
    for (StreamId id : p.session->streams().take_reset_streams()) {
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    }
    if (ids.empty()) continue;
    for (StreamId id : ids) {
      if (auto m = marked.find(id); m != marked.end()) {
        resets_sent.note({sid, id}, m->second.first, m->second.second, now);
      }
    }
    co_await send_resets(*ctx, p, ids);
  }
  resets_sent.keep_only(armed);

  // NACKs (and ack ranges) while gaps last.
  for (size_t i = 0; i < peers.size(); ++i) {
    if (!holds_reliable[i]) continue;
    const PeerTarget& p = peers[i];
    const bool ranges_allowed =
        ctx->ack_ranges_enabled && ctx->ack_ranges && ctx->ack_ranges->node_supports(p.node);
    std::vector<Bytes> nacks, ranges;
    p.session->streams().for_each([&](StreamId id, StreamState& s) {
      if (!s.reliable.load(std::memory_order_acquire)) return;
      StreamReport r;
      {
        std::lock_guard lock(s.lock);
        r.nack = s.reliability->build_nack();
        if (!r.nack) return;
        if (ranges_allowed) r.ranges = s.reliability->received_ranges(kReportedRanges);
        r.ack = s.reliability->next_expected();
      }
      nacks.push_back(nack_event(id, *r.nack));
      if (!r.ranges.empty()) ranges.push_back(ack_ranges_to_vec(id, r.ack, r.ranges));
    });
    if (nacks.empty()) continue;
    co_await send_control_batch(control_batch(*ctx, p.route, p.session, kStreamNackSubprotocol,
                                              {&st.nack_packets, &st.nack_frames}),
                                std::move(nacks));
    if (!ranges.empty()) {
      co_await send_control_batch(
          control_batch(*ctx, p.route, p.session, kStreamAckRangesSubprotocol,
                        {&st.ack_range_packets, &st.ack_range_frames}),
          std::move(ranges));
    }
  }
}

asio::awaitable<void> stream_ack_maintenance_task(std::shared_ptr<StreamControlContext> ctx,
                                                  std::shared_ptr<ShutdownSignal> shutdown) {
  // Every session install and removal moves this cell's version.
  WatchCell<uint64_t>& session_events = ctx->sessions->org_notifier->latest();
  IdleWake& upkeep = *ctx->sessions->stream_upkeep;
  for (;;) {
    if (shutdown->is_set()) co_return;
    // Without a live session a pass finds nothing to resend, reset or
    // report: the task waits for the next session event instead of waking
    // every 25 ms, each wake stirring every thread of the runtime. The
    // version is read before the table, so an install in between ends the
    // wait at once.
    const uint64_t seen = session_events.version();
    if (!any_live_session(*ctx)) {
      asio::awaitable<Result<Versioned<uint64_t>, TimedOut>> event =
          with_timeout(*ctx->clock, session_events.changed(seen), kAckIdleRecheck);
      auto woke = co_await shutdown->until(std::move(event));
      if (!woke.ok()) co_return;
      continue;
    }
    // Nor does it while no stream needs it: the task sleeps until a
    // reliable send, a gap or a reset wakes it, so a node whose streams
    // are idle or not reliable does not wake every 25 ms. The look after
    // prepare_sleep sees whatever was made before a wake it missed.
    const uint64_t since = upkeep.prepare_sleep();
    if (!upkeep_due(*ctx)) {
      auto idle = upkeep.notify().wait_since_until(since, *ctx->clock,
                                                   saturating_add(ctx->clock->now(), kAckIdleRecheck));
      auto woke = co_await shutdown->until(std::move(idle));
      if (!woke.ok()) co_return;
      continue;
    }
    upkeep.awake();
    auto slept = co_await shutdown->until(ctx->clock->sleep(kAckTaskCycle));
    if (!slept.ok()) co_return;
    co_await run_ack_cycle(ctx);
  }
}

}  // namespace zev
