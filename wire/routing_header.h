// The 18-byte header in front of a packet that may pass through other nodes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/bytes.h"
#include "wire/packet.h"

namespace zev {

inline constexpr size_t kRoutingHeaderSize = 18;
inline constexpr uint16_t kRoutingMagic = 0x5452;  // "RT"
// A routed datagram is a routing header followed by a whole packet.
inline constexpr size_t kMinRoutedDatagram = kRoutingHeaderSize + kPacketHeaderSize;  // 86

// Initial ttl of handshake messages and of every other routed send.
inline constexpr uint8_t kHandshakeTtl = 16;
inline constexpr uint8_t kDefaultTtl = 8;

// Route flags: only the low nibble exists; nothing here sets a bit, received
// bits are carried on unchanged.
struct RouteFlags {
  uint8_t bits = 0;

  // Keeps the low four bits; a set high nibble is stripped with a warning.
  static RouteFlags from_u8(uint8_t b);
  bool operator==(const RouteFlags&) const = default;
};

// The 18-byte header, integers little-endian:
//   offset  size  field
//   0       2     magic 0x5452
//   2       1     ttl
//   3       1     hop count
//   4       1     route flags
//   5       1     reserved
//   6       4     source id
//   10      8     destination node id
struct RoutingHeader {
  uint64_t destination = 0;
  uint32_t source_id = 0;  // low 32 bits of the sender's node id
  uint8_t ttl = 0;
  uint8_t hop_count = 0;
  RouteFlags flags;
  uint8_t reserved = 0;

  // The header a node writes for its own send to `destination`.
  static RoutingHeader originate(uint64_t own_node_id, uint64_t destination, uint8_t ttl);

  void encode(uint8_t out[kRoutingHeaderSize]) const;
  ByteArray<kRoutingHeaderSize> encode() const;
  // Reads the first 18 bytes: nullopt when shorter or the magic is wrong.
  // The flags go through RouteFlags::from_u8.
  static std::optional<RoutingHeader> read(ByteSpan bytes);

  // The per-hop update: ttl - 1, hop count + 1 (saturating at 255 with a
  // warning). A header with ttl 0 is left as it is.
  void forward();

  bool operator==(const RoutingHeader&) const = default;
};

// Starts with the routing magic and is long enough to carry a packet.
bool is_routed_datagram(ByteSpan datagram);

// Writes `header` then `packet` into `out`, which must hold 18 + packet bytes.
void write_routed_datagram(const RoutingHeader& header, ByteSpan packet, uint8_t* out);

}  // namespace zev
