/*
 * Checks the time rules for org documents: whether a moment lies in a window widened by clock
 * skew, and whether a window has an acceptable shape. Expected verdicts are "ok" or the numeric
 * error code from verdict_text.
 */
#include "core/org/org_validity.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "core/org/org_support.h"

namespace zev {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

TEST(OrgValidity, WindowWidenedBySkewWithoutWrapping) {
  // The start is inclusive and the end exclusive, both after widening. With skew 300 the window
  // 10000 to 20000 accepts 9700 and 20299, while 9699 gives 7 and 20300 gives 8.
  const uint64_t nb = 10'000, na = 20'000;
  struct Case {
    uint64_t now, not_before, not_after, skew;
    const char* want;
  } cases[] = {
      {nb - 300, nb, na, 300, "ok"},
      {nb - 301, nb, na, 300, "7"},
      {na + 299, nb, na, 300, "ok"},
      {na + 300, nb, na, 300, "8"},
      {na, nb, na, 0, "8"},
      {nb, nb, na, 0, "ok"},
      {0, 100, na, 300, "ok"},             // the lower bound stops at 0
      {kMax - 1, 5, kMax - 10, 300, "ok"},  // the upper bound saturates
      {kMax, 5, kMax - 10, 300, "8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.now << " in [" << c.not_before << ", " << c.not_after
                                    << ") skew " << c.skew);
    EXPECT_EQ(testing::verdict_text(check_org_window(c.now, c.not_before, c.not_after, c.skew)),
              c.want);
  }
}

TEST(OrgValidity, WindowShape) {
  // An empty or reversed window gives 5. The third argument caps the length: 5 to 15 is exactly 10
  // and passes, 5 to 16 is 11 and gives 4.
  EXPECT_EQ(testing::verdict_text(check_org_window_shape(5, 5, 10)), "5");
  EXPECT_EQ(testing::verdict_text(check_org_window_shape(6, 5, 10)), "5");
  EXPECT_EQ(testing::verdict_text(check_org_window_shape(5, 15, 10)), "ok");
  EXPECT_EQ(testing::verdict_text(check_org_window_shape(5, 16, 10)), "4");
  EXPECT_EQ(add_secs_saturating(kMax - 1, 5), kMax);
  EXPECT_EQ(sub_secs_saturating(3, 5), 0u);
}

}  // namespace
}  // namespace zev
