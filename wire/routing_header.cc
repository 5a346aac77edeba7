/*
 * Converts the routing header between its struct and its wire bytes, and updates it for each hop.
 * A sender starts with originate and encodes the result in front of the packet; a receiver reads
 * it back and can call forward before encoding it again. Reading does not judge ttl, so an expired
 * header still parses.
 */
#include "wire/routing_header.h"

#include <cstring>

#include "platform/le_codec.h"
#include "platform/log.h"
#include "platform/log_rate.h"

namespace zev {

RouteFlags RouteFlags::from_u8(uint8_t b) {
  if (b > 0x0F) {
    ZEV_LOG_COUNTED(LogLevel::Warn, "zez_wire::routing",
                 "route flags: high-nibble bits set on inbound wire byte and silently stripped "
                 "\u2014 peer may be running a newer schema. Widen RouteFlags::from_u8's mask in "
                 "lock-step before any production peer relies on a high-nibble bit.",
                 log_field("wire_byte", b), log_field("high_nibble", b & 0xF0));
  }
  // For example, 0x1A is logged with high nibble 0x10 and kept as 0x0A.
  return RouteFlags{static_cast<uint8_t>(b & 0x0F)};
}

RoutingHeader RoutingHeader::originate(uint64_t own_node_id, uint64_t destination, uint8_t ttl) {
  RoutingHeader h;
  h.destination = destination;
  // Keeps the low half: 0x1122334455667788 becomes 0x55667788, so different node ids can share a
  // source id.
  h.source_id = static_cast<uint32_t>(own_node_id);
  h.ttl = ttl;
  return h;
}

// The array size in the parameter is not enforced; out must have room for 18 bytes.
void RoutingHeader::encode(uint8_t out[kRoutingHeaderSize]) const {
  le::store16(out, kRoutingMagic);
  out[2] = ttl;
  out[3] = hop_count;
  out[4] = flags.bits;
  out[5] = reserved;
  le::store32(out + 6, source_id);
  le::store64(out + 10, destination);
}

ByteArray<kRoutingHeaderSize> RoutingHeader::encode() const {
  ByteArray<kRoutingHeaderSize> out;
  encode(out.data());
  return out;
}

std::optional<RoutingHeader> RoutingHeader::read(ByteSpan bytes) {
  if (bytes.size() < kRoutingHeaderSize || le::load16(bytes.data()) != kRoutingMagic) {
    return std::nullopt;
  }
  const uint8_t* p = bytes.data();
  RoutingHeader h;
  h.ttl = p[2];
  h.hop_count = p[3];
  h.flags = RouteFlags::from_u8(p[4]);
  h.reserved = p[5];
  h.source_id = le::load32(p + 6);
  h.destination = le::load64(p + 10);
  return h;
}

void RoutingHeader::forward() {
  // Gives the caller no sign, so ttl has to be tested separately.
  if (ttl == 0) return;
  // Drops even when hop_count is stuck at 255, so saturation does not prolong the packet's life.
  --ttl;
  if (hop_count < 255) {
    ++hop_count;
  } else {
    ZEV_LOG_COUNTED(LogLevel::Warn, "zez_wire::routing",
                 "RoutingHeader::forward: hop_count saturated at 255; indirect-route metrics on "
                 "this packet are inaccurate");
  }
}

bool is_routed_datagram(ByteSpan datagram) {
  return datagram.size() >= kMinRoutedDatagram && le::load16(datagram.data()) == kRoutingMagic;
}

void write_routed_datagram(const RoutingHeader& header, ByteSpan packet, uint8_t* out) {
  header.encode(out);
  if (!packet.empty()) std::memcpy(out + kRoutingHeaderSize, packet.data(), packet.size());
}

}  // namespace zev
