#include "platform/abandon_signal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "platform/clock.h"
#include "platform/runtime.h"
#include "support/runtime_support.h"

namespace zev {
namespace abandon_signal_test {
namespace {

using namespace std::chrono_literals;

// A blocking join on a thread of the signal's scope gives up once the signal
// is raised, whether it was raised before or during the wait, and the task
// is aborted; elsewhere the same join waits for the task's end.
TEST(AbandonSignal, AWaitInItsScopeGivesUpAndAbortsTheTask) {
  ManualClock clock;
  auto rt = testing::make_runtime(2);
  struct Case {
    const char* name;
    bool raised_before;
  } cases[] = {{"raised during the wait", false}, {"raised before the wait", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AbandonSignal signal;
    if (c.raised_before) signal.raise();
    std::atomic<bool> started{false};
    std::atomic<bool> unwound{false};
    std::optional<Result<void, JoinError>> got;
    std::thread waiter([&] {
      AbandonScope scope(signal);
      got = rt->block_on([&clock, &started, &unwound]() -> asio::awaitable<void> {
        struct Unwind {
          std::atomic<bool>* flag;
          ~Unwind() { *flag = true; }
        } unwind{&unwound};
        started = true;
        co_await clock.sleep(1h);  // the manual clock never moves
      });
    });
    if (!c.raised_before) {
      ASSERT_TRUE(testing::eventually([&] { return started.load(); }));
      signal.raise();
    }
    waiter.join();
    ASSERT_TRUE(got.has_value());
    ASSERT_FALSE(got->ok());
    EXPECT_TRUE(got->error().is_cancelled());
    // The abort reaches the task, which ends by itself.
    EXPECT_TRUE(testing::eventually([&] { return unwound.load() || !started.load(); }));
  }

  // Outside any scope, or after the scope ended, a wait is not given up.
  AbandonSignal raised;
  raised.raise();
  { AbandonScope scope(raised); }
  EXPECT_EQ(current_abandon_signal(), nullptr);
  auto r = rt->block_on([]() -> asio::awaitable<int> { co_return 7; });
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 7);
}

TEST(AbandonSignal, WakersRunOnceAndNotAfterUnsubscribe) {
  AbandonSignal s;
  int first = 0, second = 0, late = 0;
  s.subscribe([&] { ++first; });
  const uint64_t gone = s.subscribe([&] { ++second; });
  s.unsubscribe(gone);
  s.raise();
  s.raise();
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 0);
  EXPECT_EQ(s.subscribe([&] { ++late; }), 0u);  // already raised: runs at once
  EXPECT_EQ(late, 1);
}

}  // namespace
}  // namespace abandon_signal_test
}  // namespace zev
