/*
 * Seals a caller's events into packets of one stream and hands them to the transport, keeping the
 * events for resending when the stream is reliable. Each entry point goes through the same
 * preparation, which checks size, stream and congestion window, reserves credit and a sequence,
 * seals, then records the retained packet. Sending comes only afterwards, so a failed preparation
 * returns an error while a refused datagram does not. The single-packet calls prepare at the call
 * itself; the batch calls prepare once awaited, then send everything sealed together.
 */
#include "core/zori/egress/stream_send.h"

#include <mutex>
#include <optional>
#include <vector>

#include "core/zori/egress/retained_packet.h"
#include "wire/builder_pool.h"
#include "wire/stream.h"

namespace zev {

namespace {

// Everything before the datagram leaves: checks, credit, sequence, seal and
// the retained copy. The datagram is handed back for sending.
Result<std::pair<uint64_t, SharedBytes>, StreamSendError> prepare(
    const PeerRoute& route, WireSession& session, StreamId stream,
    std::span<const ByteSpan> events, std::vector<SharedBytes>* shared,
    const RetainedHeader& fields, Clock& clock) {
  const size_t cost = encoded_events_size(events);
  if (cost > kMaxPayload || events.size() > kMaxEventsPerPacket) {
    return err(StreamSendError::TooLarge);
  }
  StreamRef s = session.streams().get(stream);
  if (!s) return err(StreamSendError::NoStream);
  // Read once, so the window check, the header bit and the retained packet agree for this send
  // even if the flag changes meanwhile.
  const bool reliable = s->reliable.load(std::memory_order_acquire);
  if (reliable) {
    std::lock_guard lock(s->lock);
    if (!s->reliability->cwnd_allows_send()) return err(StreamSendError::Congested);
  }
  // Comes after the size and window checks, so their errors leave credit and sequence untouched.
  auto reserved = reserve_send(session.streams_handle(), stream, static_cast<uint32_t>(cost));
  if (!reserved.ok()) {
    return err(reserved.error() == ReserveError::CreditExhausted ? StreamSendError::CreditExhausted
                                                                   : StreamSendError::NoStream);
  }
  const uint64_t seq = reserved->first_seq;
  // The reliable bit follows the stream, whatever the caller asked.
  RetainedHeader header = fields;
  // The caller's bit is cleared before the stream's is set: kReliable passed for an unreliable
  // stream is dropped, while the other flags survive.
  header.flags = static_cast<uint8_t>((fields.flags & ~packet_flags::kReliable) |
                                      (reliable ? packet_flags::kReliable : 0));
  // The retained header stays without the open marker: each send asks
  // whether this sequence carries it.
  RetainedHeader sent = header;
  if (reliable) {
    std::lock_guard lock(s->lock);
    if (s->reliability->reopen_marker() == seq) sent.flags |= packet_flags::kOpenMarker;
  }
  SharedBytes packet;
  {
    PooledBuilder builder = PooledBuilder::checkout(session.pool());
    packet = seal_stream_packet(*builder, route, stream, seq, events, sent);
  }
  if (reliable) {
    std::vector<SharedBytes> kept;
    if (shared) {
      // Sealing was the last read of the spans, so the caller's vector can be emptied here; its
      // buffers move over uncopied.
      kept = std::move(*shared);
    } else {
      kept.reserve(events.size());
      // A span owns nothing and the retained packet may outlive the caller's buffers, hence the
      // copy.
      for (ByteSpan e : events) kept.push_back(SharedBytes::copy_of(e));
    }
    auto retained = make_retained_packet(std::move(kept), seq, std::move(header));
    {
      std::lock_guard lock(s->lock);
      // Recorded before the datagram leaves, so even the quickest acknowledgement finds the packet
      // retained.
      s->reliability->on_send(std::move(retained), clock.now());
    }
    // Must follow on_send: the acknowledgement task goes back to sleep if it looks and finds
    // nothing unacknowledged.
    session.streams().wake_upkeep();
  }
  // Handed to the socket or lost like a datagram: either way the packet is
  // in flight and its credit spent.
  reserved->guard.disarm();
  return std::make_pair(seq, std::move(packet));
}

// Takes its arguments by value because its callers return this coroutine without awaiting it, and
// their own locals are gone when it runs.
asio::awaitable<Result<uint64_t, StreamSendError>> send_prepared(
    StreamPacketSend send, Result<std::pair<uint64_t, SharedBytes>, StreamSendError> prepared) {
  if (!prepared.ok()) co_return err(prepared.error());
  const SharedBytes& packet = prepared->second;
  const PeerAddr& to = send.route.address;
  std::optional<SendResult> sent = send.transport.send_now(packet.span(), to);
  if (!sent) sent = co_await send.transport.send_to_peer(packet.span(), to);
  if (sent->ok()) send.session->touch_send();
  co_return prepared->first;
}

}  // namespace

asio::awaitable<Result<uint64_t, StreamSendError>> send_stream_packet(
    StreamPacketSend send, std::span<const ByteSpan> events) {
  // Runs before the awaitable is returned, so the spans need only last for this call. It reads
  // send, which is therefore moved only afterwards.
  auto prepared = prepare(send.route, *send.session, send.stream, events, nullptr,
                          RetainedHeader{}, *send.clock);
  return send_prepared(std::move(send), std::move(prepared));
}

asio::awaitable<Result<uint64_t, StreamSendError>> send_stream_packet(
    StreamPacketSend send, std::vector<SharedBytes> events, const RetainedHeader& fields) {
  std::vector<ByteSpan> spans(events.begin(), events.end());
  auto prepared =
      prepare(send.route, *send.session, send.stream, spans, &events, fields, *send.clock);
  return send_prepared(std::move(send), std::move(prepared));
}

namespace {

Result<std::pair<uint64_t, SharedBytes>, StreamSendError> prepare_one(const StreamPacketSend& send,
                                                                     const std::vector<ByteSpan>& events) {
  return prepare(send.route, *send.session, send.stream, events, nullptr, RetainedHeader{}, *send.clock);
}

Result<std::pair<uint64_t, SharedBytes>, StreamSendError> prepare_one(const StreamPacketSend& send,
                                                                     const std::vector<SharedBytes>& events) {
  // prepare may empty the vector it is given, and the caller's packets are const, so it gets its
  // own vector of handles.
  std::vector<SharedBytes> kept = events;  // the caller's buffers, shared
  const std::vector<ByteSpan> spans(events.begin(), events.end());
  return prepare(send.route, *send.session, send.stream, spans, &kept, RetainedHeader{}, *send.clock);
}

// Nothing here runs until the await, which is why packets must still be alive then.
template <class Event>
asio::awaitable<Result<size_t, StreamSendError>> send_packets(StreamPacketSend send,
                                                              std::span<const std::vector<Event>> packets) {
  std::vector<SharedBytes> sealed;
  sealed.reserve(packets.size());
  for (const std::vector<Event>& events : packets) {
    auto prepared = prepare_one(send, events);
    if (!prepared.ok()) {
      // Packets already sealed have spent credit and sequences, so they still go out. If the third
      // of five fails, two are sent and 2 is returned, without the error; if the first fails, its
      // error is returned.
      if (sealed.empty()) co_return err(prepared.error());
      break;
    }
    sealed.push_back(std::move(prepared->second));
  }
  // As for one packet: what the socket refuses is lost like a datagram, and
  // the reliable stream brings it again.
  const std::vector<ByteSpan> spans(sealed.begin(), sealed.end());
  auto sending = send.transport.send_datagrams(spans, send.route.address);
  const BatchSendResult sent = co_await std::move(sending);
  if (sent.sent > 0) send.session->touch_send();
  // Counts sealed packets, not accepted ones: with four sealed and three taken by the socket the
  // result is 4. An empty list gives 0.
  co_return sealed.size();
}

}  // namespace

asio::awaitable<Result<size_t, StreamSendError>> send_stream_packets(
    StreamPacketSend send, std::span<const std::vector<ByteSpan>> packets) {
  return send_packets(std::move(send), packets);
}

asio::awaitable<Result<size_t, StreamSendError>> send_stream_packets(
    StreamPacketSend send, std::span<const std::vector<SharedBytes>> packets) {
  return send_packets(std::move(send), packets);
}

}  // namespace zev
