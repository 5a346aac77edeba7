/*
 * Counts takes per key and opens a fresh window once the old one has elapsed.
 */
#include "core/nat/rate_budget.h"

namespace zev {

bool RateBudget::try_take(NodeId key, Instant now, Duration window, uint32_t limit) {
  if (limit == 0) return true;
  return map_.write_shard(map_.shard_index(key), [&](auto& shard) {
    auto [it, inserted] = shard.try_emplace(key, Entry{0, now});
    Entry& e = it->second;
    // An instant before the window's start counts as zero elapsed. With limit 2 and a 10 s window,
    // takes at 0 s and 3 s pass, 5 s fails, 10 s passes.
    const Duration elapsed = now > e.window_start ? now - e.window_start : Duration::zero();
    if (elapsed < window) {
      if (e.count >= limit) return false;
      ++e.count;
      return true;
    }
    e.count = 1;
    e.window_start = now;
    return true;
  });
}

}  // namespace zev
