#include "platform/held_wakeups.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/notify.h"
#include "platform/runtime.h"
#include "support/runtime_support.h"

namespace zev {
namespace held_wakeups_test {
namespace {

using testing::eventually;
using testing::make_runtime;

const Duration kFar = std::chrono::hours(1);

// A waiter that records where and how its handed-over wait ended.
struct Waiter {
  std::atomic<bool> done{false};
  std::atomic<bool> notified{false};
  std::atomic<std::thread::id> thread{};
};

JoinHandle<void> spawn_waiter(Runtime& rt, Notify& n, Waiter& w) {
  return spawn(rt, [&n, &w]() -> asio::awaitable<void> {
    Clock& clock = SystemClock::instance();
    auto waiting = n.wait_handed_over(n.epoch(), clock, saturating_add(clock.now(), kFar));
    const bool notified = co_await std::move(waiting);
    w.thread = std::this_thread::get_id();
    w.notified = notified;
    w.done = true;
  });
}

// What a worker saw while it woke two waiters inside a scope, as a receive
// loop does while it routes a batch.
struct Seen {
  std::thread::id waker;
  size_t held = 0;
  bool first_done_before_run = true;
  bool first_done_after_run = false;
};

// The first held waiter goes on on the waking worker, within run(), not
// posted to go on after it; the second is posted and ends too; nothing
// resumes while the scope holds them.
TEST(HeldWakeups, TheFirstWaiterGoesOnOnTheWakingWorker) {
  // One worker, so nothing hangs on the scheduler: a waiter counted on the
  // list has suspended before the next task runs (the waker included), and
  // only run() can resume the first one before the waker yields.
  auto rt = make_runtime(1);
  Notify n;
  Waiter first, second;
  auto a = spawn_waiter(*rt, n, first);
  ASSERT_TRUE(eventually([&] { return n.waiters() == 1; }));
  auto b = spawn_waiter(*rt, n, second);
  ASSERT_TRUE(eventually([&] { return n.waiters() == 2; }));

  auto seen = rt->block_on([&]() -> asio::awaitable<Seen> {
    Seen s;
    s.waker = std::this_thread::get_id();
    HeldWakeups held;
    {
      const HeldWakeups::Scope keep(held);
      n.notify_waiters();
    }
    s.held = held.size();
    s.first_done_before_run = first.done.load();
    held.run();
    s.first_done_after_run = first.done.load();
    co_return s;
  });
  ASSERT_TRUE(seen.ok());
  EXPECT_EQ(seen->held, 2u);
  EXPECT_FALSE(seen->first_done_before_run);
  EXPECT_TRUE(seen->first_done_after_run);
  EXPECT_EQ(first.thread.load(), seen->waker);
  EXPECT_TRUE(a.blocking_join().ok());
  EXPECT_TRUE(b.blocking_join().ok());
  EXPECT_TRUE(first.notified);
  EXPECT_TRUE(second.notified);
}

// Without a scope the wake-up is posted as any other; a list dropped before
// it ran posts what it held; a scope ends with its block, so a later
// notification on the thread is not held.
TEST(HeldWakeups, WakeUpsNotRunAreStillDelivered) {
  auto rt = make_runtime(2);
  struct Case {
    const char* name;
    bool scoped;
    bool dropped;
  };
  const Case cases[] = {{"no scope", false, false}, {"list dropped unrun", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Notify n;
    Waiter w;
    auto h = spawn_waiter(*rt, n, w);
    ASSERT_TRUE(eventually([&] { return n.waiters() == 1; }));
    auto held_count = rt->block_on([&]() -> asio::awaitable<size_t> {
      if (!c.scoped) {
        n.notify_waiters();
        co_return 0;
      }
      HeldWakeups held;
      {
        const HeldWakeups::Scope keep(held);
        n.notify_waiters();
      }
      EXPECT_EQ(HeldWakeups::current(), nullptr);
      co_return held.size();
    });
    ASSERT_TRUE(held_count.ok());
    EXPECT_EQ(*held_count, c.scoped ? 1u : 0u);
    EXPECT_TRUE(h.blocking_join().ok());
    EXPECT_TRUE(w.notified);
  }
}

}  // namespace
}  // namespace held_wakeups_test
}  // namespace zev
