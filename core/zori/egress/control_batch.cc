/*
 * Greedy one-pass split of control events into consecutive index ranges, copying no event bytes.
 */
#include "core/zori/egress/control_batch.h"

#include "wire/packet.h"

namespace zev {

std::vector<std::pair<size_t, size_t>> split_control_packets(std::span<const ByteSpan> events) {
  std::vector<std::pair<size_t, size_t>> out;
  size_t first = 0;
  size_t running = 0;
  for (size_t i = 0; i < events.size(); ++i) {
    const size_t cost = kEventPrefixSize + events[i].size();
    // Without `i > first`, an oversized event at the front of a range would emit an empty range.
    if (i > first && running + cost > kMaxPayload) {
      out.emplace_back(first, i);
      first = i;
      running = 0;
    }
    running += cost;
  }
  if (first < events.size()) out.emplace_back(first, events.size());
  return out;
}

}  // namespace zev
