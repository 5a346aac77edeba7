#include "core/hulvo/queue_alarm.h"

#include <gtest/gtest.h>

#include "platform/runtime.h"
#include "support/runtime_support.h"

namespace zev {
namespace {

using std::chrono::milliseconds;

struct AlarmFixture {
  std::unique_ptr<Runtime> rt = testing::make_runtime(2);
  ManualClock clock;
  BoundedChannel<int> queue = bounded_channel<int>(2);
  std::shared_ptr<QueueAlarm<int>> alarm = std::make_shared<QueueAlarm<int>>(clock);
  JoinHandle<void> task;

  AlarmFixture() {
    auto run = [a = alarm, tx = queue.sender]() -> asio::awaitable<void> { co_await a->run(tx, 7); };
    task = spawn(*rt, std::move(run));
  }
  ~AlarmFixture() {
    alarm->stop();
    EXPECT_TRUE(task.blocking_join().ok());
  }
  Instant at(int ms) const { return start + milliseconds(ms); }
  // The sleeping task waits on the clock again.
  void sleeping() { ASSERT_TRUE(clock.wait_for_sleepers(1, std::chrono::seconds(30))); }
  size_t wakes() {
    size_t n = 0;
    while (queue.receiver.try_recv().ok()) ++n;
    return n;
  }
  bool woke() {
    return testing::eventually([&] { return queue.receiver.size() > 0; }) && wakes() == 1;
  }

  const Instant start = clock.now();
};

TEST(QueueAlarm, OneWakePerDeadlineReachedAndNoneBefore) {
  AlarmFixture f;
  f.alarm->set(f.at(20));
  f.sleeping();
  f.clock.advance(milliseconds(19));
  f.sleeping();
  EXPECT_EQ(f.wakes(), 0u);
  f.clock.advance(milliseconds(1));
  EXPECT_TRUE(f.woke());
  // Nothing more until the reader asks for another deadline.
  f.clock.advance(milliseconds(500));
  EXPECT_EQ(f.clock.sleepers(), 0u);
  EXPECT_EQ(f.wakes(), 0u);
  f.alarm->set(f.at(600));
  f.sleeping();
  f.clock.advance(milliseconds(100));
  EXPECT_TRUE(f.woke());
}

// The deadline moves both ways while the task sleeps: an earlier one wakes
// it sooner, a later one only makes it look early and sleep again.
TEST(QueueAlarm, TheWakeFollowsTheDeadlineLastSet) {
  AlarmFixture f;
  f.alarm->set(f.at(100));
  f.sleeping();
  f.alarm->set(f.at(10));
  f.clock.advance(milliseconds(10));
  EXPECT_TRUE(f.woke());

  f.alarm->set(f.at(30));
  f.sleeping();
  f.alarm->set(f.at(80));
  f.clock.advance(milliseconds(20));  // past the first deadline
  f.sleeping();
  EXPECT_EQ(f.wakes(), 0u);
  f.clock.advance(milliseconds(50));
  EXPECT_TRUE(f.woke());
}

// A reader that does not take its wakes is not flooded: a full queue drops
// them, and the alarm keeps serving later deadlines.
TEST(QueueAlarm, AFullQueueDropsTheWake) {
  AlarmFixture f;
  ASSERT_TRUE(f.queue.sender.try_send(1).ok());
  ASSERT_TRUE(f.queue.sender.try_send(2).ok());
  f.alarm->set(f.at(5));
  f.sleeping();
  f.clock.advance(milliseconds(5));
  ASSERT_TRUE(testing::eventually([&] { return f.clock.sleepers() == 0; }));
  EXPECT_EQ(f.wakes(), 2u);
  f.alarm->set(f.at(10));
  f.sleeping();
  f.clock.advance(milliseconds(5));
  EXPECT_TRUE(f.woke());
}

}  // namespace
}  // namespace zev
