/*
 * Moves a coordinator between roles and checks what reaches the tag sink, the observer, the
 * counters and the log. The tests build a Fixture, whose sink records calls and fails on demand,
 * and whose helpers block until the coordinator's coroutine has finished, so its effects can be
 * read directly afterwards. Failed sink calls leave the coordinator dirty, and the retry and exit
 * paths are tested from that state. Time moves only when a test advances the manual clock.
 */
#include "core/hulvo/replication_coordinator.h"

#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include "platform/log_capture.h"
#include "platform/runtime.h"
#include "support/runtime_support.h"

namespace zev {
namespace replication_coordinator_test {
namespace {

using R = ReplicaRole;
using S = ReplicationSignal;

// Records calls; fails the next `fail` calls.
class ScriptedSink final : public TagSink {
 public:
  asio::awaitable<Status<AdapterError>> advertise(uint64_t origin, uint64_t watermark) override {
    // The call is recorded before its outcome is decided, so `calls` counts failed attempts too.
    calls.push_back("advertise " + std::to_string(origin) + " " + std::to_string(watermark));
    co_return outcome();
  }
  asio::awaitable<Status<AdapterError>> withdraw(uint64_t origin) override {
    calls.push_back("withdraw " + std::to_string(origin));
    co_return outcome();
  }
  // Uses up one scripted failure per call: with `fail` at 1 the next call fails and the one after
  // succeeds.
  Status<AdapterError> outcome() {
    if (fail == 0) return {};
    --fail;
    return err(AdapterError::connection("sink down"));
  }
  std::vector<std::string> calls;
  int fail = 0;
};

// The coordinator is built from the sink, clock and counters, so these must stay declared above
// it. The observer captures `this`, so a Fixture must not be copied or moved.
struct Fixture {
  std::unique_ptr<Runtime> rt = testing::make_runtime(2);
  ManualClock clock;
  std::shared_ptr<ScriptedSink> sink = std::make_shared<ScriptedSink>();
  std::shared_ptr<ReplicationCounters> counters = std::make_shared<ReplicationCounters>();
  ReplicationCoordinator coord{7, sink, clock, counters, "orders", ReplicationConfig{}};
  std::vector<RoleChange> events;

  Fixture() {
    coord.set_observer([this](const RoleChangeEvent& e) { events.push_back(e.kind); });
  }
  Result<RoleTransition, CoordinatorError> move(R to, S s) {
    // The coroutine reads its captures through the lambda object, so `run` must be a named local
    // that lives until block_on returns.
    auto run = [this, to, s]() -> asio::awaitable<Result<RoleTransition, CoordinatorError>> {
      auto r = co_await coord.transition_to(to, s);
      co_return r;
    };
    return rt->block_on(run()).value();
  }
  void retry() {
    auto run = [this]() -> asio::awaitable<void> { co_await coord.retry_advertisement(); };
    (void)rt->block_on(run());
  }
};

TEST(ReplicationCoordinator, MovesCallTheSinkCountAndReport) {
  Fixture f;
  f.coord.raise_watermark(5);
  ASSERT_TRUE(f.move(R::Replica, S::CapabilitySelected).ok());
  ASSERT_TRUE(f.move(R::Candidate, S::MissedHeartbeats).ok());
  ASSERT_TRUE(f.move(R::Leader, S::ElectionWon).ok());
  ASSERT_TRUE(f.move(R::Replica, S::PeerLeaderObserved).ok());
  ASSERT_TRUE(f.move(R::Idle, S::ChannelClose).ok());
  auto noop = f.move(R::Idle, S::ChannelClose);
  ASSERT_TRUE(noop.ok());
  EXPECT_TRUE(noop->noop);
  // Five real moves give three sink calls and four events: the step to Candidate reports no event,
  // and the repeated move to Idle adds neither a call nor an event.
  EXPECT_EQ(f.sink->calls, (std::vector<std::string>{"advertise 7 5", "advertise 7 5", "withdraw 7"}));
  EXPECT_EQ(f.events, (std::vector<RoleChange>{RoleChange::ToReplica, RoleChange::ToLeader,
                                               RoleChange::LeaderToReplica, RoleChange::ToIdle}));
  EXPECT_EQ(f.counters->leader_promotions, 1u);
  EXPECT_EQ(f.counters->missed_heartbeat_transitions, 1u);
  EXPECT_EQ(f.coord.role(), R::Idle);
}

TEST(ReplicationCoordinator, RefusalChangesNothing) {
  Fixture f;
  auto r = f.move(R::Leader, S::ElectionWon);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().debug(), "Transition(InvalidPair { from: Idle, to: Leader })");
  EXPECT_EQ(f.coord.role(), R::Idle);
  EXPECT_TRUE(f.sink->calls.empty());
  EXPECT_TRUE(f.events.empty());
  EXPECT_FALSE(f.coord.sink_dirty());
  EXPECT_EQ(f.counters->leader_promotions, 0u);
}

TEST(ReplicationCoordinator, FailedSinkKeepsTheRoleAndRetriesTheRightCall) {
  Fixture f;
  LogCapture logs;
  f.sink->fail = 1;
  auto r = f.move(R::Replica, S::CapabilitySelected);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, CoordinatorError::Kind::TagSink);
  EXPECT_EQ(f.coord.role(), R::Replica);
  EXPECT_TRUE(f.coord.sink_dirty());
  // The role has advanced, but the failed sink call keeps the observer from being told.
  EXPECT_TRUE(f.events.empty());
  f.retry();  // advertises again, succeeds
  EXPECT_FALSE(f.coord.sink_dirty());
  EXPECT_EQ(f.sink->calls.back(), "advertise 7 0");

  f.sink->fail = 1;
  ASSERT_FALSE(f.move(R::Idle, S::DiskPressureWithdraw).ok());
  EXPECT_EQ(f.coord.role(), R::Idle);
  EXPECT_EQ(f.counters->withdraw_failures, 1u);
  EXPECT_EQ(logs.count("replication coordinator: state advanced to Idle but sink withdraw failed; "
                       "advertised-vs-local divergence until next transition_to or cancel()"),
            1u);
  // The retry follows the current role: as Replica it advertised, now as Idle it withdraws.
  f.retry();
  EXPECT_EQ(f.sink->calls.back(), "withdraw 7");
  EXPECT_FALSE(f.coord.sink_dirty());
  const size_t calls = f.sink->calls.size();
  f.retry();  // clean: no call
  EXPECT_EQ(f.sink->calls.size(), calls);
}

TEST(ReplicationCoordinator, WithdrawAtExitTriesThreeTimesFiftyMillisecondsApart) {
  Fixture f;
  LogCapture logs;
  // Far more failures than the five calls made here, so both moves fail, leaving a withdrawal
  // pending, and so does each attempt at exit.
  f.sink->fail = 100;
  (void)f.move(R::Replica, S::CapabilitySelected);
  (void)f.move(R::Idle, S::ChannelClose);
  // Taken after the moves, so that their own two failed calls are not counted as exit attempts.
  const size_t before = f.sink->calls.size();
  auto job = spawn(*f.rt, [&f]() -> asio::awaitable<void> { co_await f.coord.withdraw_at_exit(); });
  for (int i = 0; i < 3; ++i) {
    // The task must be asleep before the clock moves; otherwise its wait would start from the
    // later time and the 50 ms would not end it.
    ASSERT_TRUE(f.clock.wait_for_sleepers(1, std::chrono::seconds(30)));
    f.clock.advance(std::chrono::milliseconds(49));
    // Still asleep after 49 ms; the last millisecond ends the wait, which fixes it at exactly 50.
    EXPECT_EQ(f.clock.sleepers(), 1u);
    f.clock.advance(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(job.blocking_join().ok());
  EXPECT_EQ(f.sink->calls.size() - before, 3u);
  EXPECT_EQ(logs.count("replication: chain withdraw still failing at runtime exit"), 1u);
}

TEST(ReplicationCoordinator, WatermarkNeverGoesDown) {
  Fixture f;
  f.coord.raise_watermark(10);
  // The lower value is ignored without an error, and a later higher one still counts.
  f.coord.raise_watermark(4);
  EXPECT_EQ(f.coord.watermark(), 10u);
  f.coord.raise_watermark(11);
  EXPECT_EQ(f.coord.watermark(), 11u);
}

}  // namespace
}  // namespace replication_coordinator_test
}  // namespace zev
