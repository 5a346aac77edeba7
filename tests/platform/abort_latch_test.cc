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

// A latch aborted before its task is armed aborts the task as it is armed,
// and one armed first aborts it when asked.
TEST(AbortLatch, ReachesTheTaskWhicheverComesFirst) {
  auto rt = make_runtime(2);
  for (const bool abort_first : {true, false}) {
    SCOPED_TRACE(abort_first ? "abort, then arm" : "arm, then abort");
    Notify never;
    std::atomic<bool> unwound{false};
    struct Flag {
      std::atomic<bool>& f;
      ~Flag() { f = true; }
    };
    AbortLatch latch;
    if (abort_first) latch.abort();
    latch.arm(spawn(*rt, [&]() -> asio::awaitable<void> {
      Flag guard{unwound};
      co_await never.wait();
    }));
    if (!abort_first) {
      ASSERT_TRUE(eventually([&] { return never.waiters() == 1; }));
      EXPECT_FALSE(unwound);
      latch.abort();
    }
    EXPECT_TRUE(eventually([&] { return unwound.load(); }));
    EXPECT_EQ(never.waiters(), 0u);
  }
}

}  // namespace
}  // namespace abort_latch_test
}  // namespace zev
