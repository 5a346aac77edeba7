#include "core/org/floor_map.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace zev
