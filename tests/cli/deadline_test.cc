/*
 * Tests the parts behind --timeout: running a step under a deadline, turning a duration into a
 * deadline, and deciding which commands take a timeout at all. The steps run on a real runtime but
 * against a ManualClock, whose time moves when a test advances it, so a five-second deadline
 * passes without a five-second wait. The other two tests call plain functions and need no runtime.
 */
#include "cli/deadline_await.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>

#include "cli/timeout_rules.h"
#include "platform/clock.h"
#include "platform/notify.h"
#include "platform/runtime.h"
#include "support/runtime_support.h"

namespace zev {
namespace {

using namespace std::chrono_literals;

// Sets the flag when destroyed. As a local of a coroutine it shows that the frame was unwound,
// even if the body never reached its return.
struct Flag {
  std::atomic<bool>& f;
  ~Flag() { f = true; }
};

// The body of an awaitable does not start until it is awaited, so `ran` stays false when
// with_deadline drops the step without running it.
asio::awaitable<Result<int, CliError>> quick(std::atomic<bool>& ran, Result<int, CliError> r) {
  ran = true;
  co_return r;
}

// Waits for a notification that never comes, unless cancelled.
asio::awaitable<Result<int, CliError>> stuck(Notify& never, std::atomic<bool>& started, std::atomic<bool>& unwound) {
  Flag f{unwound};
  started = true;
  co_await never.wait();
  co_return 1;
}

TEST(WithDeadline, CommandStepsMapTheTimeoutToExitSeven) {
  auto rt = testing::make_runtime(2);
  ManualClock clock;
  std::atomic<bool> ran{false};
  // No deadline: the step's own result, and no timer.
  auto own = rt->block_on(with_deadline<int>(std::nullopt, quick(ran, err(cli_error("bad data", 3))), clock));
  // The outer result belongs to block_on and the inner one to the step, so a failed step still
  // gives an outer ok.
  ASSERT_TRUE(own.ok());
  EXPECT_EQ(own->error(), cli_error("bad data", 3));
  EXPECT_EQ(clock.sleepers(), 0u);
  // In time: the step's own result, failures unchanged.
  auto in_time = rt->block_on(with_deadline<int>(clock.now() + 10s, quick(ran, 4), clock));
  EXPECT_EQ(**in_time, 4);
  // Passed deadline: the timeout failure and the step never runs.
  ran = false;
  // A deadline equal to the present time already counts as passed.
  auto late = rt->block_on(with_deadline<int>(clock.now(), quick(ran, 4), clock));
  EXPECT_EQ(late->error(), cli_error(std::string(kTimeoutExceeded), 7));
  EXPECT_FALSE(ran);
}

TEST(WithDeadline, AStuckStepIsAbandonedAtTheDeadline) {
  auto rt = testing::make_runtime(2);
  ManualClock clock;
  Notify never;
  std::atomic<bool> started{false}, unwound{false};
  auto h = spawn(*rt, with_deadline<int>(clock.now() + 5s, stuck(never, started, unwound), clock));
  // The timer must be waiting on the clock before time moves. Advancing too early could let the
  // deadline pass before the step begins, and `started` would stay false.
  ASSERT_TRUE(clock.wait_for_sleepers(1, 10s));
  clock.advance(5s);
  auto r = h.blocking_join();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->error(), cli_error(std::string(kTimeoutExceeded), 7));
  EXPECT_TRUE(started);
  // The step's frame is gone by the time the join returns, so nothing is left holding references
  // to the locals of this test.
  EXPECT_TRUE(unwound);
}

TEST(Deadline, AfterNowWithOverflowChecks) {
  const Deadline now = Deadline(10s);
  // The pair is seconds and nanoseconds: {5, 500} added to 10 s gives 15 s and 500 ns.
  EXPECT_EQ(*timeout_deadline(now, WideDuration{5, 500}), now + 5s + 500ns);
  EXPECT_EQ(*timeout_deadline(now, WideDuration{0, 0}), now);
  const CliError too_large = cli_error("--timeout is too large for this platform", 2);
  EXPECT_EQ(timeout_deadline(now, WideDuration{std::numeric_limits<uint64_t>::max(), 0}).error(), too_large);
  // This duration is 2^63 - 1 nanoseconds, the most a signed 64-bit count can hold. Added to zero
  // it just fits, as the next check shows; added to 10 s it overflows. The limit is therefore on
  // the sum, not on the duration alone.
  EXPECT_EQ(timeout_deadline(now, WideDuration{9'223'372'036, 854'775'807}).error(), too_large);
  EXPECT_TRUE(timeout_deadline(Deadline(0s), WideDuration{9'223'372'036, 854'775'807}).ok());
}

TEST(TimeoutRules, AcceptanceTable) {
  using M = std::optional<DeadlineMode>;
  // An empty mode marks a command that takes no timeout. The flags of a probe can change the
  // answer: `transfer cancel` is `whole` with none set and `never` with its second flag set.
  const M whole = DeadlineMode::WholeCommand, passed = DeadlineMode::PassedToCommand, never = std::nullopt;
  struct C {
    TimeoutProbe probe;
    M mode;
  };
  const std::vector<C> cases = {
      {{"aggregator", "ls"}, passed},
      {{"aggregator", "ls", true}, never},
      {{"aggregator", "ls", false, true}, never},
      {{"aggregator", "query"}, passed},
      {{"aggregator", "spawn"}, passed},
      {{"aggregator", "scale"}, passed},
      {{"aggregator", "scale", false, true}, never},
      {{"aggregator", "inspect"}, never},
      {{"transfer", "recv-blob"}, passed},
      {{"transfer", "recv-blob", false, true}, never},
      {{"transfer", "ls"}, whole},
      {{"transfer", "status"}, whole},
      {{"transfer", "cancel"}, whole},
      {{"transfer", "cancel", false, true}, never},
      {{"transfer", "send-blob"}, never},
      {{"transfer", "recv-dir"}, never},
      {{"transfer", "send-dir"}, never},
      {{"wrap", ""}, passed},
      {{"wrap", "", false, true}, never},
      {{"mcp", "serve"}, passed},
      {{"mcp", "serve", false, true}, never},
      {{"mcp", "pin"}, never},
      {{"typegen", "generate"}, passed},
      {{"typegen", "generate", false, false, true}, never},
      {{"typegen", "generate", false, true}, never},
      {{"typegen", "snapshot"}, passed},
      {{"typegen", "diff"}, never},
      {{"forwarding", "enable"}, never},
      {{"version", ""}, never},
      {{"completion", ""}, never},
      {{"man", ""}, never},
      {{"up", ""}, never},
  };
  for (const C& c : cases) {
    // The rows carry no names, so a failure prints the whole probe to show which one it was.
    EXPECT_EQ(timeout_mode(c.probe), c.mode) << c.probe.command << " " << c.probe.subcommand << " local="
                                             << c.probe.local << " inspect=" << c.probe.inspect_target
                                             << " snapshot=" << c.probe.from_snapshot;
  }
}

}  // namespace
}  // namespace zev
