#include "core/sensing/reresolution_throttle.h"

#include <gtest/gtest.h>

#include <string>

namespace zev {
namespace reresolution_throttle_test {
namespace {

using namespace std::chrono_literals;
using Kind = ReresolutionDecision::Kind;

const Instant kT0 = Instant{} + std::chrono::hours(1);

TEST(ReresolutionThrottle, OneRunAWindowAndOneDeferredRunForTheChangesInside) {
  ReresolutionThrottle t;
  // Three changes 10 ms apart: one run now, one deferred to the window's
  // end, and the third finds it pending.
  EXPECT_EQ(t.request("rtt", kT0).kind, Kind::RunNow);
  const ReresolutionDecision later = t.request("rtt", kT0 + 10ms);
  ASSERT_EQ(later.kind, Kind::RunLater);
  EXPECT_EQ(later.delay, 90ms);
  EXPECT_EQ(later.key, ReresolutionThrottle::key_of("rtt"));
  EXPECT_EQ(t.request("rtt", kT0 + 20ms).kind, Kind::Nothing);
  // Another capability has a window of its own.
  EXPECT_EQ(t.request("load", kT0 + 20ms).kind, Kind::RunNow);

  ASSERT_TRUE(t.take_deferred(later.key, later.generation, kT0 + 100ms));
  EXPECT_FALSE(t.take_deferred(later.key, later.generation, kT0 + 101ms));  // once only
  // The deferred run counts as the last one: 50 ms on is inside its window,
  // 150 ms on is not.
  EXPECT_EQ(t.request("rtt", kT0 + 150ms).kind, Kind::RunLater);
  EXPECT_EQ(t.request("load", kT0 + 170ms).kind, Kind::RunNow);
}

TEST(ReresolutionThrottle, ADeferredRunOvertakenByALaterScheduleDoesNothing) {
  ReresolutionThrottle t;
  (void)t.request("rtt", kT0);
  const ReresolutionDecision first = t.request("rtt", kT0 + 10ms);
  ASSERT_EQ(first.kind, Kind::RunLater);
  // Its task is late: a request after the window runs at once, and the next
  // change schedules a new deferred run.
  EXPECT_EQ(t.request("rtt", kT0 + 130ms).kind, Kind::RunNow);
  const ReresolutionDecision second = t.request("rtt", kT0 + 140ms);
  ASSERT_EQ(second.kind, Kind::RunLater);
  EXPECT_GT(second.generation, first.generation);
  EXPECT_FALSE(t.take_deferred(first.key, first.generation, kT0 + 150ms));
  EXPECT_TRUE(t.take_deferred(second.key, second.generation, kT0 + 230ms));
  EXPECT_FALSE(t.take_deferred(ReresolutionThrottle::key_of("never"), 1, kT0 + 230ms));
}

TEST(ReresolutionThrottle, AClockReadingBeforeTheLastRunCountsAsNoTimeAtAll) {
  ReresolutionThrottle t;
  (void)t.request("rtt", kT0);
  const ReresolutionDecision d = t.request("rtt", kT0 - 5ms);
  ASSERT_EQ(d.kind, Kind::RunLater);
  EXPECT_EQ(d.delay, ReresolutionThrottle::kWindow);
}

TEST(ReresolutionThrottle, AboveItsBoundTheSettledEntriesGo) {
  ReresolutionThrottle t;
  const size_t n = ReresolutionThrottle::kSweepAbove;
  for (size_t i = 0; i + 1 < n; ++i) ASSERT_EQ(t.request("cap-" + std::to_string(i), kT0).kind, Kind::RunNow);
  // One pending entry, and one the clock cannot age.
  const ReresolutionDecision pending = t.request("cap-0", kT0 + 50ms);
  ASSERT_EQ(pending.kind, Kind::RunLater);
  (void)t.request("future", kT0 + 1h);
  EXPECT_EQ(t.size(), n);
  // The next new name crosses the bound: every settled entry 100 ms old goes.
  EXPECT_EQ(t.request("new", kT0 + 100ms).kind, Kind::RunNow);
  EXPECT_EQ(t.size(), 3u);
  EXPECT_TRUE(t.take_deferred(pending.key, pending.generation, kT0 + 150ms));  // kept
  EXPECT_EQ(t.request("cap-1", kT0 + 101ms).kind, Kind::RunNow);  // swept: a new entry again
  EXPECT_EQ(t.size(), 4u);
}

}  // namespace
}  // namespace reresolution_throttle_test
}  // namespace zev
