#include "core/zori/former_hops.h"

#include <gtest/gtest.h>

namespace zev {
namespace former_hops_test {
namespace {

TEST(FormerHops, KeepsEachDestinationsMostRecentNeighbours) {
  FormerHops hops;
  EXPECT_FALSE(hops.was_via(9, 2));
  hops.remember(9, 2);
  EXPECT_TRUE(hops.was_via(9, 2));
  EXPECT_FALSE(hops.was_via(9, 3));
  EXPECT_FALSE(hops.was_via(8, 2));
  hops.remember(9, 3);
  EXPECT_TRUE(hops.was_via(9, 2));
  EXPECT_TRUE(hops.was_via(9, 3));
  // 2 again stays; a third neighbour pushes out the one heard of longest ago.
  hops.remember(9, 2);
  hops.remember(9, 4);
  EXPECT_TRUE(hops.was_via(9, 2));
  EXPECT_TRUE(hops.was_via(9, 4));
  EXPECT_FALSE(hops.was_via(9, 3));
}

// However many destinations come, the table keeps as many as it has ways,
// the most recently written ones: each bucket gives up its oldest. With
// sixteen times as many destinations as ways, every bucket fills.
TEST(FormerHops, ManyDestinationsPushOutTheOldestOnly) {
  FormerHops hops;
  constexpr size_t kWays = FormerHops::kBuckets * FormerHops::kWays;
  constexpr NodeId kMany = 16 * kWays;
  for (NodeId d = 1; d <= kMany; ++d) hops.remember(d, d + 1);
  size_t kept = 0;
  size_t oldest_kept = 0;
  for (NodeId d = 1; d <= kMany; ++d) {
    const bool k = hops.was_via(d, d + 1);
    kept += k;
    if (d <= FormerHops::kBuckets) oldest_kept += k;
  }
  EXPECT_EQ(kept, kWays);
  EXPECT_EQ(oldest_kept, 0u);
  EXPECT_TRUE(hops.was_via(kMany, kMany + 1));
  EXPECT_EQ(FormerHops::kBytes, kWays * 32);
}

}  // namespace
}  // namespace former_hops_test
}  // namespace zev
