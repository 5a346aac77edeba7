/*
 * Computes the default shard count on first use.
 */
#include "platform/sharded_map.h"

#include <algorithm>
#include <thread>

namespace zev {

static_assert(sizeof(size_t) == 8, "shard selection takes the high bits of a 64-bit hash");

size_t default_shard_count() {
  static const size_t kCount = [] {
    size_t threads = std::thread::hardware_concurrency();
    // The library may report 0 for unknown.
    if (threads == 0) threads = 1;
    // For example, 6 threads give 24, then 32.
    return std::bit_ceil(std::max<size_t>(2, threads * 4));
  }();
  return kCount;
}

}  // namespace zev
