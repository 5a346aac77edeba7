/*
 * Checks saturating_add against a table of sums at and around UINT64_MAX.
 */
#include "platform/saturating.h"

#include <gtest/gtest.h>

namespace zev {
namespace {

TEST(Saturating, AddStopsAtTheLargestValue) {
  constexpr uint64_t kMax = UINT64_MAX;
  struct Case {
    uint64_t a, b, want;
  };
  // The last row reaches the maximum without clamping: kMax is odd, so kMax / 2 twice plus 1
  // equals kMax.
  const Case cases[] = {
      {0, 0, 0},           {1, 2, 3},         {kMax - 1, 1, kMax},
      {kMax - 1, 2, kMax}, {kMax, 1, kMax},   {1, kMax, kMax},
      {kMax, kMax, kMax},  {kMax / 2, kMax / 2 + 1, kMax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.a << " + " << c.b);
    EXPECT_EQ(saturating_add(c.a, c.b), c.want);
  }
}

}  // namespace
}  // namespace zev
