#include "core/nat/rate_budget.h"

#include <gtest/gtest.h>

namespace zev {
namespace {

using std::chrono::seconds;

TEST(RateBudget, FixedWindowPerKey) {
  RateBudget b;
  const Instant t0{};
  const Duration window = seconds(10);
  // Four per window: the fifth within 10 s is refused.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(b.try_take(1, t0 + seconds(i), window, 4)) << i;
  EXPECT_FALSE(b.try_take(1, t0 + seconds(9), window, 4));
  // Another key has its own window.
  EXPECT_TRUE(b.try_take(2, t0 + seconds(9), window, 4));
  // The first take after the window starts a new one with count 1.
  EXPECT_TRUE(b.try_take(1, t0 + seconds(10), window, 4));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(b.try_take(1, t0 + seconds(11), window, 4)) << i;
  EXPECT_FALSE(b.try_take(1, t0 + seconds(19), window, 4));
  EXPECT_TRUE(b.try_take(1, t0 + seconds(20), window, 4));
  // A clock that reads earlier than the window start counts as no time.
  EXPECT_TRUE(b.try_take(3, t0 + seconds(50), window, 1));
  EXPECT_FALSE(b.try_take(3, t0 + seconds(40), window, 1));
}

TEST(RateBudget, LimitZeroNeverRefuses) {
  RateBudget b;
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(b.try_take(1, Instant{}, seconds(10), 0));
  // Nothing was recorded: a limit of 1 afterwards starts fresh.
  EXPECT_TRUE(b.try_take(1, Instant{}, seconds(10), 1));
  EXPECT_FALSE(b.try_take(1, Instant{}, seconds(10), 1));
}

}  // namespace
}  // namespace zev
