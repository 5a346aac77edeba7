/*
 * Turns events into sealed session datagrams and Noise messages into unsealed handshake packets.
 * The sealing paths check limits, lay out an optional routing header, the packet header space and
 * the length-prefixed events, then encode the header and encrypt the payload in place. Every seal
 * takes one value from the transmit counter, which other builders of the session may share, so a
 * nonce is not repeated under the same key. The limits are checked before a counter value or
 * buffer space is taken.
 */
#include "wire/packet_builder.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/chacha20poly1305.h"
#include "platform/le_codec.h"
#include "platform/panic.h"
#include "wire/crypto_error.h"

namespace zev {
namespace {

// Chooses the message text by the caller's name; the routed variant also passes
// "build_subprotocol" and so shares its text. snprintf cuts a message that would overrun the
// buffer.
[[noreturn]] void too_many_events(const char* who, size_t n) {
  char buf[256];
  if (std::strcmp(who, "build") == 0) {
    std::snprintf(buf, sizeof buf,
                  "PacketBuilder::build called with %zu events; MAX_EVENTS_PER_PACKET is %zu. "
                  "The batching layer must split before calling build().",
                  n, kMaxEventsPerPacket);
  } else {
    std::snprintf(buf, sizeof buf,
                  "PacketBuilder::build_subprotocol called with %zu events; "
                  "MAX_EVENTS_PER_PACKET is %zu",
                  n, kMaxEventsPerPacket);
  }
  fatal(buf);
}

}  // namespace

namespace {
// Room for the largest packet with a routing header in front.
constexpr size_t kSlabSize = kRoutingHeaderSize + kMaxPacket;
}  // namespace

// Leaves aead_ and counter_ null. The sealing paths test aead_ first, so they stop before the null
// counter could be dereferenced.
PacketBuilder::PacketBuilder() : out_(kSlabSize) {}

// Session id 0 folds to 0, which gives the zero nonce prefix. The counter belongs to this builder
// until counter() is used to share it.
PacketBuilder::PacketBuilder(const SecretBytes<32>& tx_key)
    : PacketBuilder(tx_key, std::make_shared<std::atomic<uint64_t>>(0), 0) {}

// The prefix is the two halves of the session id XORed: id 0x0000000100000002 gives 1 ^ 2 = 3.
PacketBuilder::PacketBuilder(const SecretBytes<32>& tx_key, NonceCounter counter,
                             SessionId session_id)
    : aead_(std::make_unique<ChaCha20Poly1305>(tx_key.span())),
      counter_(std::move(counter)),
      out_(kSlabSize),
      session_id_(session_id),
      prefix_(session_fold(session_id)) {
  out_.reserve();  // a sealing builder never allocates on its first send
}

// Defined here because the header only forward-declares ChaCha20Poly1305, and unique_ptr needs the
// complete type to destroy it. The same holds for the two moves below.
PacketBuilder::~PacketBuilder() = default;
PacketBuilder::PacketBuilder(PacketBuilder&&) noexcept = default;
PacketBuilder& PacketBuilder::operator=(PacketBuilder&&) noexcept = default;

// Key, counter and session id must change together: the prefix and counter form the nonce for that
// key. The output buffer is kept, and a builder made without a key can seal afterwards.
void PacketBuilder::rebind(const SecretBytes<32>& tx_key, NonceCounter counter,
                           SessionId session_id) {
  aead_ = std::make_unique<ChaCha20Poly1305>(tx_key.span());
  counter_ = std::move(counter);
  session_id_ = session_id;
  prefix_ = session_fold(session_id);
  origin_hash_ = 0;
  message_id_ = 0;
  message_offset_ = 0;
  multi_packet_flags_ = 0;
}

SharedBytes PacketBuilder::build_subprotocol(StreamId stream_id, uint64_t stream_seq,
                                             std::span<const ByteSpan> events, uint8_t flags,
                                             SubprotocolId subprotocol_id) {
  return seal(nullptr, stream_id, stream_seq, events, flags, subprotocol_id, "build_subprotocol");
}

SharedBytes PacketBuilder::build_subprotocol_routed(const RoutingHeader& route,
                                                    StreamId stream_id, uint64_t stream_seq,
                                                    std::span<const ByteSpan> events,
                                                    uint8_t flags, SubprotocolId subprotocol_id) {
  return seal(&route, stream_id, stream_seq, events, flags, subprotocol_id, "build_subprotocol");
}

SharedBytes PacketBuilder::build(StreamId stream_id, uint64_t stream_seq,
                                 std::span<const ByteSpan> events, uint8_t flags) {
  return seal(nullptr, stream_id, stream_seq, events, flags, 0x0000, "build");
}

SharedBytes PacketBuilder::seal(const RoutingHeader* route, StreamId stream_id,
                                uint64_t stream_seq, std::span<const ByteSpan> events,
                                uint8_t flags, SubprotocolId subprotocol_id, const char* who) {
  // 2027 empty events take 2027 * 4 = 8108 bytes, exactly the payload limit, so this check matters
  // only for the count. It also keeps the count within the header's 16-bit field.
  if (events.size() > kMaxEventsPerPacket) too_many_events(who, events.size());
  if (!aead_) bug("PacketBuilder without a session key asked to seal a packet");
  // Events of 10 and 0 bytes add up to 14 + 4 = 18; an empty event still costs its prefix.
  size_t payload_len = 0;
  for (const auto& e : events) {
    if (e.size() > UINT32_MAX) {
      fatal("event length exceeds u32::MAX \xe2\x80\x94 cannot encode in 4-byte length prefix");
    }
    payload_len += kEventPrefixSize + e.size();
  }
  // A larger payload would be dropped by every receiver; callers split first.
  if (payload_len > kMaxPayload) {
    bug("PacketBuilder payload of " + std::to_string(payload_len) + " bytes exceeds " +
        std::to_string(kMaxPayload));
  }

  // With a route, that 18-byte payload needs 18 + 68 + 18 + 16 = 120 bytes.
  const size_t prefix = route ? kRoutingHeaderSize : 0;
  uint8_t* p = out_.begin_region(prefix + kPacketHeaderSize + payload_len + kPacketTagSize);
  // Moving p past the routing header keeps that header outside both the encryption and the tag,
  // which start from the packet header.
  if (route) {
    route->encode(p);
    p += prefix;
  }
  uint8_t* w = p + kPacketHeaderSize;
  for (const auto& e : events) {
    le::store32(w, static_cast<uint32_t>(e.size()));
    // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!e.empty()) std::memcpy(w + kEventPrefixSize, e.data(), e.size());
    w += kEventPrefixSize + e.size();
  }

  seal_at(p, stream_id, stream_seq, payload_len, events.size(), flags, subprotocol_id);
  return out_.split();
}

// Expects the plaintext already in place after the header space, with 16 free bytes behind it for
// the tag. Callers have checked the key and the limits, so the narrowing casts below lose nothing.
void PacketBuilder::seal_at(uint8_t* p, StreamId stream_id, uint64_t stream_seq,
                            size_t payload_len, size_t event_count, uint8_t flags,
                            SubprotocolId subprotocol_id) {
  PacketHeader h;
  h.flags = flags;
  // Reading and clearing in one step makes these fields one-shot: the following packet goes out
  // with zeros unless set_multi_packet is called again.
  h.multi_packet_flags = std::exchange(multi_packet_flags_, 0);
  h.message_id = std::exchange(message_id_, 0);
  h.message_offset = std::exchange(message_offset_, 0);
  h.subprotocol_id = subprotocol_id;
  h.channel_hash = channel_hash_;
  h.session_fold = prefix_;
  h.session_id = session_id_;
  h.stream_id = stream_id;
  h.stream_seq = stream_seq;
  h.origin_hash = origin_hash_;
  h.payload_len = static_cast<uint16_t>(payload_len);
  h.event_count = static_cast<uint16_t>(event_count);
  // fetch_add returns the old value, so a fresh counter numbers its first packet 0. The atomic
  // step gives concurrent builders different values; a repeated nonce under one key would break
  // the cipher's guarantees.
  h.nonce_counter = counter_->fetch_add(1, std::memory_order_seq_cst);
  h.encode(p);

  // Taken from the encoded bytes, so it must follow encode. It leaves out bytes 12 to 23, the
  // session fold and counter, but those same values form the nonce below.
  const auto aad = associated_data(p);
  const auto nonce = packet_nonce(prefix_, h.nonce_counter);
  // The platform cipher cannot fail on a valid key and in-range lengths.
  aead_->seal_in_place(
      nonce, aad, MutableByteSpan(p + kPacketHeaderSize, payload_len),
      std::span<uint8_t, kPacketTagSize>(p + kPacketHeaderSize + payload_len, kPacketTagSize));
}

// An event of 100 bytes takes 68 + 4 + 100 + 16 = 188 bytes, or 206 with a route.
size_t PacketBuilder::one_event_packet_size(bool routed, size_t event_len) {
  return (routed ? kRoutingHeaderSize : 0) + kPacketHeaderSize + kEventPrefixSize + event_len +
         kPacketTagSize;
}

// Takes no counter value, so nothing is consumed if a check here stops the call. The returned span
// covers the event bytes alone, between the prefix and the tag space.
MutableByteSpan PacketBuilder::begin_one_event(MutableByteSpan out, const RoutingHeader* route,
                                               size_t event_len) {
  if (!aead_) bug("PacketBuilder without a session key asked to seal a packet");
  // A larger payload would be dropped by every receiver; callers split first.
  if (event_len > kMaxPayload - kEventPrefixSize) {
    bug("PacketBuilder payload of " + std::to_string(kEventPrefixSize + event_len) +
        " bytes exceeds " + std::to_string(kMaxPayload));
  }
  // finish_one_event places the tag by event_len without checking again, so the size must match
  // exactly here.
  if (out.size() != one_event_packet_size(route != nullptr, event_len)) {
    bug("PacketBuilder given a packet buffer of the wrong size");
  }
  uint8_t* p = out.data();
  if (route) {
    route->encode(p);
    p += kRoutingHeaderSize;
  }
  le::store32(p + kPacketHeaderSize, static_cast<uint32_t>(event_len));
  return MutableByteSpan(p + kPacketHeaderSize + kEventPrefixSize, event_len);
}

// Must get the same buffer, route and event length as begin_one_event, after the event bytes are
// written, because sealing encrypts whatever is there.
void PacketBuilder::finish_one_event(MutableByteSpan out, const RoutingHeader* route,
                                     StreamId stream_id, uint64_t stream_seq, size_t event_len,
                                     uint8_t flags, SubprotocolId subprotocol_id) {
  uint8_t* p = out.data() + (route ? kRoutingHeaderSize : 0);
  seal_at(p, stream_id, stream_seq, kEventPrefixSize + event_len, 1, flags, subprotocol_id);
}

// Draws from the same counter as data packets. It bypasses seal_at, so a pending set_multi_packet
// stays for the next build, and the stream, origin and channel fields remain zero.
ByteArray<kHeartbeatPacketSize> PacketBuilder::build_heartbeat() {
  if (!aead_) bug("PacketBuilder without a session key asked to seal a heartbeat");
  ByteArray<kHeartbeatPacketSize> out{};
  PacketHeader h;
  h.flags = packet_flags::kHeartbeat;
  h.session_fold = prefix_;
  h.session_id = session_id_;
  h.nonce_counter = counter_->fetch_add(1, std::memory_order_seq_cst);
  h.encode(out.data());
  const auto aad = associated_data(out.data());
  const auto nonce = packet_nonce(prefix_, h.nonce_counter);
  aead_->seal_in_place(
      nonce, aad, MutableByteSpan(),
      std::span<uint8_t, kPacketTagSize>(out.data() + kPacketHeaderSize, kPacketTagSize));
  return out;
}

SharedBytes write_handshake_packet(PacketBuilder& builder, ByteSpan noise_message) {
  return write_handshake_packet(builder, nullptr, noise_message);
}

// Touches neither the key nor the counter, so a builder without a key can run it and no nonce is
// spent. Pending multi-packet fields are left alone.
SharedBytes write_handshake_packet(PacketBuilder& builder, const RoutingHeader* route,
                                   ByteSpan noise_message) {
  const size_t prefix = route ? kRoutingHeaderSize : 0;
  uint8_t* p = builder.out_.begin_region(prefix + kPacketHeaderSize + noise_message.size());
  if (route) {
    route->encode(p);
    p += prefix;
  }
  PacketHeader h;
  h.flags = packet_flags::kHandshake;
  h.payload_len = static_cast<uint16_t>(noise_message.size());
  h.encode(p);
  if (!noise_message.empty()) {
    std::memcpy(p + kPacketHeaderSize, noise_message.data(), noise_message.size());
  }
  return builder.out_.split();
}

}  // namespace zev
