#include "platform/shutdown_signal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "platform/channel.h"
#include "platform/runtime.h"
#include "runtime_support.h"

namespace zev {
namespace {

using testing::eventually;
using testing::make_runtime;

TEST(ShutdownSignal, SetBeforeTheWaitCompletesItAtOnce) {
  auto rt = make_runtime(2);
  ShutdownSignal s;
  EXPECT_FALSE(s.is_set());
  s.set();
  EXPECT_TRUE(s.is_set());
  EXPECT_TRUE(rt->block_on(s.wait()).ok());
  EXPECT_EQ(s.waiters(), 0u);
}

// A task that checks the flag and then waits must stop however set() falls
// between its check and its wait.
TEST(ShutdownSignal, ASetRacingTheCheckIsNeverMissed) {
  auto rt = make_runtime(4);
  for (int round = 0; round < 300; ++round) {
    auto s = std::make_shared<ShutdownSignal>();
    std::atomic<int> passes{0};
    auto task = spawn(*rt, [s, &passes]() -> asio::awaitable<void> {
      while (!s->is_set()) {
        ++passes;
        co_await s->wait();
      }
    });
    std::thread setter([s] { s->set(); });
    setter.join();
    ASSERT_TRUE(eventually([&] { return task.is_finished(); })) << "round " << round;
    EXPECT_LE(passes, 1);
  }
}

TEST(ShutdownSignal, UntilYieldsTheEventOrStopsIt) {
  auto rt = make_runtime(2);
  ShutdownSignal s;
  auto [tx, rx] = bounded_channel<int>(4);

  ASSERT_TRUE(tx.try_send(7).ok());
  auto got = rt->block_on(s.until(rx.recv()));
  ASSERT_TRUE(got.ok());
  ASSERT_TRUE(got->ok());
  EXPECT_EQ(**got, std::optional<int>(7));

  // Shutdown while the event is pending: the event is cancelled, so a later
  // value is not swallowed by the abandoned receive.
  auto waiting = spawn(*rt, s.until(rx.recv()));
  ASSERT_TRUE(eventually([&] { return s.waiters() == 1; }));
  s.set();
  auto stopped = waiting.blocking_join();
  ASSERT_TRUE(stopped.ok());
  EXPECT_FALSE(stopped->ok());
  ASSERT_TRUE(tx.try_send(8).ok());
  EXPECT_EQ(*rx.try_recv(), 8);

  // Already set: the event never starts.
  std::atomic<bool> started{false};
  auto never = rt->block_on(s.until([&]() -> asio::awaitable<int> {
    started = true;
    co_return 1;
  }()));
  ASSERT_TRUE(never.ok());
  EXPECT_FALSE(never->ok());
  EXPECT_FALSE(started);
}

TEST(ShutdownSignal, LoopingTaskDrainsEventsUntilShutdown) {
  auto rt = make_runtime(2);
  ShutdownSignal s;
  auto [tx, rx] = bounded_channel<int>(16);
  auto loop = spawn(*rt, [&s, rx = rx]() mutable -> asio::awaitable<int> {
    int sum = 0;
    while (!s.is_set()) {
      auto ev = co_await s.until(rx.recv());
      if (!ev.ok() || !*ev) break;
      sum += **ev;
    }
    co_return sum;
  });
  for (int i = 1; i <= 10; ++i) ASSERT_TRUE(tx.try_send(i).ok());
  ASSERT_TRUE(eventually([&] { return rx.size() == 0 && s.waiters() == 1; }));
  s.set();
  auto r = loop.blocking_join();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 55);
}

}  // namespace
}  // namespace zev
