#include "platform/idle_wake.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/runtime.h"
#include "support/runtime_support.h"

namespace zev {
namespace idle_wake_test {
namespace {

using testing::eventually;
using testing::make_runtime;

TEST(IdleWake, AWakeWhileAwakeNotifiesNothing) {
  IdleWake w;
  const uint64_t before = w.notify().epoch();
  w.wake();
  EXPECT_EQ(w.notify().epoch(), before);
  const uint64_t since = w.prepare_sleep();
  w.wake();
  w.wake();  // the first one woke it
  EXPECT_EQ(w.notify().epoch(), since + 1);
  EXPECT_FALSE(w.asleep());
}

// Work made on other threads while the task looks, waits or works is never
// left waiting: every item is taken, though the task sleeps between them.
TEST(IdleWake, WorkMadeAtAnyMomentEndsTheSleep) {
  auto rt = make_runtime(2);
  IdleWake w;
  std::atomic<uint64_t> made{0};
  std::atomic<uint64_t> taken{0};
  std::atomic<bool> stop{false};
  auto task = spawn(*rt, [&]() -> asio::awaitable<void> {
    while (!stop.load()) {
      const uint64_t since = w.prepare_sleep();
      if (taken.load() == made.load()) {
        co_await w.notify().wait_since(since);
        continue;
      }
      w.awake();
      taken.fetch_add(1);
    }
  });
  constexpr uint64_t kPerThread = 20000;
  std::vector<std::thread> makers;
  for (int t = 0; t < 3; ++t) {
    makers.emplace_back([&] {
      for (uint64_t i = 0; i < kPerThread; ++i) {
        made.fetch_add(1);
        w.wake();
        if (i % 64 == 0) std::this_thread::yield();
      }
    });
  }
  for (auto& m : makers) m.join();
  EXPECT_TRUE(eventually([&] { return taken.load() == 3 * kPerThread; }));
  stop.store(true);
  made.fetch_add(1);
  w.wake();
  EXPECT_TRUE(task.blocking_join().ok());
}

}  // namespace
}  // namespace idle_wake_test
}  // namespace zev
