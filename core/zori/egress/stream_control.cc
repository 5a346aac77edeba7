#include "core/zori/egress/stream_control.h"

#include <map>
#include <mutex>
#include <vector>

#include "core/zori/egress/ahead_sends.h"
#include "core/zori/egress/peer_route.h"
#include "core/zori/egress/stream_control_send.h"
#include "core/zori/egress/stream_frames.h"
#include "platform/notify.h"
#include "platform/log.h"
#include "platform/log_rate.h"
#include "platform/log_targets.h"
#include "platform/runtime.h"
#include "wire/stream.h"

namespace zev {

namespace {
constexpr const char* kSessionTarget = "zez_wire::session";

void log_malformed(const char* what, const StreamFrameError& e) {
  const std::string text = e.message();
  ZEV_LOG_DEBUG(kLogZori, what, log_field("error", text));
}

}  // namespace

void on_stream_window(StreamControlContext& ctx, WireSession& session,
                      std::span<const ByteSpan> events) {
  SessionStreams& streams = session.streams();
  for (ByteSpan event : events) {
    auto frame = StreamWindowFrame::decode(event);
    if (!frame.ok()) {
      log_malformed("malformed StreamWindow grant", frame.error());
      continue;
    }
    if (streams.is_recently_closed(frame->stream_id)) {
      ZEV_LOG_DEBUG(kLogZori, "dropping StreamWindow grant for recently-closed stream",
                    log_field("stream_id", log_hex(frame->stream_id)));
      continue;
    }
    StreamRef s = streams.get(frame->stream_id);
    if (!s) continue;
    ctx.stats->grants_received.fetch_add(1, std::memory_order_relaxed);
    // Credit first (lock-free), then the ack under the reliability lock;
    // the ack applies also when the grant brought no credit.
    apply_window_grant(*s, frame->granted, frame->ack, ctx.clock->now());
    // Counted once its ack applied: whoever reads the count and then the
    // stream's open marker sees what this grant's ack did to the marker.
    s->grants_received.fetch_add(1, std::memory_order_release);
    // The room this grant opened is filled from here; the sender wakes only
    // to seal what comes next.
    if (ctx.ahead && ctx.ahead->on_room(session.session_id(), frame->stream_id)) continue;
    s->room->notify_waiters();
  }
}

void on_stream_nack(StreamControlContext& ctx, const std::shared_ptr<WireSession>& session,
                    std::span<const ByteSpan> events, NodeId from_node) {
  SessionStreams& streams = session->streams();
  // The NACK's source address is not proof of anything: a copied NACK with a
  // forged source would aim up to a window of rebuilt packets at a stranger.
  // Retransmissions take the peer's own route, like every other send to it.
  const std::optional<PeerRoute> route = ctx.sessions->peers->with(
      from_node, [&](const PeerEntry& e) { return route_to_peer(e, ctx.routing_id()); });
  if (!route) return;
  if (ctx.partitioned && ctx.partitioned->contains(route->address)) return;
  std::vector<SharedBytes> resend;
  for (ByteSpan event : events) {
    auto frame = StreamNackFrame::decode(event);
    if (!frame.ok()) {
      log_malformed("malformed StreamNack", frame.error());
      continue;
    }
    if (streams.is_recently_closed(frame->stream_id)) continue;
    StreamRef s = streams.get(frame->stream_id);
    if (!s) continue;
    std::vector<RetainedPacketRef> due;
    std::optional<uint64_t> open_marker;
    {
      std::lock_guard lock(s->lock);
      due = s->reliability->on_nack(StreamNack{frame->base, frame->missing}, ctx.clock->now());
      open_marker = s->reliability->reopen_marker();
    }
    for (SharedBytes& p : rebuild_for_retransmit(*session, *route, frame->stream_id, due, open_marker)) {
      resend.push_back(std::move(p));
    }
  }
  if (resend.empty() || ctx.runtime == nullptr) return;
  spawn(*ctx.runtime,
        retransmit_send_task(ctx.transport, std::move(resend), route->address, ctx.stats));
}

void on_stream_reset(StreamControlContext& ctx, WireSession& session,
                     std::span<const ByteSpan> events) {
  SessionStreams& streams = session.streams();
  for (ByteSpan event : events) {
    auto frame = StreamResetFrame::decode(event);
    if (!frame.ok()) continue;  // a wrong-sized reset is dropped without a word
    const StreamId id = frame->stream_id;
    ctx.stats->resets_received.fetch_add(1, std::memory_order_relaxed);
    if (is_transfer_stream(id) && ctx.fail_transfer) {
      ctx.fail_transfer(id, session.session_id(), "transfer: holder reset stream (retransmit exhausted)");
    }
    StreamRef s = streams.get(id);
    if (!s) continue;
    s->last_activity_ns.store(session.streams().mono_ns(), std::memory_order_relaxed);
    {
      std::lock_guard lock(s->lock);
      // The next arrival past the gap realigns the receive state, whether
      // or not the sender marks it: a sender need not mark anything after
      // a give-up. A later open marker moves it anywhere.
      s->reliability->reset_receive();
      s->peer_opened.store(false, std::memory_order_release);
    }
    const uint64_t discarded = streams.drop_held(*s);
    if (discarded != 0) {
      ZEV_LOG_COUNTED(LogLevel::Warn, kSessionTarget,
                   "stream reset: the sender gave up on a gap, so arrivals held behind it can "
                   "never be delivered in order",
                   log_field("stream_id", log_hex(id)), log_field("discarded", discarded));
    }
  }
}

void on_stream_ack_ranges(StreamControlContext& ctx, WireSession& session,
                          std::span<const ByteSpan> events) {
  SessionStreams& streams = session.streams();
  for (ByteSpan event : events) {
    auto frame = StreamAckRangesFrame::decode(event);
    if (!frame.ok()) {
      log_malformed("malformed StreamAckRanges", frame.error());
      continue;
    }
    if (streams.is_recently_closed(frame->stream_id)) continue;
    StreamRef s = streams.get(frame->stream_id);
    if (!s) continue;
    {
      std::lock_guard lock(s->lock);
      s->reliability->on_ack_ranges(frame->ack_seq, frame->ranges, ctx.clock->now());
    }
    s->room->notify_waiters();
  }
}

}  // namespace zev
