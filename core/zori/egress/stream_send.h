// Sending data on a session stream: credit, sequence, sealing, and for a
// reliable stream the retained copy its retransmissions are rebuilt from.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/zori/egress/peer_route.h"
#include "core/zori/egress/transport.h"
#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/result.h"
#include "wire/reliability.h"
#include "wire/session.h"

namespace zev {

enum class StreamSendError : uint8_t {
  NoStream,         // the stream is not open on the session
  CreditExhausted,  // the peer has not granted enough window yet
  Congested,        // the reliable stream's congestion window is full
  TooLarge,         // the events do not fit one packet
};

// Where a stream packet goes: the transport and the peer's route it leaves
// by, the session that seals it and the stream it belongs to, and the clock
// that stamps a reliable stream's retained copy.
struct StreamPacketSend {
  Transport transport;
  PeerRoute route;
  std::shared_ptr<WireSession> session;
  StreamId stream = 0;
  Clock* clock = nullptr;
};

// Sends `events` as one packet of the stream (subprotocol 0), marked
// reliable on a reliable stream. On success returns the packet's sequence.
// A datagram the socket refuses still counts as sent: a reliable stream's
// timer or the peer's NACK brings it again.
asio::awaitable<Result<uint64_t, StreamSendError>> send_stream_packet(
    StreamPacketSend send, std::span<const ByteSpan> events);
// The same with shared event buffers, which a reliable stream keeps for its
// retransmissions without copying them, and header fields of the caller's:
// the multi-packet fields of a message split over packets, channel and
// origin hashes, further flags (the reliable bit follows the stream).
// Retransmissions repeat them.
asio::awaitable<Result<uint64_t, StreamSendError>> send_stream_packet(
    StreamPacketSend send, std::vector<SharedBytes> events, const RetainedHeader& fields = {});
// Packets of the stream, each the events of one send_stream_packet, in order
// for as long as credit and the congestion window allow; the socket takes
// them in one batched send. Returns how many were sent, or the error of the
// first when none could be. `packets` must outlive the await.
asio::awaitable<Result<size_t, StreamSendError>> send_stream_packets(
    StreamPacketSend send, std::span<const std::vector<ByteSpan>> packets);
// The same with shared event buffers, which a reliable stream keeps for its
// retransmissions without copying them.
asio::awaitable<Result<size_t, StreamSendError>> send_stream_packets(
    StreamPacketSend send, std::span<const std::vector<SharedBytes>> packets);

}  // namespace zev
