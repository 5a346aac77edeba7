/*
 * Checks a clock interface in two forms: a manual clock whose time moves when a test advances it,
 * and the system clock driven by the runtime's timer. Sleeps on the manual clock are coroutines,
 * so a test first waits until they are registered, then advances time and joins them.
 */
#include "platform/clock.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/runtime.h"
#include "support/runtime_support.h"

namespace zev {
namespace {

using namespace std::chrono_literals;
using testing::make_runtime;

TEST(Clock, SaturatingAddClampsInsteadOfOverflowing) {
  const Instant base = Instant{} + 10s;
  // A negative duration adds nothing, and Instant::max() - base is the largest step that still
  // fits exactly.
  struct Case {
    Duration d;
    Instant want;
  } cases[] = {
      {0s, base},
      {5s, base + 5s},
      {-5s, base},
      {Duration::max(), Instant::max()},
      {Instant::max() - base, Instant::max()},
  };
  for (const auto& c : cases) EXPECT_EQ(saturating_add(base, c.d), c.want);
}

TEST(ManualClock, SleepersWakeOnlyWhenTimeReachesTheirDeadline) {
  auto rt = make_runtime(2);
  ManualClock clock;
  const Instant start = clock.now();
  auto short_sleep = spawn(*rt, clock.sleep(5s));
  auto long_sleep = spawn(*rt, clock.sleep(10s));
  ASSERT_TRUE(clock.wait_for_sleepers(2, 10s));
  // The sleepers are due at 5 s and 10 s. That 7 s finds none, after 1 ms of waiting, shows that
  // the deadline must match exactly.
  EXPECT_TRUE(clock.wait_for_sleeper_until(start + 10s, 10s));
  EXPECT_FALSE(clock.wait_for_sleeper_until(start + 7s, 1ms));

  clock.advance(4s);
  EXPECT_EQ(clock.sleepers(), 2u);
  // 4 s + 1 s lands exactly on the first deadline, so reaching it is enough to wake.
  clock.advance(1s);
  EXPECT_TRUE(short_sleep.blocking_join().ok());
  EXPECT_EQ(clock.sleepers(), 1u);
  EXPECT_FALSE(long_sleep.is_finished());
  clock.advance(5s);
  EXPECT_TRUE(long_sleep.blocking_join().ok());
  EXPECT_EQ(clock.now() - start, 10s);

  // A deadline already reached does not wait at all.
  EXPECT_TRUE(rt->block_on(clock.sleep_until(start)).ok());
  EXPECT_TRUE(rt->block_on(clock.sleep(0s)).ok());
}

TEST(ManualClock, WallTimeMovesWithAdvanceAndCanJumpAlone) {
  ManualClock clock;
  const WallTime w0 = clock.wall_now();
  const Instant m0 = clock.now();
  clock.advance(3s);
  EXPECT_EQ(clock.wall_now() - w0, 3s);
  clock.set_wall(w0 - 1h);  // a wall clock step back
  EXPECT_EQ(clock.wall_now(), w0 - 1h);
  EXPECT_EQ(clock.now() - m0, 3s);
}

TEST(ManualClock, ACancelledSleeperIsRemoved) {
  auto rt = make_runtime(2);
  ManualClock clock;
  auto h = spawn(*rt, clock.sleep(1h));
  ASSERT_TRUE(clock.wait_for_sleepers(1, 10s));
  h.abort();
  EXPECT_TRUE(h.blocking_join().error().is_cancelled());
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(SystemClock, SleepsOnTheRuntimeTimer) {
  auto rt = make_runtime(2);
  auto& clock = SystemClock::instance();
  const Instant before = clock.now();
  EXPECT_TRUE(rt->block_on(clock.sleep(2ms)).ok());
  // Checks a lower bound alone, since a real timer may fire late.
  EXPECT_GE(clock.now() - before, 2ms);
}

}  // namespace
}  // namespace zev
