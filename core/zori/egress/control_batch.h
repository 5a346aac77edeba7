// Packing control frames into as few packets as fit: frames of one
// subprotocol share a packet while their length-prefixed sum stays within
// the builder's 8108-byte payload.
#pragma once

#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "platform/bytes.h"

namespace zev {

// Index ranges [first, last) of `events`, one per packet, in order. A packet
// closes before an event that would push its running size (4 + length per
// event) above 8108 bytes; an event too large for any packet travels alone.
std::vector<std::pair<size_t, size_t>> split_control_packets(std::span<const ByteSpan> events);

}  // namespace zev
