/*
 * Runs the periodic sweep task on a manual clock and counts its sweeps. The task and the test take
 * turns: the test waits until the task sleeps, moves the clock, then waits for the next sleep
 * before it reads a count. Without those waits an advance could come before the timer exists, or a
 * count be read before the sweep.
 */
#include "core/zori/maintenance.h"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/clock.h"
#include "platform/runtime.h"
#include "platform/shutdown_signal.h"
#include "platform/task.h"
#include "zori_test_support.h"

namespace zev {
namespace {

using zori_test::make_runtime;

class CountingSweep final : public MaintenanceSweep {
 public:
  std::string_view name() const override { return "counting"; }
  void sweep(const SweepTime& now) override {
    // Stored before the atomic increment, so a test that has seen the new count may read this
    // plain field.
    last = now;
    calls.fetch_add(1);
  }
  std::atomic<int> calls{0};
  SweepTime last{};
};

// Starts one task with two sweeps and ends it on destruction.
struct Harness {
  std::unique_ptr<Runtime> rt = make_runtime();
  ManualClock clock;
  std::shared_ptr<ShutdownSignal> shutdown = std::make_shared<ShutdownSignal>();
  std::shared_ptr<CountingSweep> first = std::make_shared<CountingSweep>();
  std::shared_ptr<CountingSweep> second = std::make_shared<CountingSweep>();
  JoinHandle<void> task;

  explicit Harness(WideDuration interval) {
    task = spawn(*rt, maintenance_sweep_task(interval, shutdown, clock, {first, second}));
  }
  // The task runs on this object's clock, so it must be finished before the members go. Setting
  // the signal first wakes it from its sleep; the join alone would wait for good.
  ~Harness() {
    shutdown->set();
    (void)task.blocking_join();
  }
  // Moves the clock once the task sleeps on it.
  void advance(Duration d) {
    ASSERT_TRUE(clock.wait_for_sleepers(1, std::chrono::seconds(10)));
    clock.advance(d);
  }
  // After an advance that is due, the task sweeps and sleeps again.
  void settle() { ASSERT_TRUE(clock.wait_for_sleepers(1, std::chrono::seconds(10))); }
};

TEST(Maintenance, SweepsOnceEveryIntervalAfterTheFirst) {
  Harness h(WideDuration::from_secs(60));
  const Instant start = h.clock.now();
  // 59 s is one second short of the interval, so the next single second shows the exact tick.
  h.advance(std::chrono::seconds(59));
  h.settle();
  EXPECT_EQ(h.first->calls.load(), 0);  // nothing at start, nothing before the interval
  h.advance(std::chrono::seconds(1));
  h.settle();
  EXPECT_EQ(h.first->calls.load(), 1);
  EXPECT_EQ(h.second->calls.load(), 1);  // every sweep runs on each tick
  EXPECT_EQ(h.first->last.mono, start + std::chrono::seconds(60));
  EXPECT_EQ(h.first->last.wall, h.clock.wall_now());
  h.advance(std::chrono::seconds(60));
  h.settle();
  EXPECT_EQ(h.first->calls.load(), 2);
}

TEST(Maintenance, ZeroIntervalMeansOneSecond) {
  // Zero is raised to one second rather than sweeping without pause: 999 ms brings nothing, and
  // one more millisecond brings the sweep.
  Harness h(WideDuration::zero());
  for (int i = 1; i <= 3; ++i) {
    h.advance(std::chrono::milliseconds(999));
    h.settle();
    EXPECT_EQ(h.first->calls.load(), i - 1);
    h.advance(std::chrono::milliseconds(1));
    h.settle();
    EXPECT_EQ(h.first->calls.load(), i);
  }
}

TEST(Maintenance, LargestIntervalDisablesTheSweepsButStillEnds) {
  auto rt = make_runtime();
  ManualClock clock;
  auto shutdown = std::make_shared<ShutdownSignal>();
  auto sweep = std::make_shared<CountingSweep>();
  auto task = spawn(*rt, maintenance_sweep_task(WideDuration::max(), shutdown, clock, {sweep}));
  // No wait for a sleeper here, as none will come.
  clock.advance(std::chrono::hours(24 * 365));
  EXPECT_EQ(clock.sleepers(), 0u);  // it does not even keep a timer
  EXPECT_FALSE(task.is_finished());
  shutdown->set();
  EXPECT_TRUE(task.blocking_join().ok());
  EXPECT_EQ(sweep->calls.load(), 0);
}

TEST(Maintenance, ShutdownWhileWaitingEndsWithoutASweep) {
  auto rt = make_runtime();
  ManualClock clock;
  auto shutdown = std::make_shared<ShutdownSignal>();
  auto sweep = std::make_shared<CountingSweep>();
  auto task =
      spawn(*rt, maintenance_sweep_task(WideDuration::from_secs(1), shutdown, clock, {sweep}));
  // Waits for the sleep so that the signal interrupts a running wait, not the check before it.
  ASSERT_TRUE(clock.wait_for_sleepers(1, std::chrono::seconds(10)));
  shutdown->set();
  EXPECT_TRUE(task.blocking_join().ok());
  // The join is over, so passing the old deadline must wake nothing.
  clock.advance(std::chrono::seconds(5));
  EXPECT_EQ(sweep->calls.load(), 0);

  // A task started after shutdown ends at its first check.
  auto late = spawn(*rt, maintenance_sweep_task(WideDuration::from_secs(1), shutdown, clock, {sweep}));
  EXPECT_TRUE(late.blocking_join().ok());
  EXPECT_EQ(sweep->calls.load(), 0);
}

}  // namespace
}  // namespace zev
