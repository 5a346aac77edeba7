// Writes packets: sealed packets of a session, and unsealed handshake packets.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>

#include "platform/bytes.h"
#include "platform/secure_bytes.h"
#include "wire/packet.h"
#include "wire/routing_header.h"
#include "wire/shared_bytes.h"

namespace zev {

class ChaCha20Poly1305;

// The session's transmit counter, shared by every builder of the session.
using NonceCounter = std::shared_ptr<std::atomic<uint64_t>>;

class PacketBuilder {
 public:
  // A builder without a key: it writes handshake packets only. Handshake
  // packets are not sealed, so no placeholder key exists that could ever
  // seal traffic by mistake.
  PacketBuilder();
  // A sealing builder with a fresh counter at 0 and nonce prefix 0.
  explicit PacketBuilder(const SecretBytes<32>& tx_key);
  // A sealing builder of a session: the session's key and shared counter.
  PacketBuilder(const SecretBytes<32>& tx_key, NonceCounter counter, SessionId session_id);
  ~PacketBuilder();
  PacketBuilder(PacketBuilder&&) noexcept;
  PacketBuilder& operator=(PacketBuilder&&) noexcept;

  // Brings the builder to another session's state: key, counter, prefix,
  // session id; the per-build fields are cleared.
  void rebind(const SecretBytes<32>& tx_key, NonceCounter counter, SessionId session_id);

  // Seals one packet. Aborts on more than kMaxEventsPerPacket events or a
  // payload above 8108 bytes: the caller batches and splits.
  SharedBytes build_subprotocol(StreamId stream_id, uint64_t stream_seq,
                                std::span<const ByteSpan> events, uint8_t flags,
                                SubprotocolId subprotocol_id);
  // build_subprotocol for channel data (subprotocol 0x0000).
  SharedBytes build(StreamId stream_id, uint64_t stream_seq, std::span<const ByteSpan> events,
                    uint8_t flags);

  SharedBytes build_subprotocol(StreamId stream_id, uint64_t stream_seq,
                                std::initializer_list<ByteSpan> events, uint8_t flags,
                                SubprotocolId subprotocol_id) {
    return build_subprotocol(stream_id, stream_seq, std::span<const ByteSpan>(events), flags,
                             subprotocol_id);
  }

  // build_subprotocol with `route` written in front of the packet, in the
  // same buffer: the routed datagram, 18 bytes longer.
  SharedBytes build_subprotocol_routed(const RoutingHeader& route, StreamId stream_id,
                                       uint64_t stream_seq, std::span<const ByteSpan> events,
                                       uint8_t flags, SubprotocolId subprotocol_id);

  // The bytes of a sealed packet of one event of `event_len` bytes, with a
  // routing header in front when `routed`.
  static size_t one_event_packet_size(bool routed, size_t event_len);

  // Seals one packet of one event whose `event_len` bytes `fill` writes
  // straight into the packet (called with a MutableByteSpan), so the event
  // is never staged in a buffer of its own. `out` holds exactly
  // one_event_packet_size(route != nullptr, event_len) bytes; the limits
  // are those of build_subprotocol.
  template <class Fill>
  void seal_one_event_into(MutableByteSpan out, const RoutingHeader* route, StreamId stream_id,
                           uint64_t stream_seq, size_t event_len, Fill&& fill, uint8_t flags,
                           SubprotocolId subprotocol_id) {
    fill(begin_one_event(out, route, event_len));
    finish_one_event(out, route, stream_id, stream_seq, event_len, flags, subprotocol_id);
  }
  // seal_one_event_into the builder's own buffer, handed out as a slice.
  template <class Fill>
  SharedBytes build_one_event(const RoutingHeader* route, StreamId stream_id, uint64_t stream_seq,
                              size_t event_len, Fill&& fill, uint8_t flags,
                              SubprotocolId subprotocol_id) {
    const size_t n = one_event_packet_size(route != nullptr, event_len);
    const MutableByteSpan out(out_.begin_region(n), n);
    seal_one_event_into(out, route, stream_id, stream_seq, event_len, fill, flags, subprotocol_id);
    return out_.split();
  }

  // Header 0x20 and the tag over the empty payload: 84 bytes.
  ByteArray<kHeartbeatPacketSize> build_heartbeat();

  // Kept across builds until changed.
  void set_origin_hash(uint64_t v) { origin_hash_ = v; }
  void set_channel_hash(uint16_t v) { channel_hash_ = v; }
  uint64_t origin_hash() const { return origin_hash_; }
  uint16_t channel_hash() const { return channel_hash_; }
  // One-shot: the next build writes and clears them.
  void set_multi_packet(uint16_t message_id, uint16_t message_offset, uint8_t flags) {
    message_id_ = message_id;
    message_offset_ = message_offset;
    multi_packet_flags_ = flags;
  }

  SessionId session_id() const { return session_id_; }
  uint32_t nonce_prefix() const { return prefix_; }
  const NonceCounter& counter() const { return counter_; }
  bool can_seal() const { return aead_ != nullptr; }

 private:
  friend SharedBytes write_handshake_packet(PacketBuilder& builder, const RoutingHeader* route,
                                            ByteSpan noise_message);
  SharedBytes seal(const RoutingHeader* route, StreamId stream_id, uint64_t stream_seq,
                   std::span<const ByteSpan> events, uint8_t flags, SubprotocolId subprotocol_id,
                   const char* who);

  // The two halves of seal_one_event_into: the checks, the routing header
  // and the length prefix, returning where the event goes; then the packet
  // header, the cipher and the tag.
  MutableByteSpan begin_one_event(MutableByteSpan out, const RoutingHeader* route,
                                  size_t event_len);
  void finish_one_event(MutableByteSpan out, const RoutingHeader* route, StreamId stream_id,
                        uint64_t stream_seq, size_t event_len, uint8_t flags,
                        SubprotocolId subprotocol_id);
  // Writes the header at `p` and seals the payload after it in place.
  void seal_at(uint8_t* p, StreamId stream_id, uint64_t stream_seq, size_t payload_len,
               size_t event_count, uint8_t flags, SubprotocolId subprotocol_id);

  std::unique_ptr<ChaCha20Poly1305> aead_;
  NonceCounter counter_;
  SlabWriter out_;
  SessionId session_id_ = 0;
  uint64_t origin_hash_ = 0;
  uint32_t prefix_ = 0;
  uint16_t channel_hash_ = 0;
  uint16_t message_id_ = 0;
  uint16_t message_offset_ = 0;
  uint8_t multi_packet_flags_ = 0;
};

// A handshake packet: header all zero but magic, version, flags 0x10 and the
// payload length (the message length), then the Noise message; no tag.
SharedBytes write_handshake_packet(PacketBuilder& builder, ByteSpan noise_message);
// The same behind a routing header (`route` may be null): the routed datagram.
SharedBytes write_handshake_packet(PacketBuilder& builder, const RoutingHeader* route,
                                   ByteSpan noise_message);

}  // namespace zev
