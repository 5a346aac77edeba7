/*
 * Converts packet headers to and from their fixed little-endian layout and walks the
 * length-prefixed events of a payload. parse_packet checks the header and returns it with a view
 * of the remaining bytes. associated_data and packet_nonce derive the AEAD inputs, which sender
 * and receiver must compute alike.
 */
#include "wire/packet.h"

#include <cstring>

#include "platform/le_codec.h"

namespace zev {

// The fields fill bytes 0 to 67 without gaps; decode must use the same offsets.
void PacketHeader::encode(uint8_t out[kPacketHeaderSize]) const {
  le::store16(out + 0, magic);
  out[2] = version;
  out[3] = flags;
  out[4] = reserved4;
  out[5] = reserved5;
  out[6] = reserved6;
  out[7] = multi_packet_flags;
  le::store16(out + 8, subprotocol_id);
  le::store16(out + 10, channel_hash);
  le::store32(out + 12, session_fold);
  le::store64(out + 16, nonce_counter);
  le::store64(out + 24, session_id);
  le::store64(out + 32, stream_id);
  le::store64(out + 40, stream_seq);
  le::store64(out + 48, origin_hash);
  le::store32(out + 56, reserved56);
  le::store16(out + 60, message_id);
  le::store16(out + 62, message_offset);
  le::store16(out + 64, payload_len);
  le::store16(out + 66, event_count);
}

PacketHeader PacketHeader::decode(const uint8_t in[kPacketHeaderSize]) {
  PacketHeader h;
  h.magic = le::load16(in + 0);
  h.version = in[2];
  h.flags = in[3];
  h.reserved4 = in[4];
  h.reserved5 = in[5];
  h.reserved6 = in[6];
  h.multi_packet_flags = in[7];
  h.subprotocol_id = le::load16(in + 8);
  h.channel_hash = le::load16(in + 10);
  h.session_fold = le::load32(in + 12);
  h.nonce_counter = le::load64(in + 16);
  h.session_id = le::load64(in + 24);
  h.stream_id = le::load64(in + 32);
  h.stream_seq = le::load64(in + 40);
  h.origin_hash = le::load64(in + 48);
  h.reserved56 = le::load32(in + 56);
  h.message_id = le::load16(in + 60);
  h.message_offset = le::load16(in + 62);
  h.payload_len = le::load16(in + 64);
  h.event_count = le::load16(in + 66);
  return h;
}

std::optional<PacketHeader> PacketHeader::parse(ByteSpan datagram) {
  if (datagram.size() < kPacketHeaderSize) return std::nullopt;
  const uint8_t* p = datagram.data();
  // The size check above makes these fixed-offset reads valid; magic and version come before the
  // limits, which only have meaning in this layout.
  if (le::load16(p) != kPacketMagic || p[2] != kPacketVersion) return std::nullopt;
  if (le::load16(p + 64) > kMaxPayload || le::load16(p + 66) > kMaxEventsPerPacket) {
    return std::nullopt;
  }
  return decode(p);
}

std::optional<ParsedPacket> parse_packet(ByteSpan datagram) {
  auto h = PacketHeader::parse(datagram);
  if (!h) return std::nullopt;
  // The body is a view into the datagram, so the datagram's buffer must outlive the result.
  return ParsedPacket{*h, datagram.subspan(kPacketHeaderSize)};
}

ByteArray<kAssociatedDataSize> associated_data(const uint8_t header[kPacketHeaderSize]) {
  ByteArray<kAssociatedDataSize> ad;
  // Leaves out bytes 12 to 23, session_fold and nonce_counter, and zeroes byte 6, reserved6.
  // Changes to those do not alter the associated data; with a 68-byte header it is 12 + 44 = 56
  // bytes.
  std::memcpy(ad.data(), header, 12);
  ad[6] = 0;
  std::memcpy(ad.data() + 12, header + 24, kPacketHeaderSize - 24);
  return ad;
}

ByteArray<kAssociatedDataSize> associated_data(const PacketHeader& header) {
  uint8_t raw[kPacketHeaderSize];
  header.encode(raw);
  return associated_data(raw);
}

ByteArray<kNonceSize> packet_nonce(uint32_t prefix, uint64_t counter) {
  ByteArray<kNonceSize> n;
  // Prefix in bytes 0 to 3, counter in 4 to 11; under one key, a prefix and counter pair must not
  // repeat.
  le::store32(n.data(), prefix);
  le::store64(n.data() + 4, counter);
  return n;
}

std::optional<ByteSpan> EventReader::next() {
  if (left_ == 0 || rest_.size() < kEventPrefixSize) return std::nullopt;
  uint32_t len = le::load32(rest_.data());
  // Subtracts instead of adding to len, which could wrap where size_t is 32 bits. With 9 bytes
  // left and a length of 5, 9 - 4 = 5 just fits.
  if (len > rest_.size() - kEventPrefixSize) {
    // Ends the walk for good, since the start of the next event is unknown.
    left_ = 0;
    return std::nullopt;
  }
  ByteSpan ev = rest_.subspan(kEventPrefixSize, len);
  rest_ = rest_.subspan(kEventPrefixSize + len);
  --left_;
  return ev;
}

// Returns fewer than event_count views when the payload runs out or a length is too large; the
// views point into payload.
std::vector<ByteSpan> split_events(ByteSpan payload, uint16_t event_count) {
  std::vector<ByteSpan> out;
  EventReader r(payload, event_count);
  while (auto ev = r.next()) out.push_back(*ev);
  return out;
}

size_t encoded_events_size(std::span<const ByteSpan> events) {
  size_t n = 0;
  // Events of 3 and 5 bytes need 7 + 9 = 16; an empty event still costs its prefix.
  for (const auto& e : events) n += kEventPrefixSize + e.size();
  return n;
}

}  // namespace zev
