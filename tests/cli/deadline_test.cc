#include "cli/deadline_await.h"

#include <gtest/gtest.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <limits>

#include "cli/timeout_rules.h"

namespace zev {
namespace {

using namespace std::chrono_literals;

// A clock that moves only when the test says so.
class ManualClock final : public DeadlineClock {
 public:
  Deadline now() override { return now_; }
  asio::awaitable<void> wait_until(Deadline at) override {
    ++timers;
    auto ex = co_await asio::this_coro::executor;
    while (now_ < at) {
      asio::steady_timer t(ex, Deadline::max());
      waiting_.push_back(&t);
      const uint64_t gen = generation_;
      (void)co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      std::erase(waiting_, &t);
      // Not woken by advance(): the waiter itself was cancelled.
      if (gen == generation_) throw std::system_error(asio::error::operation_aborted);
    }
  }
  void advance(std::chrono::nanoseconds d) {
    now_ += d;
    ++generation_;
    for (asio::steady_timer* t : waiting_) t->cancel();
  }
  int timers = 0;

 private:
  Deadline now_ = Deadline(1000s);
  uint64_t generation_ = 0;
  std::vector<asio::steady_timer*> waiting_;
};

template <class T>
Result<T, CliError> run(asio::io_context& ctx, asio::awaitable<Result<T, CliError>> a) {
  std::optional<Result<T, CliError>> out;
  asio::co_spawn(ctx, deadline_detail::boxed<T>(std::move(a)),
                 [&](std::exception_ptr e, std::optional<Result<T, CliError>> v) {
                   if (e) std::rethrow_exception(e);
                   out = std::move(v);
                 });
  ctx.run();
  ctx.restart();
  return std::move(*out);
}

struct Probe {
  bool started = false;
  bool destroyed = false;
};

struct Mark {
  bool* flag;
  ~Mark() { *flag = true; }
};

asio::awaitable<Result<int, CliError>> quick(Probe* p, Result<int, CliError> r) {
  Mark m{&p->destroyed};
  p->started = true;
  co_return r;
}

// Waits for ever unless cancelled.
asio::awaitable<Result<int, CliError>> stuck(Probe* p) {
  Mark m{&p->destroyed};
  p->started = true;
  asio::steady_timer t(co_await asio::this_coro::executor, Deadline::max());
  co_await t.async_wait(asio::use_awaitable);
  co_return 1;
}

// Uses `spend` of the budget, then finishes.
asio::awaitable<Result<int, CliError>> slow(Probe* p, ManualClock* clock, std::chrono::nanoseconds spend) {
  p->started = true;
  clock->advance(spend);
  co_return 5;
}

TEST(WithDeadline, NoDeadlineNoTimer) {
  asio::io_context ctx;
  ManualClock clock;
  Probe p;
  auto r = run(ctx, with_deadline<int>(std::nullopt, quick(&p, 3), clock));
  EXPECT_EQ(*r, 3);
  EXPECT_EQ(clock.timers, 0);
}

TEST(WithDeadline, PassedDeadlineNeverStartsTheStep) {
  asio::io_context ctx;
  ManualClock clock;
  Probe p;
  auto r = run(ctx, with_deadline<int>(clock.now(), quick(&p, 3), clock));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), cli_error(std::string(kTimeoutExceeded), 7));
  EXPECT_FALSE(p.started);
}

TEST(WithDeadline, StepResultsPassThrough) {
  asio::io_context ctx;
  ManualClock clock;
  Probe p;
  auto own = run(ctx, with_deadline<int>(clock.now() + 10s, quick(&p, err(cli_error("bad data", 3))), clock));
  EXPECT_EQ(own.error(), cli_error("bad data", 3));
  // Finishing exactly at the deadline still counts as finished.
  Probe q;
  auto exact = run(ctx, with_deadline<int>(clock.now() + 10s, slow(&q, &clock, 10s), clock));
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(*exact, 5);
}

TEST(WithDeadline, AStuckStepIsAbandonedAtTheDeadline) {
  asio::io_context ctx;
  ManualClock clock;
  Probe p;
  const Deadline d = clock.now() + 5s;
  auto body = [&]() -> asio::awaitable<Result<int, CliError>> {
    // These run once the step is waiting.
    asio::post(ctx, [&] { clock.advance(4s); });
    asio::post(ctx, [&] {
      EXPECT_TRUE(p.started);
      EXPECT_FALSE(p.destroyed);
      clock.advance(1s);
    });
    co_return co_await with_deadline<int>(d, stuck(&p), clock);
  };
  auto r = run(ctx, body());
  EXPECT_EQ(r.error(), cli_error(std::string(kTimeoutExceeded), 7));
  EXPECT_TRUE(p.started);
  EXPECT_TRUE(p.destroyed);
}

TEST(WithDeadline, StepsShareOneBudget) {
  asio::io_context ctx;
  ManualClock clock;
  const Deadline d = clock.now() + 100s;
  Probe first, second, third;
  auto both = [&]() -> asio::awaitable<Result<int, CliError>> {
    auto a = co_await with_deadline<int>(d, slow(&first, &clock, 80s), clock);
    if (!a.ok()) co_return a;
    asio::post(co_await asio::this_coro::executor, [&] { clock.advance(20s); });
    auto b = co_await with_deadline<int>(d, stuck(&second), clock);
    if (!b.ok()) co_return b;
    co_return co_await with_deadline<int>(d, quick(&third, 1), clock);
  };
  auto r = run(ctx, both());
  EXPECT_EQ(r.error().code, 7);
  EXPECT_TRUE(first.started);
  EXPECT_TRUE(second.destroyed);
  EXPECT_FALSE(third.started);
}

TEST(Deadline, AfterNowWithOverflowChecks) {
  const Deadline now = Deadline(10s);
  EXPECT_EQ(*deadline_after(now, CliDuration{5, 500}), now + 5s + 500ns);
  EXPECT_EQ(*deadline_after(now, CliDuration{0, 0}), now);
  const CliError too_large = cli_error("--timeout is too large for this platform", 2);
  EXPECT_EQ(deadline_after(now, CliDuration{std::numeric_limits<uint64_t>::max(), 0}).error(), too_large);
  EXPECT_EQ(deadline_after(now, CliDuration{9'223'372'036, 854'775'807}).error(), too_large);
  EXPECT_TRUE(deadline_after(Deadline(0s), CliDuration{9'223'372'036, 854'775'807}).ok());
}

TEST(TimeoutRules, AcceptanceTable) {
  using M = std::optional<DeadlineMode>;
  const M whole = DeadlineMode::WholeCommand, passed = DeadlineMode::PassedToCommand, never = std::nullopt;
  struct C {
    TimeoutProbe probe;
    M mode;
  };
  const std::vector<C> cases = {
      {{"aggregator", "ls"}, whole},
      {{"aggregator", "ls", true}, never},
      {{"aggregator", "ls", false, true}, never},
      {{"aggregator", "query"}, whole},
      {{"aggregator", "spawn"}, whole},
      {{"aggregator", "scale"}, whole},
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
    EXPECT_EQ(timeout_mode(c.probe), c.mode) << c.probe.command << " " << c.probe.subcommand << " local="
                                             << c.probe.local << " inspect=" << c.probe.inspect_target
                                             << " snapshot=" << c.probe.from_snapshot;
  }
}

}  // namespace
}  // namespace zev
