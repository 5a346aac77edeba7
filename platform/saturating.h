// Unsigned sums that stop at the largest value instead of wrapping, for
// deadlines and byte counts that a peer's numbers feed.
#pragma once

#include <cstdint>
#include <limits>

namespace zev {

inline uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

}  // namespace zev
