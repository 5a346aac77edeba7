/*
 * Packs control frames into sealed packets and sends them, and reseals retained stream packets for
 * sending again. Each packet gets one send attempt: a failure drops that packet and the loop goes
 * on with the next. Rebuilding finishes before sending starts, so the retransmit task works on
 * sealed packets it owns and needs no session.
 */
#include "core/zori/egress/stream_control_send.h"

#include "core/zori/egress/control_batch.h"
#include "core/zori/egress/retained_packet.h"
#include "platform/log.h"
#include "platform/log_targets.h"
#include "wire/builder_pool.h"

namespace zev {

namespace {

void count_failure(const SendResult& r, StreamControlStats& stats) {
  // Other errors leave the stats untouched; only a send that would have blocked counts as a drop
  // here.
  if (!r.ok() && r.error().would_block()) {
    stats.dropped_tunnel_full.fetch_add(1, std::memory_order_relaxed);
  }
}
}  // namespace

asio::awaitable<size_t> send_control_batch(ControlBatchSend batch, std::vector<Bytes> events) {
  // The spans point into `events`, which lives in the coroutine frame, so they stay valid across
  // each co_await.
  std::vector<ByteSpan> spans(events.begin(), events.end());
  StreamControlStats& stats = *batch.stats;
  size_t sent = 0;
  for (auto [first, last] : split_control_packets(spans)) {
    // The inner scope hands the builder back before the co_await, so none is held while the send
    // is suspended.
    SharedBytes packet;
    {
      PooledBuilder builder = PooledBuilder::checkout(batch.session->pool());
      builder->set_channel_hash(0);
      builder->set_origin_hash(0);
      // The range is half-open: first 3 and last 5 seal the two events 3 and 4. The control
      // sequence is used up even if the send then fails.
      packet = seal_for_route(*builder, batch.route, kNoStream, stats.next_control_seq(),
                              std::span<const ByteSpan>(spans).subspan(first, last - first), 0,
                              batch.subprotocol);
    }
    auto r = co_await batch.transport->send_unblocked(packet.span(), batch.route.address);
    if (!r.ok()) {
      count_failure(r, stats);
      if (batch.log_failures) {
        const std::string why = r.error().code().message();
        ZEV_LOG_DEBUG(kLogZori, "StreamWindow grant send failed", log_field("error", why));
      }
      continue;
    }
    ++sent;
    batch.session->touch_send();
    if (batch.counters.packets) batch.counters.packets->fetch_add(1, std::memory_order_relaxed);
    if (batch.counters.frames) {
      batch.counters.frames->fetch_add(last - first, std::memory_order_relaxed);
    }
    if (batch.on_sent) batch.on_sent(first, last);
  }
  co_return sent;
}

std::vector<SharedBytes> rebuild_for_retransmit(WireSession& session, const PeerRoute& route,
                                                StreamId stream_id,
                                                const std::vector<RetainedPacketRef>& packets,
                                                std::optional<uint64_t> open_marker) {
  std::vector<SharedBytes> out;
  if (packets.empty()) return out;
  out.reserve(packets.size());
  PooledBuilder builder = PooledBuilder::checkout(session.pool());
  std::vector<ByteSpan> spans;
  for (const RetainedPacketRef& p : packets) {
    spans.assign(p->events.begin(), p->events.end());
    // An empty `open_marker` equals no sequence, so nothing is marked. The flag goes on a copy,
    // leaving the retained header as first sent.
    if (p->seq == open_marker) {
      RetainedHeader marked = p->header;
      marked.flags |= packet_flags::kOpenMarker;
      out.push_back(seal_stream_packet(*builder, route, stream_id, p->seq, spans, marked));
    } else {
      out.push_back(seal_stream_packet(*builder, route, stream_id, p->seq, spans, p->header));
    }
  }
  return out;
}

asio::awaitable<void> retransmit_send_task(Transport transport, std::vector<SharedBytes> packets,
                                           PeerAddr to, std::shared_ptr<StreamControlStats> stats) {
  for (const SharedBytes& p : packets) {
    auto r = co_await transport.send_unblocked(p.span(), to);
    if (r.ok()) {
      stats->retransmitted_packets.fetch_add(1, std::memory_order_relaxed);
    } else {
      count_failure(r, *stats);
    }
  }
}

}  // namespace zev
