#include "platform/async_mutex.h"

#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <vector>

#include "platform/runtime.h"
#include "support/runtime_support.h"

namespace zev {
namespace {

using testing::make_runtime;

// A plain counter updated across an await inside the lock: any overlap of
// two holders loses increments (and is a data race the thread sanitizer sees).
TEST(AsyncMutex, ExcludesUnderContentionAcrossAwaits) {
  auto rt = make_runtime(4);
  AsyncMutex mu;
  long counter = 0;
  std::atomic<int> inside{0};
  std::atomic<int> max_inside{0};
  constexpr int kTasks = 8, kRounds = 300;
  std::vector<JoinHandle<void>> tasks;
  for (int t = 0; t < kTasks; ++t) {
    tasks.push_back(spawn(*rt, [&]() -> asio::awaitable<void> {
      for (int i = 0; i < kRounds; ++i) {
        auto guard = co_await mu.lock();
        int now = ++inside;
        int seen = max_inside.load();
        while (now > seen && !max_inside.compare_exchange_weak(seen, now)) {
        }
        long v = counter;
        co_await asio::post(asio::use_awaitable);  // let others run meanwhile
        counter = v + 1;
        --inside;
      }
    }));
  }
  for (auto& t : tasks) ASSERT_TRUE(t.blocking_join().ok());
  EXPECT_EQ(counter, kTasks * kRounds);
  EXPECT_EQ(max_inside, 1);
  EXPECT_FALSE(mu.is_locked());
}

TEST(AsyncMutex, TryLockFailsWhileHeldAndGuardUnlocks) {
  AsyncMutex mu;
  auto g = mu.try_lock();
  ASSERT_TRUE(g);
  EXPECT_TRUE(g->owns_lock());
  EXPECT_FALSE(mu.try_lock());
  g->unlock();
  EXPECT_FALSE(g->owns_lock());
  EXPECT_TRUE(mu.try_lock());
}

}  // namespace
}  // namespace zev
