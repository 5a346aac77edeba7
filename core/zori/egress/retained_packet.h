// What a retransmission needs besides the events and sequence the stream's
// reliability keeps: the header flags and the multi-packet fields of the
// first transmission. Packets made here carry them; a packet retained by
// another sender is rebuilt as plain reliable data (its open marker taken
// from the stream).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "wire/packet.h"
#include "wire/reliability.h"
#include "wire/shared_bytes.h"

namespace zev {

struct RetainedHeader {
  uint8_t flags = PacketFlags::kReliable;
  uint16_t message_id = 0;
  uint16_t message_offset = 0;
  uint8_t multi_packet_flags = 0;
  uint16_t channel_hash = 0;
  uint64_t origin_hash = 0;
  bool operator==(const RetainedHeader&) const = default;
};

// A retained packet that remembers its header fields.
RetainedPacketRef make_retained_packet(std::vector<SharedBytes> events, uint64_t seq,
                                       RetainedHeader header);

// The header fields of a packet made by make_retained_packet; none for any
// other retained packet.
std::optional<RetainedHeader> retained_header(const RetainedPacketRef& packet);

}  // namespace zev
