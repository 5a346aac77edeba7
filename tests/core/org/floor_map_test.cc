#include "core/org/floor_map.h"

#include <gtest/gtest.h>

#include <random>

namespace zev {
namespace {

FloorKey key(uint8_t org0, uint8_t member0) {
  FloorKey k;
  k.org[0] = org0;
  k.member.bytes[0] = member0;
  return k;
}

TEST(FloorMap, OrdersByOrgThenMemberAsUnsignedBytes) {
  FloorMap m{{key(0x80, 0), 1}, {key(0x01, 0xff), 2}, {key(0x01, 0x02), 3}};
  std::vector<FloorKey> order;
  for (const auto& [k, f] : m) order.push_back(k);
  EXPECT_EQ(order, (std::vector<FloorKey>{key(0x01, 0x02), key(0x01, 0xff), key(0x80, 0)}));
}

TEST(FloorMap, RaiseTakesThePerPairMaximum) {
  FloorMap a{{key(1, 1), 5}, {key(1, 2), 2}};
  FloorMap b{{key(1, 1), 3}, {key(1, 2), 4}, {key(2, 1), 1}, {key(3, 3), 0}};
  EXPECT_EQ(raise_floors(a, b), 2u);
  EXPECT_EQ(a, (FloorMap{{key(1, 1), 5}, {key(1, 2), 4}, {key(2, 1), 1}}));
  EXPECT_EQ(floor_of(a, key(3, 3).org, key(3, 3).member), 0u);
}

// The per-pair maximum computed one look-up at a time, to check the sorted
// walk against whatever the two maps hold.
FloorMap reference_raise(FloorMap target, const FloorMap& other, size_t& raised) {
  raised = 0;
  for (const auto& [k, f] : other) {
    if (f == 0) continue;
    uint32_t& slot = target[k];
    if (slot < f) {
      slot = f;
      ++raised;
    }
  }
  return target;
}

TEST(FloorMap, RaiseAgreesWithOneLookUpPerPairWhateverTheSizes) {
  // Interleaved keys, equal keys either side higher, pairs only at either
  // end, zero floors, and sizes that take either path (few into many, many
  // into few, alike).
  struct Case {
    size_t target_size;
    size_t other_size;
    unsigned seed;
  } cases[] = {{0, 40, 1}, {40, 0, 2}, {200, 3, 3}, {3, 200, 4}, {120, 120, 5}, {64, 9, 6}, {9, 64, 7}};
  for (const auto& c : cases) {
    std::minstd_rand rng(c.seed);
    auto fill = [&rng](size_t n) {
      FloorMap m;
      while (m.size() < n) m[key(static_cast<uint8_t>(rng() % 4), static_cast<uint8_t>(rng()))] = rng() % 5;
      return m;
    };
    FloorMap target = fill(c.target_size);
    const FloorMap other = fill(c.other_size);
    size_t expected_raised = 0;
    const FloorMap expected = reference_raise(target, other, expected_raised);
    EXPECT_EQ(raise_floors(target, other), expected_raised) << c.seed;
    EXPECT_EQ(target, expected) << c.seed;
  }
}

}  // namespace
}  // namespace zev
