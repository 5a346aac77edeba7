#include "core/zori/egress/stream_send.h"

#include <mutex>
#include <vector>

#include "core/zori/egress/retained_packet.h"
#include "wire/builder_pool.h"
#include "wire/stream.h"

namespace zev {

asio::awaitable<Result<uint64_t, StreamSendError>> send_stream_packet(
    Transport transport, PeerRoute route, std::shared_ptr<WireSession> session, StreamId stream,
    std::span<const ByteSpan> events, Clock& clock) {
  const size_t cost = encoded_events_size(events);
  if (cost > kMaxPayload || events.size() > MAX_EVENTS_PER_PACKET) {
    co_return err(StreamSendError::kTooLarge);
  }
  StreamRef s = session->streams().get(stream);
  if (!s) co_return err(StreamSendError::kNoStream);
  const bool reliable = s->reliable.load(std::memory_order_acquire);
  if (reliable) {
    std::lock_guard lock(s->lock);
    if (!s->reliability->cwnd_allows_send()) co_return err(StreamSendError::kCongested);
  }
  auto reserved = reserve_send(session->streams_handle(), stream, static_cast<uint32_t>(cost));
  if (!reserved.ok()) {
    co_return err(reserved.error() == ReserveError::kCreditExhausted
                      ? StreamSendError::kCreditExhausted
                      : StreamSendError::kNoStream);
  }
  const uint64_t seq = reserved->first_seq;
  RetainedHeader header;
  header.flags = reliable ? PacketFlags::kReliable : 0;
  SharedBytes packet;
  {
    PooledBuilder builder = PooledBuilder::checkout(session->pool());
    builder->set_channel_hash(0);
    builder->set_origin_hash(0);
    packet = seal_for_route(*builder, route, stream, seq, events, header.flags, 0);
  }
  if (reliable) {
    std::vector<SharedBytes> kept;
    kept.reserve(events.size());
    for (ByteSpan e : events) kept.push_back(SharedBytes::copy_of(e));
    auto retained = make_retained_packet(std::move(kept), seq, header);
    std::lock_guard lock(s->lock);
    s->reliability->on_send(std::move(retained), clock.now());
  }
  reserved->guard.disarm();
  auto sent = co_await transport.send_to_peer(packet.span(), route.address);
  if (sent.ok()) session->touch_send();
  co_return seq;
}

}  // namespace zev
