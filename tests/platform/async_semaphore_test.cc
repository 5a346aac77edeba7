/*
 * Tests a counting semaphore whose permits are objects: dropping one gives its count back,
 * forgetting it does not. The queue tests spawn coroutines on a runtime and poll waiters() after
 * each spawn, so the arrival order is fixed before a permit is freed. They then check who gets in:
 * waiters go in order, a large request is not overtaken by a smaller one, and an aborted waiter no
 * longer blocks those behind it.
 */
#include "platform/async_semaphore.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "platform/runtime.h"
#include "support/runtime_support.h"

namespace zev {
namespace {

using testing::eventually;
using testing::make_runtime;

TEST(AsyncSemaphore, PermitsReturnWhenDroppedUnlessForgotten) {
  AsyncSemaphore sem(3);
  {
    auto two = sem.try_acquire(2);
    ASSERT_TRUE(two);
    EXPECT_EQ(two->count(), 2u);
    EXPECT_EQ(sem.available(), 1u);
    EXPECT_FALSE(sem.try_acquire(2));
  }
  EXPECT_EQ(sem.available(), 3u);
  // A forgotten permit is gone for good: available stays at 2 until release(1) adds a fresh one.
  sem.try_acquire(1)->forget();
  EXPECT_EQ(sem.available(), 2u);
  sem.release(1);
  EXPECT_EQ(sem.available(), 3u);
}

TEST(AsyncSemaphore, WaitersAreServedInArrivalOrder) {
  auto rt = make_runtime(4);
  AsyncSemaphore sem(1);
  auto held = sem.try_acquire(1);
  std::mutex mu;
  std::vector<int> order;
  std::vector<JoinHandle<void>> waiters;
  for (int i = 0; i < 5; ++i) {
    waiters.push_back(spawn(*rt, [&, i]() -> asio::awaitable<void> {
      auto permit = co_await sem.acquire();
      std::lock_guard lock(mu);
      order.push_back(i);
    }));
    // Without this wait the tasks could reach acquire() in any order, and the expected order would
    // mean nothing.
    ASSERT_TRUE(eventually([&] { return sem.waiters() == static_cast<size_t>(i + 1); }));
  }
  held.reset();
  for (auto& w : waiters) ASSERT_TRUE(w.blocking_join().ok());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(sem.available(), 1u);
}

TEST(AsyncSemaphore, ALargeRequestAtTheFrontHoldsBackSmallerOnes) {
  auto rt = make_runtime(2);
  AsyncSemaphore sem(1);
  auto big = spawn(*rt, sem.acquire(2));
  ASSERT_TRUE(eventually([&] { return sem.waiters() == 1; }));
  EXPECT_FALSE(sem.try_acquire(1));  // a permit is free, but the big waiter is first
  auto small = spawn(*rt, sem.acquire(1));
  ASSERT_TRUE(eventually([&] { return sem.waiters() == 2; }));
  // One free permit plus this one makes the two that the big waiter needs, which leaves none for
  // the small one until the big permit is dropped.
  sem.release(1);
  auto permit = big.blocking_join();
  ASSERT_TRUE(permit.ok());
  EXPECT_EQ(permit->count(), 2u);
  EXPECT_FALSE(small.is_finished());
  { auto drop = std::move(*permit); }
  EXPECT_EQ(small.blocking_join()->count(), 1u);
}

TEST(AsyncSemaphore, CancellingTheFrontWaiterLetsTheNextOneIn) {
  auto rt = make_runtime(2);
  AsyncSemaphore sem(1);
  auto big = spawn(*rt, sem.acquire(3));
  ASSERT_TRUE(eventually([&] { return sem.waiters() == 1; }));
  auto small = spawn(*rt, sem.acquire(1));
  ASSERT_TRUE(eventually([&] { return sem.waiters() == 2; }));
  big.abort();
  EXPECT_TRUE(big.blocking_join().error().is_cancelled());
  auto r = small.blocking_join();
  ASSERT_TRUE(r.ok());
  // The small waiter's permit is still alive inside r, so the single permit counts as taken.
  EXPECT_EQ(sem.available(), 0u);
}

}  // namespace
}  // namespace zev
