/*
 * Races awaitable steps against a time limit, given as a span or as a fixed instant, and checks
 * what the caller gets back and what is left behind. Results come nested: the outer one tells
 * whether the task ran to its end or failed by exception or abort, the inner one whether the step
 * beat the deadline. All but the last two tests use a manual clock; where they advance it, they
 * first wait until the coroutines on the runtime's threads are parked.
 */
#include "platform/timeout.h"

#include <asio/cancellation_signal.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <system_error>
#include <vector>
#include <stdexcept>

#include "platform/notify.h"
#include "platform/runtime.h"
#include "support/runtime_support.h"

namespace zev {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::make_runtime;

TEST(WithTimeout, AStepThatFinishesFirstKeepsItsResultAndLeavesNoTimer) {
  auto rt = make_runtime(2);
  ManualClock clock;
  auto r = rt->block_on(with_timeout(clock, []() -> asio::awaitable<int> { co_return 4; }(), 5s));
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->ok());
  EXPECT_EQ(**r, 4);
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(WithTimeout, ReachingTheDeadlineCancelsTheStep) {
  auto rt = make_runtime(2);
  ManualClock clock;
  Notify never;
  std::atomic<bool> unwound{false};
  struct Flag {
    std::atomic<bool>& f;
    // Runs when the step's locals are destroyed, which shows that the cancelled coroutine was
    // unwound and not just abandoned.
    ~Flag() { f = true; }
  };
  // Captureless: a coroutine must not outlive the closure it reads captures from.
  auto step = [](std::atomic<bool>& unwound, Notify& never) -> asio::awaitable<void> {
    Flag f{unwound};
    co_await never.wait();
  };
  auto h = spawn(*rt, with_timeout(clock, step(unwound, never), 30s));
  ASSERT_TRUE(clock.wait_for_sleepers(1, 10s));
  // Both must hold before the clock moves: the timer is armed, and the step is parked in wait(),
  // so the cancellation has something to interrupt.
  ASSERT_TRUE(eventually([&] { return never.waiters() == 1; }));
  clock.advance(29s);
  EXPECT_FALSE(h.is_finished());
  clock.advance(1s);
  auto r = h.blocking_join();
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->ok());
  EXPECT_TRUE(unwound);
  EXPECT_EQ(never.waiters(), 0u);
}

TEST(WithDeadline, APassedDeadlineNeverStartsTheStepAndNoDeadlineNeverTimesOut) {
  auto rt = make_runtime(2);
  ManualClock clock;
  std::atomic<int> runs{0};
  // Calling step() only creates the coroutine; its body runs when awaited, so the counter shows
  // how many steps were really started.
  auto step = [&]() -> asio::awaitable<int> {
    ++runs;
    co_return 1;
  };
  auto zero = rt->block_on(with_timeout(clock, step(), 0s));
  EXPECT_FALSE(zero->ok());
  auto past = rt->block_on(with_deadline(clock, clock.now() - 1s, step()));
  EXPECT_FALSE(past->ok());
  EXPECT_EQ(runs, 0);

  auto unbounded = rt->block_on(with_deadline(clock, std::nullopt, step()));
  EXPECT_EQ(**unbounded, 1);
  EXPECT_EQ(clock.sleepers(), 0u);  // no timer was armed
}

TEST(WithDeadline, AStepFinishingExactlyAtTheDeadlineKeepsItsResult) {
  auto rt = make_runtime(2);
  ManualClock clock;
  const Instant deadline = clock.now() + 10s;
  auto step = [](ManualClock& clock, Instant deadline) -> asio::awaitable<int> {
    co_await clock.sleep_until(deadline);
    co_return 3;
  };
  auto h = spawn(*rt, with_deadline(clock, deadline, step(clock, deadline)));
  // Two sleepers: the deadline's timer and the step's own sleep, both due at the same instant, so
  // one advance makes them ready together and the step must win.
  ASSERT_TRUE(clock.wait_for_sleepers(2, 10s));
  clock.advance(10s);
  auto r = h.blocking_join();
  ASSERT_TRUE(r->ok());
  EXPECT_EQ(**r, 3);
}

TEST(WithDeadline, StepsOfOneCommandShareOneBudget) {
  auto rt = make_runtime(2);
  ManualClock clock;
  Notify never;
  const Instant deadline = clock.now() + 10s;
  // Returns 1 if the first step timed out, 2 if the second finished, and 3 if the second timed
  // out, which is the wanted ending.
  auto h = spawn(*rt, [&]() -> asio::awaitable<int> {
    auto first = co_await with_deadline(clock, deadline, clock.sleep(7s));
    if (!first.ok()) co_return 1;
    auto second = co_await with_deadline(clock, deadline, never.wait());
    co_return second.ok() ? 2 : 3;
  });
  ASSERT_TRUE(clock.wait_for_sleepers(2, 10s));
  clock.advance(7s);
  ASSERT_TRUE(eventually([&] { return never.waiters() == 1; }));
  ASSERT_TRUE(clock.wait_for_sleepers(1, 10s));
  clock.advance(3s);  // only the remainder was left for the second step
  // 7s and 3s reach the shared 10s; were the second step given 10s of its own, it would end at 17s
  // and this join would not return.
  EXPECT_EQ(*h.blocking_join(), 3);
}

TEST(WithTimeout, MoveOnlyResultsWithoutADefaultPassThrough) {
  auto rt = make_runtime(2);
  ManualClock clock;
  using Value = Result<std::unique_ptr<int>, std::string>;
  auto step = []() -> asio::awaitable<Value> { co_return std::make_unique<int>(11); };
  auto r = rt->block_on(with_timeout(clock, step(), 1s));
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->ok());
  ASSERT_TRUE((*r)->ok());
  // One star for each layer: the task's result, the timeout's, the step's own and the pointer.
  EXPECT_EQ(****r, 11);
}

TEST(WithTimeout, TheStepsOwnFailurePassesThrough) {
  auto rt = make_runtime(2);
  ManualClock clock;
  auto r = rt->block_on(with_timeout(clock, []() -> asio::awaitable<int> {
    throw std::runtime_error("remote refused");
    // Never reached, but it makes the lambda a coroutine, so the throw happens when the step is
    // awaited and not while the arguments are built.
    co_return 0;
  }(), 5s));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "remote refused");
}

// The deadline's timer completes, and its completion is still on the way to
// the waiter when the waiter's group cancels it (the step finished in the
// same turn): the cancellation must reach a live timer, not a freed one.
TEST(WithDeadline, ACancellationAfterTheTimerFiredFindsTheTimerAlive) {
  // Takes the place of the parked caller and records each wake-up; the vector must outlive it,
  // since the object keeps only a reference.
  struct Recorded final : detail::Parked {
    std::vector<std::error_code>& out;
    explicit Recorded(std::vector<std::error_code>& o) : out(o) {}
    void resume(std::error_code ec) override { out.push_back(ec); }
  };
  asio::io_context io;
  asio::cancellation_signal group;
  std::vector<std::error_code> resumed;
  detail::start_deadline_timer(io.get_executor(), std::chrono::steady_clock::now(), group.slot(),
                               std::make_unique<Recorded>(resumed));
  io.run();
  ASSERT_EQ(resumed.size(), 1u);
  EXPECT_FALSE(resumed[0]);
  group.emit(asio::cancellation_type::terminal);
  // run() leaves the context stopped when it is out of work, so without restart() the next run()
  // would return at once and miss anything the cancellation queued.
  io.restart();
  io.run();
  EXPECT_EQ(resumed.size(), 1u);  // a fired deadline is not resumed again
}

// On the real clock the deadline is a runtime timer raced as an operation:
// every way the race ends leaves the step's result or TimedOut, and the
// caller's own cancellation still ends the call.
TEST(WithDeadline, OnTheRealClockEveryEndingIsSound) {
  enum class Way { StepFirst, DeadlineFirst, StepThrows, CallerAborts };
  const std::pair<const char*, Way> cases[] = {{"step first", Way::StepFirst},
                                               {"deadline first", Way::DeadlineFirst},
                                               {"step throws", Way::StepThrows},
                                               {"caller aborts", Way::CallerAborts}};
  auto rt = make_runtime(4);
  SystemClock& clock = SystemClock::instance();
  for (const auto& [name, way] : cases) {
    SCOPED_TRACE(name);
    for (int round = 0; round < 20; ++round) {
      auto never = std::make_shared<Notify>();
      auto step = [](Way way, std::shared_ptr<Notify> never) -> asio::awaitable<int> {
        if (way == Way::StepFirst) co_return 7;
        if (way == Way::StepThrows) throw std::runtime_error("remote refused");
        co_await never->wait();
        co_return 0;
      };
      // Only one way may be decided by the timer: 5ms lets it fire soon, 30s keeps it out of the
      // other three.
      const Duration budget = way == Way::DeadlineFirst ? 5ms : 30s;
      auto h = spawn(*rt, with_timeout(clock, step(way, never), budget));
      if (way == Way::CallerAborts) {
        // Abort only once the step is parked, so the cancellation lands in the middle of the race
        // rather than before it starts.
        ASSERT_TRUE(eventually([&] { return never->waiters() == 1; }));
        h.abort();
      }
      auto r = h.blocking_join();
      switch (way) {
        case Way::StepFirst:
          ASSERT_TRUE(r.ok());
          EXPECT_EQ(**r, 7);
          break;
        case Way::DeadlineFirst:
          ASSERT_TRUE(r.ok());
          EXPECT_FALSE(r->ok());
          break;
        case Way::StepThrows:
          ASSERT_FALSE(r.ok());
          EXPECT_EQ(r.error().message, "remote refused");
          break;
        case Way::CallerAborts:
          ASSERT_FALSE(r.ok());
          EXPECT_TRUE(r.error().is_cancelled());
          break;
      }
      EXPECT_EQ(never->waiters(), 0u);
    }
  }
}

}  // namespace
}  // namespace zev
