#include "platform/abort_latch.h"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/notify.h"
#include "platform/runtime.h"
#include "support/runtime_support.h"

namespace zev {
namespace abort_latch_test {
namespace {

using testing::eventually;
using testing::make_runtime;

struct Flag {
  std::atomic<bool>& f;
  ~Flag() { f = true; }
};

// A latch armed first aborts its task when asked: the task unwinds from
// its wait.
TEST(AbortLatch, AnArmedTaskEndsAtTheAbort) {
  auto rt = make_runtime(2);
  Notify never;
  std::atomic<bool> unwound{false};
  AbortLatch latch;
  latch.arm(spawn(*rt, [&]() -> asio::awaitable<void> {
    Flag guard{unwound};
    co_await never.wait();
  }));
  ASSERT_TRUE(eventually([&] { return never.waiters() == 1; }));
  EXPECT_FALSE(unwound);
  latch.abort();
  EXPECT_TRUE(eventually([&] { return unwound.load(); }));
  EXPECT_EQ(never.waiters(), 0u);
}

// A latch aborted before its task is armed aborts the task as it is armed:
// on a runtime of one worker, the task has not run (or has unwound) by the
// time a task spawned after it has run.
TEST(AbortLatch, AnAbortBeforeTheTaskReachesItAsItIsArmed) {
  auto rt = make_runtime(1);
  Notify never;
  std::atomic<bool> ran{false};
  std::atomic<bool> unwound{false};
  AbortLatch latch;
  latch.abort();
  latch.arm(spawn(*rt, [&]() -> asio::awaitable<void> {
    ran = true;
    Flag guard{unwound};
    co_await never.wait();
  }));
  auto after = [&]() -> asio::awaitable<void> { co_return; };
  ASSERT_TRUE(rt->block_on(after()).ok());
  EXPECT_TRUE(eventually([&] { return never.waiters() == 0 && (!ran || unwound); }));
  EXPECT_FALSE(ran.load() && !unwound.load());
}

}  // namespace
}  // namespace abort_latch_test
}  // namespace zev
