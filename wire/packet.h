// The datagram format of a live session: a 68-byte little-endian header,
// length-prefixed events sealed with ChaCha20-Poly1305, and a 16-byte tag.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/bytes.h"

namespace zev {

using SessionId = uint64_t;
using StreamId = uint64_t;
using SubprotocolId = uint16_t;

inline constexpr size_t kPacketHeaderSize = 68;
inline constexpr size_t kPacketTagSize = 16;
inline constexpr uint16_t kPacketMagic = 0x5259;
inline constexpr uint8_t kPacketVersion = 1;
inline constexpr size_t kMaxPayload = 8108;
inline constexpr size_t kMaxEventsPerPacket = 2027;
inline constexpr size_t kMaxPacket = kPacketHeaderSize + kMaxPayload + kPacketTagSize;  // 8192
inline constexpr size_t kEventPrefixSize = 4;
inline constexpr size_t kHeartbeatPacketSize = kPacketHeaderSize + kPacketTagSize;  // 84
inline constexpr size_t kAssociatedDataSize = 56;
inline constexpr size_t kNonceSize = 12;
// Largest chunk of a multi-packet message: one event that fills the payload.
inline constexpr size_t kMaxChunk = kMaxPayload - kEventPrefixSize;  // 8104

inline constexpr StreamId kNoStream = UINT64_MAX;

// Header byte 3.
namespace packet_flags {
inline constexpr uint8_t kReliable = 0x01;
inline constexpr uint8_t kHandshake = 0x10;
inline constexpr uint8_t kHeartbeat = 0x20;
inline constexpr uint8_t kOpenMarker = 0x40;
}  // namespace packet_flags

// Header byte 7.
namespace multi_packet_flags {
inline constexpr uint8_t kPart = 0x01;
inline constexpr uint8_t kLast = 0x02;
}  // namespace multi_packet_flags

// High 32 bits of the session id XOR its low 32 bits; the nonce prefix.
constexpr uint32_t session_fold(SessionId id) {
  return static_cast<uint32_t>(id >> 32) ^ static_cast<uint32_t>(id);
}

// The 68-byte header, integers little-endian:
//   offset  size  field
//   0       2     magic 0x5259
//   2       1     version 1
//   3       1     flags (PacketFlags)
//   4       1     reserved
//   5       1     reserved
//   6       1     reserved, left out of the associated data
//   7       1     multi-packet flags (MultiPacketFlags)
//   8       2     subprotocol id
//   10      2     channel hash
//   12      4     session fold
//   16      8     nonce counter
//   24      8     session id
//   32      8     stream id
//   40      8     stream sequence
//   48      8     origin hash
//   56      4     reserved
//   60      2     message id
//   62      2     message offset
//   64      2     payload length
//   66      2     event count
// The sealed payload follows: each event as a u32 length and its bytes, then
// the 16-byte tag.
struct PacketHeader {
  uint16_t magic = kPacketMagic;
  uint8_t version = kPacketVersion;
  uint8_t flags = 0;
  uint8_t reserved4 = 0;
  uint8_t reserved5 = 0;
  uint8_t reserved6 = 0;  // not authenticated: may change in transit
  uint8_t multi_packet_flags = 0;
  uint16_t subprotocol_id = 0;
  uint16_t channel_hash = 0;
  uint32_t session_fold = 0;
  uint64_t nonce_counter = 0;
  uint64_t session_id = 0;
  uint64_t stream_id = 0;
  uint64_t stream_seq = 0;
  uint64_t origin_hash = 0;
  uint32_t reserved56 = 0;
  uint16_t message_id = 0;
  uint16_t message_offset = 0;
  uint16_t payload_len = 0;
  uint16_t event_count = 0;

  void encode(uint8_t out[kPacketHeaderSize]) const;
  static PacketHeader decode(const uint8_t in[kPacketHeaderSize]);

  // The receive-side check before any cryptography: at least 68 bytes, the
  // magic, version 1, payload length <= 8108 and event count <= 2027. Flags
  // and reserved bytes are taken as they are.
  static std::optional<PacketHeader> parse(ByteSpan datagram);

  bool operator==(const PacketHeader&) const = default;
};

struct ParsedPacket {
  PacketHeader header;
  ByteSpan payload;  // every byte after the header, tag included; shares the datagram
};
std::optional<ParsedPacket> parse_packet(ByteSpan datagram);

// The 56 authenticated header bytes: bytes 0-11 and 24-67, with byte 6 zeroed.
ByteArray<kAssociatedDataSize> associated_data(const uint8_t header[kPacketHeaderSize]);
ByteArray<kAssociatedDataSize> associated_data(const PacketHeader& header);

// Nonce: offset 0, the u32 prefix; offset 4, the u64 counter; both
// little-endian.
ByteArray<kNonceSize> packet_nonce(uint32_t prefix, uint64_t counter);

// Walks the events of an opened payload: stops after `event_count` events,
// when fewer than 4 bytes remain, or at a length prefix that overruns the
// payload (that event and everything after it are ignored). Events are views
// into the payload.
class EventReader {
 public:
  EventReader(ByteSpan payload, uint16_t event_count) : rest_(payload), left_(event_count) {}
  std::optional<ByteSpan> next();

 private:
  ByteSpan rest_;
  uint32_t left_;
};
std::vector<ByteSpan> split_events(ByteSpan payload, uint16_t event_count);

// Bytes of payload that the events take once encoded (4-byte prefix each).
size_t encoded_events_size(std::span<const ByteSpan> events);

}  // namespace zev
