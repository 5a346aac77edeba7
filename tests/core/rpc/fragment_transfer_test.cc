/*
 * Checks that a transfer gets the time left until its absolute wall-clock deadline, at most 30 s,
 * and that a deadline of 0 means none was set.
 */
#include "core/rpc/fragment_transfer.h"

#include <gtest/gtest.h>

namespace zev {
namespace {

TEST(TransferBudget, FollowsTheDeadlineUpToThirtySeconds) {
  constexpr uint64_t kWall = 1'000'000'000'000;
  ManualClock clock{Instant{}, WallTime(std::chrono::nanoseconds(kWall))};
  using std::chrono::seconds;
  EXPECT_EQ(transfer_budget(0, clock), seconds(30));
  EXPECT_EQ(transfer_budget(kWall + 600'000'000'000, clock), seconds(30));
  EXPECT_EQ(transfer_budget(kWall + 5'000'000'000, clock), seconds(5));
  EXPECT_EQ(transfer_budget(kWall, clock), Duration::zero());
  // A deadline already past must give zero; the unsigned difference would wrap to a huge value.
  EXPECT_EQ(transfer_budget(kWall - 1, clock), Duration::zero());
  EXPECT_EQ(transfer_budget(UINT64_MAX, clock), seconds(30));
}

}  // namespace
}  // namespace zev
