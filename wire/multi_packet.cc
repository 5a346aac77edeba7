/*
 * Hands out message ids and cuts messages into chunks.
 */
#include "wire/multi_packet.h"

#include <algorithm>

namespace zev {

uint16_t MessageIdCounter::next() {
  uint32_t v = counter_.fetch_add(1, std::memory_order_relaxed) + 1;
  // After 65535 comes 65536, whose low bits are 0; the second step then takes 65537, id 1.
  if ((v & 0xFFFF) == 0) v = counter_.fetch_add(1, std::memory_order_relaxed) + 1;
  return static_cast<uint16_t>(v);
}

std::vector<MessageChunk> split_message(size_t total) {
  std::vector<MessageChunk> out;
  size_t off = 0;
  // Runs once even for total 0; 10000 bytes give chunks of 8104 and 1896.
  do {
    MessageChunk c;
    c.offset = off;
    c.length = std::min(kMaxChunk, total - off);
    c.wire_offset = static_cast<uint16_t>(off);
    c.flags = multi_packet_flags::kPart;
    out.push_back(c);
    off += c.length;
  } while (off < total);
  out.back().flags |= multi_packet_flags::kLast;
  return out;
}

}  // namespace zev
