#include "core/zori/inbound/auth_failure_window.h"

#include <gtest/gtest.h>

namespace zev {
namespace {

using std::chrono::seconds;

TEST(AuthFailureWindow, LocksOutAtTheThresholdWithinOneWindowUntilTheBlockEnds) {
  ManualClock clock;
  AuthFailureWindow w({3, seconds(60), seconds(300)}, clock);
  w.record_failure(7);
  w.record_failure(7);
  EXPECT_FALSE(w.locked_out(7));
  EXPECT_FALSE(w.locked_out(8));
  w.record_failure(7);
  EXPECT_TRUE(w.locked_out(7));
  EXPECT_FALSE(w.locked_out(8));  // per peer

  clock.advance(seconds(299));
  EXPECT_TRUE(w.locked_out(7));
  clock.advance(seconds(1));
  EXPECT_FALSE(w.locked_out(7));  // over: cleared with its count
  EXPECT_EQ(w.failures(7), 0);
  w.record_failure(7);
  EXPECT_FALSE(w.locked_out(7));
}

// Peers that failed and left must not stay in the table for good: the sweep
// drops an entry once neither its window nor its lockout is in force.
TEST(AuthFailureWindow, SweepForgetsSettledEntriesOnly) {
  ManualClock clock;
  AuthFailureWindow w({2, seconds(60), seconds(300)}, clock);
  w.record_failure(1);  // one failure: window open for 60 s
  w.record_failure(2);
  w.record_failure(2);  // locked out for 300 s
  EXPECT_EQ(w.forget_settled(clock.now()), 0u);
  clock.advance(seconds(60));
  EXPECT_EQ(w.forget_settled(clock.now()), 1u);  // 1's window closed
  EXPECT_TRUE(w.locked_out(2));
  clock.advance(seconds(240));
  EXPECT_EQ(w.forget_settled(clock.now()), 1u);  // 2's lockout ended
  EXPECT_FALSE(w.locked_out(2));
  EXPECT_EQ(w.failures(1), 0);
}

TEST(AuthFailureWindow, FailuresInAnOldWindowDoNotCount) {
  ManualClock clock;
  AuthFailureWindow w({3, seconds(60), seconds(300)}, clock);
  w.record_failure(1);
  w.record_failure(1);
  clock.advance(seconds(60));  // a whole window later a new one starts
  w.record_failure(1);
  EXPECT_EQ(w.failures(1), 1);
  EXPECT_FALSE(w.locked_out(1));
  clock.advance(seconds(59));
  w.record_failure(1);
  w.record_failure(1);
  EXPECT_TRUE(w.locked_out(1));
}

TEST(AuthFailureWindow, ThresholdFFFFSwitchesItOff) {
  ManualClock clock;
  AuthFailureWindow w({0xFFFF, seconds(60), seconds(300)}, clock);
  for (int i = 0; i < 70000; ++i) w.record_failure(1);
  EXPECT_EQ(w.failures(1), 0);
  EXPECT_FALSE(w.locked_out(1));
}

}  // namespace
}  // namespace zev
