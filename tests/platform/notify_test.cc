#include "platform/notify.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include "platform/runtime.h"
#include "support/runtime_support.h"

namespace zev {
namespace {

using testing::eventually;
using testing::make_runtime;

TEST(Notify, WakesEveryCurrentWaiterAndNoLaterOne) {
  auto rt = make_runtime(4);
  Notify n;
  std::atomic<int> woken{0};
  auto waiter = [&]() -> asio::awaitable<void> {
    co_await n.wait();
    ++woken;
  };
  std::vector<JoinHandle<void>> first;
  for (int i = 0; i < 3; ++i) first.push_back(spawn(*rt, waiter));
  ASSERT_TRUE(eventually([&] { return n.waiters() == 3; }));
  n.notify_waiters();
  for (auto& h : first) EXPECT_TRUE(h.blocking_join().ok());
  EXPECT_EQ(woken, 3);

  // The notification is not stored for a waiter that comes afterwards.
  auto late = spawn(*rt, waiter);
  ASSERT_TRUE(eventually([&] { return n.waiters() == 1; }));
  EXPECT_FALSE(late.is_finished());
  EXPECT_EQ(woken, 3);
  n.notify_waiters();
  EXPECT_TRUE(late.blocking_join().ok());
  EXPECT_EQ(woken, 4);
}

TEST(Notify, WaitSinceSeesANotificationThatCameBeforeTheWait) {
  auto rt = make_runtime(2);
  Notify n;
  const uint64_t seen = n.epoch();
  n.notify_waiters();  // between reading the condition and starting to wait
  EXPECT_TRUE(rt->block_on(n.wait_since(seen)).ok());

  auto pending = spawn(*rt, n.wait_since(n.epoch()));
  ASSERT_TRUE(eventually([&] { return n.waiters() == 1; }));
  EXPECT_FALSE(pending.is_finished());
  n.notify_waiters();
  EXPECT_TRUE(pending.blocking_join().ok());
}

TEST(Notify, CancelledWaiterLeavesTheList) {
  auto rt = make_runtime(2);
  Notify n;
  auto h = spawn(*rt, n.wait());
  ASSERT_TRUE(eventually([&] { return n.waiters() == 1; }));
  h.abort();
  auto r = h.blocking_join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is_cancelled());
  EXPECT_EQ(n.waiters(), 0u);
  n.notify_waiters();  // nothing left to resume
}

asio::awaitable<bool> bounded(Notify& n, bool handed_over, uint64_t epoch, Clock& clock, Instant deadline) {
  return handed_over ? n.wait_handed_over(epoch, clock, deadline) : n.wait_since_until(epoch, clock, deadline);
}

// The bounded wait, plain and handed over, on the runtime's own timers and
// on a manual clock: a notification before the deadline, the deadline first,
// a notification that came before the wait, and the waiting task's own
// cancellation.
TEST(Notify, BoundedWaitOnEitherClock) {
  auto rt = make_runtime(2);
  for (const bool handed_over : {false, true}) {
    for (const bool manual : {false, true}) {
      SCOPED_TRACE(manual ? "manual clock" : "system clock");
      SCOPED_TRACE(handed_over ? "handed over" : "plain");
      ManualClock manual_clock;
      Clock& clock = manual ? static_cast<Clock&>(manual_clock) : SystemClock::instance();
      const Duration far = std::chrono::hours(1);
      Notify n;

      auto notified = spawn(*rt, bounded(n, handed_over, n.epoch(), clock, saturating_add(clock.now(), far)));
      ASSERT_TRUE(eventually([&] { return n.waiters() == 1; }));
      n.notify_waiters();
      auto r = notified.blocking_join();
      ASSERT_TRUE(r.ok());
      EXPECT_TRUE(r.value());

      const uint64_t seen = n.epoch();
      n.notify_waiters();
      auto before = rt->block_on(bounded(n, handed_over, seen, clock, saturating_add(clock.now(), far)));
      ASSERT_TRUE(before.ok());
      EXPECT_TRUE(before.value());

      auto timed = spawn(*rt, bounded(n, handed_over, n.epoch(), clock,
                                         saturating_add(clock.now(), std::chrono::milliseconds(2))));
      if (manual) {
        ASSERT_TRUE(manual_clock.wait_for_sleepers(1, std::chrono::seconds(30)));
        manual_clock.advance(std::chrono::milliseconds(2));
      }
      auto t = timed.blocking_join();
      ASSERT_TRUE(t.ok());
      EXPECT_FALSE(t.value());
      EXPECT_EQ(n.waiters(), 0u);

      auto aborted = spawn(*rt, bounded(n, handed_over, n.epoch(), clock, saturating_add(clock.now(), far)));
      ASSERT_TRUE(eventually([&] { return n.waiters() == 1; }));
      aborted.abort();
      auto a = aborted.blocking_join();
      ASSERT_FALSE(a.ok());
      EXPECT_TRUE(a.error().is_cancelled());
      EXPECT_EQ(n.waiters(), 0u);
    }
  }
}

// A timed wait whose coroutine is dropped without being resumed, as a
// runtime that stops drops what is left on its timers, leaves the
// notifier's list: the notifier outlives it and ends cleanly.
TEST(Notify, ATimedWaitDroppedByItsRuntimeLeavesTheList) {
  auto n = std::make_unique<Notify>();
  auto rt = make_runtime(2);
  asio::co_spawn(rt->io_context(),
                 n->wait_since_until(n->epoch(), SystemClock::instance(),
                                     saturating_add(SystemClock::instance().now(), std::chrono::hours(1))),
                 asio::detached);
  ASSERT_TRUE(eventually([&] { return n->waiters() == 1; }));
  rt.reset();
  EXPECT_EQ(n->waiters(), 0u);
  n.reset();
}

}  // namespace
}  // namespace zev
