#include "platform/shutdown_signal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "platform/channel.h"
#include "platform/runtime.h"
#include "support/runtime_support.h"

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
  std::atomic<bool> arrived{false};
  std::shared_ptr<ShutdownSignal> s;
  std::atomic<bool> quit{false};
  std::atomic<int> round_go{0}, round_done{0};
  // The setter fires as soon as the task announces that it is about to check.
  std::thread setter([&] {
    for (int round = 1;; ++round) {
      while (round_go.load() != round) {
        if (quit) return;
        std::this_thread::yield();
      }
      auto mine = s;
      while (!arrived.load()) std::this_thread::yield();
      mine->set();
      round_done = round;
    }
  });
  for (int round = 1; round <= 300; ++round) {
    s = std::make_shared<ShutdownSignal>();
    arrived = false;
    auto task = spawn(*rt, [s, &arrived]() -> asio::awaitable<void> {
      arrived = true;
      while (!s->is_set()) co_await s->wait();
    });
    round_go = round;
    ASSERT_TRUE(eventually([&] { return task.is_finished() && round_done == round; }))
        << "round " << round;
  }
  quit = true;
  setter.join();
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
  auto event = [](std::atomic<bool>& started) -> asio::awaitable<int> {
    started = true;
    co_return 1;
  };
  auto never = rt->block_on(s.until(event(started)));
  ASSERT_TRUE(never.ok());
  EXPECT_FALSE(never->ok());
  EXPECT_FALSE(started);
}

// Every way an until() ends: the losing side is cancelled, nothing is left
// waiting, and a value the event did not take stays for the next receive.
TEST(ShutdownSignal, UntilLeavesNothingBehindHoweverItEnds) {
  enum class Way { WorkFirst, StopFirst, BothAtOnce, CallerAborts };
  struct Case {
    const char* name;
    Way way;
  };
  const Case cases[] = {{"work first", Way::WorkFirst},
                        {"stop first", Way::StopFirst},
                        {"both at once", Way::BothAtOnce},
                        {"caller aborts", Way::CallerAborts}};
  auto rt = make_runtime(4);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int rounds = c.way == Way::BothAtOnce ? 300 : 20;
    for (int round = 0; round < rounds; ++round) {
      auto s = std::make_shared<ShutdownSignal>();
      auto [tx, rx] = bounded_channel<int>(4);
      auto task = spawn(*rt, [](std::shared_ptr<ShutdownSignal> s,
                                BoundedReceiver<int> rx) -> asio::awaitable<Result<std::optional<int>, ShutdownRequested>> {
        auto receiving = rx.recv();
        co_return co_await s->until(std::move(receiving));
      }(s, rx));
      ASSERT_TRUE(eventually([&] { return s->waiters() == 1; }));
      switch (c.way) {
        case Way::WorkFirst:
          ASSERT_TRUE(tx.try_send(round).ok());
          break;
        case Way::StopFirst:
          s->set();
          break;
        case Way::BothAtOnce: {
          std::thread sender([&tx, round] { (void)tx.try_send(round); });
          s->set();
          sender.join();
          break;
        }
        case Way::CallerAborts:
          task.abort();
          break;
      }
      auto joined = task.blocking_join();
      EXPECT_EQ(s->waiters(), 0u);
      if (c.way == Way::CallerAborts) {
        ASSERT_FALSE(joined.ok());
        EXPECT_TRUE(joined.error().is_cancelled());
        // The stopper was unlinked: a later stop wakes nobody and breaks nothing.
        s->set();
        ASSERT_TRUE(tx.try_send(round).ok());
        EXPECT_EQ(*rx.try_recv(), round);
        continue;
      }
      ASSERT_TRUE(joined.ok());
      const Result<std::optional<int>, ShutdownRequested>& got = *joined;
      if (c.way == Way::WorkFirst) {
        ASSERT_TRUE(got.ok());
        EXPECT_EQ(*got, std::optional<int>(round));
        // Still usable: a stop now is seen by the next wait at once.
        s->set();
        EXPECT_TRUE(rt->block_on(s->wait()).ok());
        continue;
      }
      if (c.way == Way::StopFirst) {
        EXPECT_FALSE(got.ok());
      }
      if (got.ok()) {
        EXPECT_EQ(*got, std::optional<int>(round));
        EXPECT_FALSE(rx.try_recv().ok());
      } else if (c.way == Way::BothAtOnce) {
        // Stopped: the value was not swallowed by the cancelled receive.
        EXPECT_EQ(*rx.try_recv(), round);
      }
    }
  }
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
