/*
 * Checks how requests for a wave are spaced by a minimum interval. The state takes the time as an
 * argument, so no test sleeps; delayed_fired must report each delayed wave, because later delays
 * are counted from it.
 */
#include "core/zori/egress/pingwave_burst.h"

#include <gtest/gtest.h>

#include <chrono>

namespace zev {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Action = PingwaveBurstState::Action;

TEST(PingwaveBurstState, CoalescesEarlyRequestsIntoOneDelayedWave) {
  PingwaveBurstState s;
  const Instant t0{seconds(100)};
  auto first = s.request(t0, seconds(1));
  EXPECT_EQ(first.action, Action::Immediate);
  auto second = s.request(t0 + milliseconds(10), seconds(1));
  EXPECT_EQ(second.action, Action::Delayed);
  // 10 ms of the 1000 ms interval have passed, so 990 remain.
  EXPECT_EQ(second.delay, milliseconds(990));
  EXPECT_EQ(s.request(t0 + milliseconds(500), seconds(1)).action, Action::Nothing);
  // The delayed wave fires; the next request waits a full interval from then.
  s.delayed_fired(t0 + milliseconds(1000));
  auto third = s.request(t0 + milliseconds(1001), seconds(1));
  EXPECT_EQ(third.action, Action::Delayed);
  EXPECT_EQ(third.delay, milliseconds(999));
  s.delayed_fired(t0 + milliseconds(2000));
  // Exactly 1000 ms after the last wave already counts as a full interval.
  EXPECT_EQ(s.request(t0 + milliseconds(3000), seconds(1)).action, Action::Immediate);
}

TEST(PingwaveBurstState, MaximumIntervalSwitchesWavesOff) {
  PingwaveBurstState s;
  EXPECT_EQ(s.request(Instant{seconds(1)}, Duration::max()).action, Action::Nothing);
  EXPECT_FALSE(s.last());
  // A last wave in the future counts as no time elapsed.
  EXPECT_EQ(s.request(Instant{seconds(10)}, seconds(1)).action, Action::Immediate);
  // The clock reads one second before the last wave; the delay stays at one interval and does not
  // grow to two.
  auto p = s.request(Instant{seconds(9)}, seconds(1));
  EXPECT_EQ(p.action, Action::Delayed);
  EXPECT_EQ(p.delay, seconds(1));
}

}  // namespace
}  // namespace zev
