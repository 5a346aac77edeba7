// Which (subscriber node, channel) pairs the membership handlers authorized.
#pragma once

#include <cstdint>

#include "core/channels/channel_name.h"

namespace zev {

// The two bit positions of a pair in the guard's 32768-bit filter: from
// k = XXH3-64 of node id (u64 le), channel hash (u64 le), 0x01, the bits
// k & 0x7FFF and (k >> 15) & 0x7FFF.
struct GuardProbes {
  uint16_t first = 0;
  uint16_t second = 0;
  friend bool operator==(const GuardProbes&, const GuardProbes&) = default;
};

GuardProbes guard_probes(uint64_t node, ChannelHash hash);

}  // namespace zev
