#include "core/zori/inbound/stream_gate.h"

#include <algorithm>
#include <mutex>
#include <optional>

#include "core/zori/dispatch_context.h"
#include "core/zori/egress_calls.h"
#include "core/zori/inbound/delivery_hint.h"
#include "core/zori/inbound/log_target.h"
#include "core/zori/inbound/session_dispatch.h"
#include "core/zori/peer_session.h"
#include "core/zori/subprotocol_table.h"
#include "platform/log.h"
#include "platform/log_rate.h"
#include "platform/saturating.h"
#include "wire/stream.h"

namespace zev {

namespace {

constexpr uint64_t kMinHoldBytes = 8192;

uint64_t next_expected(StreamState& s) {
  std::lock_guard guard(s.lock);
  return s.reliability->next_expected();
}

void queue_grant(DispatchContext& node, NodeId from_node, const std::shared_ptr<PeerSession>& session,
                 StreamId stream, uint64_t consumed, uint64_t window, GrantTiming timing) {
  if (!node.egress) return;
  // The peer must still be on this session, or the grant means nothing.
  auto entry = node.sessions->get_by_node(from_node);
  if (!entry || entry->session != session) return;
  const PeerAddr& to = entry->path.addr();
  if (node.partitioned->contains(to)) return;
  node.egress->queue_window_grant(session, stream, consumed, to, window, timing);
}

// Whether the bytes consumed since the stream was last granted (a quarter
// claimed here, or a grant that left with another stream's) reach a quarter
// of its window; claims the quarter when they do.
bool quarter_consumed(StreamState& s, GateResult::Kind kind, uint64_t consumed) {
  if (kind == GateResult::Kind::Drop) return false;
  const uint64_t quarter = s.rx_window / 4;
  uint64_t granted = s.rx_granted.load(std::memory_order_acquire);
  for (;;) {
    if (consumed <= granted || consumed - granted < quarter) return false;
    if (s.rx_granted.compare_exchange_weak(granted, consumed, std::memory_order_acq_rel)) return true;
  }
}

// Whether an arrival that brought `consumed` queues a grant, and when it is
// due. A reliable stream's grant also carries the ack its sender's
// retransmission timers and congestion window wait for: every arrival
// queues one. It is due at once when a quarter of the window was consumed
// since the stream was last granted (the sender then always has three quarters of
// its window while a grant is on its way) or when the arrival opened or
// closed a gap (`gap`: the sender needs the report, or the ack that ends
// its retransmissions). Otherwise the receive loop sends it once its reads
// come up empty, with the next due one, or at the end of its batch when no
// transfer is under way. A stream that is not reliable only returns
// credit: it queues a grant only per quarter of its window, where a grant
// per arrival cost the receiver a send per datagram.
std::optional<GrantTiming> grant_due(StreamState& s, GateResult::Kind kind, uint64_t consumed, bool gap) {
  const bool reliable = s.reliable.load(std::memory_order_acquire);
  const bool quarter = quarter_consumed(s, kind, consumed);
  if (!reliable && !quarter) return std::nullopt;
  return GrantTiming{quarter, reliable, reliable && gap};
}

void log_not_taken(StreamId stream, uint64_t seq, uint64_t epoch) {
  ZEV_LOG_DEBUG(kZoriLogTarget, "in-order hold not taken: the accepting stream lifetime is gone",
                log_field("stream_id", log_hex(stream)), log_field("seq", seq),
                log_field("epoch", epoch));
}

}  // namespace

GateResult stream_receive_gate(const InboundPacket& packet, uint64_t bytes, bool count_bytes,
                               NodeId from_node, const std::shared_ptr<PeerSession>& session,
                               DispatchContext& node) {
  const PacketHeader& h = packet.header;
  SessionStreams& streams = session->streams();
  const bool reliable_packet = (h.flags & packet_flags::kReliable) || node.settings.force_reliable;
  DeliveryHint* hint = node.delivery_hint.get();
  StreamRef stream = hint ? hint->peer_stream(streams, h.stream_id, reliable_packet)
                          : streams.peer_stream(h.stream_id, reliable_packet);
  StreamState& s = *stream;

  if (h.flags & packet_flags::kOpenMarker) {
    upgrade_to_reliable(s, true, h.stream_seq);
  } else if (reliable_packet) {
    upgrade_to_reliable(s, false, 0);
  }

  GateResult r{GateResult::Kind::Deliver, session->session_id(), s.serial};
  const bool ordered = s.reliable.load(std::memory_order_acquire) && !is_stream_control(h.subprotocol_id);
  if (ordered && h.stream_seq > next_expected(s)) {
    // Out of order: it can only be held. An empty hold admits any one frame.
    std::lock_guard guard(s.hold_lock);
    const uint64_t limit = std::max<uint64_t>(s.tx_window, kMinHoldBytes);
    if (!s.hold.empty() && saturating_add(s.held_bytes, bytes) > limit) r.kind = GateResult::Kind::Drop;
  }
  // Whether this arrival opened the stream's first gap or closed one: a
  // frame held while nothing was, or one the cursor moved past held ranges for.
  bool gap = false;
  if (r.kind != GateResult::Kind::Drop) {
    std::lock_guard guard(s.lock);
    const bool had_gap = ordered && s.reliability->has_held();
    if (!s.reliability->on_receive(h.stream_seq)) {
      r.kind = GateResult::Kind::Drop;
    } else {
      s.last_activity_ns.store(streams.mono_ns(), std::memory_order_relaxed);
      const uint64_t next = ordered ? s.reliability->next_expected() : 0;
      if (ordered && next <= h.stream_seq) {
        r.kind = GateResult::Kind::Hold;
        gap = !had_gap;
      } else {
        gap = had_gap && next > h.stream_seq + 1;
      }
    }
  }
  // A gap: the acknowledgement task reports it while it lasts.
  if (r.kind == GateResult::Kind::Hold) streams.wake_upkeep();

  uint64_t consumed = s.rx_received.load(std::memory_order_relaxed);
  if (count_bytes && r.kind != GateResult::Kind::Drop) {
    consumed = s.rx_received.fetch_add(bytes, std::memory_order_acq_rel) + bytes;
  }
  if (s.rx_window != 0) {
    if (std::optional<GrantTiming> due = grant_due(s, r.kind, consumed, gap)) {
      queue_grant(node, from_node, session, h.stream_id, consumed, s.rx_window, *due);
    }
  }
  return r;
}

void in_order_hold(const InboundPacket& packet, const SharedBytes& plaintext, NodeId from_node,
                   const std::shared_ptr<PeerSession>& session, const GateResult& gate,
                   DispatchContext& node) {
  const StreamId id = packet.header.stream_id;
  const uint64_t seq = packet.header.stream_seq;
  auto current = node.sessions->session_of(from_node);
  const SessionId live = current ? current->session_id() : session->session_id();
  if (live != gate.session_id) {
    ZEV_LOG_COUNTED(LogLevel::Warn, kWireSessionLogTarget,
                 "in-order hold refused: the frame was accepted by another session's incarnation",
                 log_field("stream_id", log_hex(id)), log_field("seq", seq),
                 log_field("accepted_on", gate.session_id), log_field("session_id", live));
    log_not_taken(id, seq, gate.stream_epoch);
    return;
  }
  StreamRef stream = session->streams().get(id);
  if (!stream) {
    log_not_taken(id, seq, gate.stream_epoch);
    return;
  }
  if (stream->serial != gate.stream_epoch) {
    ZEV_LOG_COUNTED(LogLevel::Warn, kWireSessionLogTarget,
                 "in-order hold refused: the stream was replaced between the sequence's "
                 "acceptance and its insertion, and the replacement never accepted it",
                 log_field("stream_id", log_hex(id)), log_field("seq", seq),
                 log_field("accepted_epoch", gate.stream_epoch),
                 log_field("live_epoch", stream->serial));
    log_not_taken(id, seq, gate.stream_epoch);
    return;
  }
  if (!session->streams().hold_frame(*stream, seq, HeldFrame{packet.header, plaintext})) {
    // Evicted or closed since it was looked up: its hold is gone for good.
    log_not_taken(id, seq, gate.stream_epoch);
    return;
  }
  // The other receive loop may have delivered the missing frame between the
  // gate's verdict and this insertion, and found nothing to release then.
  release_held_frames(id, from_node, session, node);
}

bool stream_holds_frames(PeerSession& session, StreamId stream) {
  return session.streams().stream_has_held(stream);
}

void release_held_frames(StreamId id, NodeId from_node, const std::shared_ptr<PeerSession>& session,
                         DispatchContext& node) {
  SessionStreams& streams = session->streams();
  if (streams.held_frames() == 0) return;
  StreamRef stream = streams.get(id);
  if (!stream) return;
  for (;;) {
    std::optional<HeldFrame> frame = streams.take_held_before(*stream, next_expected(*stream));
    if (!frame) return;
    InboundPacket p{frame->header, SharedBytes(), session->addr(), false};
    dispatch(p, frame->plaintext, from_node, session, node, true);
  }
}

bool session_is_busy(PeerSession& session, NodeId peer, const SessionWorkProbes* work) {
  bool busy = false;
  session.streams().for_each([&](StreamId, StreamState& s) {
    if (busy) return;
    std::lock_guard guard(s.lock);
    busy = s.reliability->has_unacked();
  });
  return busy || (work && work->any_busy(peer, session.session_id()));
}

}  // namespace zev
