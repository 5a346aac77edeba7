/*
 * Drives a Ticker on a hand-moved clock, so that periods of seconds pass without waiting. A
 * coroutine on the runtime's threads loops on tick() and counts, while the test thread advances
 * the clock and watches the count. After a tick the test waits for the count and then for the
 * coroutine to be asleep on the clock again before it moves time further. Setting the shutdown
 * signal makes tick() return false, which ends the loop.
 */
#include "platform/ticker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include "platform/runtime.h"
#include "support/runtime_support.h"

namespace zev {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::make_runtime;

// Counts ticks until the ticker reports shutdown; with `then`, the first
// tick restarts the ticker with that period.
asio::awaitable<int> count_ticks(Ticker& ticker, std::atomic<int>& ticks,
                                 std::optional<Duration> then = std::nullopt) {
  for (;;) {
    const bool ticked = co_await ticker.tick();
    if (!ticked) co_return ticks.load();
    // fetch_add gives the count before the increment, so only the first tick restarts the ticker.
    if (ticks.fetch_add(1) == 0 && then) ticker.restart(*then);
  }
}

TEST(Ticker, TicksEveryPeriodSkipsMissedTicksAndStopsAtShutdown) {
  auto rt = make_runtime(2);
  ManualClock clock;
  auto shutdown = std::make_shared<ShutdownSignal>();
  Ticker ticker(clock, 10s, shutdown);
  std::atomic<int> ticks{0};
  auto task = spawn(*rt, count_ticks(ticker, ticks));
  ASSERT_TRUE(clock.wait_for_sleepers(1, 10s));

  clock.advance(9s);
  ASSERT_TRUE(clock.wait_for_sleepers(1, 10s));
  EXPECT_EQ(ticks.load(), 0);
  clock.advance(1s);
  ASSERT_TRUE(eventually([&] { return ticks.load() == 1; }));
  ASSERT_TRUE(clock.wait_for_sleepers(1, 10s));

  // Three and a half periods pass at once: one tick, and the next a whole
  // period later rather than a burst of the missed ones.
  clock.advance(35s);
  ASSERT_TRUE(eventually([&] { return ticks.load() == 2; }));
  ASSERT_TRUE(clock.wait_for_sleepers(1, 10s));
  // The late tick came at 45s, so the next is due at 55s: nothing by 54s, where a fixed 10s grid
  // would have ticked at 50s.
  clock.advance(9s);
  ASSERT_TRUE(clock.wait_for_sleepers(1, 10s));
  EXPECT_EQ(ticks.load(), 2);
  clock.advance(1s);
  ASSERT_TRUE(eventually([&] { return ticks.load() == 3; }));
  ASSERT_TRUE(clock.wait_for_sleepers(1, 10s));

  shutdown->set();
  auto ended = task.blocking_join();
  ASSERT_TRUE(ended.ok());
  EXPECT_EQ(*ended, 3);
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(Ticker, ARestartTicksTheNewPeriodFromNow) {
  auto rt = make_runtime(2);
  ManualClock clock;
  auto shutdown = std::make_shared<ShutdownSignal>();
  Ticker ticker(clock, 10s, shutdown);
  std::atomic<int> ticks{0};
  auto task = spawn(*rt, count_ticks(ticker, ticks, 3s));
  ASSERT_TRUE(clock.wait_for_sleepers(1, 10s));

  clock.advance(10s);
  ASSERT_TRUE(eventually([&] { return ticks.load() == 1; }));
  // The count rises before restart() is called, so the new period is read only once the coroutine
  // is asleep again.
  ASSERT_TRUE(clock.wait_for_sleepers(1, 10s));
  EXPECT_EQ(ticker.period(), 3s);
  // The first tick came at 10s and restarted with 3s: ticks follow at 13s and 16s, with none yet
  // at 12s or 15s.
  for (int want = 2; want <= 3; ++want) {
    clock.advance(2s);
    ASSERT_TRUE(clock.wait_for_sleepers(1, 10s));
    EXPECT_EQ(ticks.load(), want - 1);
    clock.advance(1s);
    ASSERT_TRUE(eventually([&] { return ticks.load() == want; }));
    ASSERT_TRUE(clock.wait_for_sleepers(1, 10s));
  }
  shutdown->set();
  EXPECT_TRUE(task.blocking_join().ok());
}

TEST(Ticker, ShutdownBeforeTheFirstTickNeverSleeps) {
  auto rt = make_runtime(2);
  ManualClock clock;
  auto shutdown = std::make_shared<ShutdownSignal>();
  Ticker ticker(clock, 1s, shutdown);
  shutdown->set();
  auto ticked = rt->block_on(ticker.tick());
  ASSERT_TRUE(ticked.ok());
  EXPECT_FALSE(*ticked);
  EXPECT_EQ(clock.sleepers(), 0u);
}

}  // namespace
}  // namespace zev
