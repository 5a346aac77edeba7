/*
 * Runs a RedoZuLoop on a manual clock and checks the order in which it serves ticks, queued events
 * and shutdown. Most tests queue events from inside the tick pass, on the loop's own task, so the
 * whole batch is waiting before the drain after that tick begins. The exit code then tells where
 * the shutdown was met, and the admin audit shows how many events were applied before it. The
 * loop's state is read only after finish() has joined the task.
 */
#include "core/redozu/redozu_loop.h"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/log_capture.h"
#include "tests/support/runtime_support.h"

namespace zev {
namespace {

using std::chrono::milliseconds;
using testing::eventually;
using testing::make_runtime;

constexpr uint64_t kLoopSelf = 7;

// A loop on a manual clock whose tick pass runs `on_tick` (on the loop's
// task) and counts ticks.
class LoopFixture : public ::testing::Test {
 protected:
  LoopFixture() : queue_(make_event_queue(1024)) {}

  // Call it once, after sinks_ and on_tick_ are set: it moves the receiver away and builds the
  // loop's state from the sinks. It returns only when the loop sleeps on the clock, so a following
  // advance is sure to wake it.
  void start() {
    RedoZuLoop::TickPass pass = [this](LoopState& s) {
      ticks_.fetch_add(1);
      if (on_tick_) on_tick_(s);
    };
    loop_.emplace(LoopState(RedoZuConfig::for_node(kLoopSelf), sinks_, clock_), std::move(queue_.receiver), clock_,
                  std::move(pass));
    task_ = spawn(*rt_, loop_->run());
    ASSERT_TRUE(clock_.wait_for_sleepers(1, std::chrono::seconds(30)));
  }
  LoopExit finish() {
    auto r = task_.blocking_join();
    EXPECT_TRUE(r.ok());
    // The fallback value is reached only when the join failed, which the expectation above has
    // already reported.
    return r.ok() ? *r : LoopExit::HandlesDropped;
  }
  void queue(RedoZuEvent e) { ASSERT_TRUE(queue_.handle.try_submit(std::move(e)).ok()); }

  std::unique_ptr<Runtime> rt_ = make_runtime(2);
  ManualClock clock_;
  RedoZuEventQueue queue_;
  LoopSinks sinks_;
  std::function<void(LoopState&)> on_tick_;
  std::atomic<int> ticks_{0};
  std::optional<RedoZuLoop> loop_;
  JoinHandle<LoopExit> task_;
};

TEST_F(LoopFixture, ShutdownBehindFortyEventsDrainsThirtyTwoThenTheRestOneByOne) {
  LogCapture logs;
  RedoZuHandle producer = queue_.handle;
  on_tick_ = [&](LoopState&) {
    for (uint64_t i = 0; i < 40; ++i) ASSERT_TRUE(producer.try_submit(AdminEvent{CordonNode{i}}).ok());
    ASSERT_TRUE(producer.try_submit(ShutdownEvent{}).ok());
  };
  start();
  clock_.advance(milliseconds(250));
  // The drain after the tick takes 32 of the 41 events. The other 8 cordons and the shutdown pass
  // through the normal receive path, hence ShutdownReceived and not ShutdownDrainedPostTick.
  EXPECT_EQ(finish(), LoopExit::ShutdownReceived);
  EXPECT_EQ(loop_->state().admin_audit().size(), 40u);
  EXPECT_EQ(logs.count("RedoZuLoop exiting — Shutdown event received"), 1u);
  EXPECT_EQ(logs.count("RedoZuLoop starting"), 1u);
  EXPECT_EQ(ticks_.load(), 1);
  // Once the loop has gone, a submit is refused.
  auto after = queue_.handle.try_submit(AdminEvent{CordonNode{1}});
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().kind, SubmitErrorKind::LoopClosed);
}

TEST_F(LoopFixture, ShutdownWithinTheDrainDropsWhatFollowsIt) {
  LogCapture logs;
  RedoZuHandle producer = queue_.handle;
  on_tick_ = [&](LoopState&) {
    for (uint64_t i = 0; i < 5; ++i) ASSERT_TRUE(producer.try_submit(AdminEvent{CordonNode{i}}).ok());
    ASSERT_TRUE(producer.try_submit(ShutdownEvent{}).ok());
    ASSERT_TRUE(producer.try_submit(AdminEvent{CordonNode{99}}).ok());
  };
  start();
  clock_.advance(milliseconds(250));
  EXPECT_EQ(finish(), LoopExit::ShutdownDrainedPostTick);
  // The shutdown is the sixth event, well inside the drain limit of 32, so the drain meets it and
  // node 99 behind it is never applied.
  EXPECT_EQ(loop_->state().admin_audit().size(), 5u);
  EXPECT_EQ(logs.count("RedoZuLoop exiting — Shutdown drained post-tick"), 1u);
}

// Moves the clock to the next tick while the loop applies the 32nd event,
// so that a tick falls due with an event still waiting.
class ClockMovingChain final : public AdminAuditChain {
 public:
  explicit ClockMovingChain(ManualClock& clock) : clock_(clock) {}
  Status<ChainError> append(const AdminAuditEntry& e) override {
    // Entry numbers start at 1, so this matches on the last event the drain takes.
    if (e.seq == kPostTickDrainLimit) clock_.advance(milliseconds(250));
    return {};
  }

 private:
  ManualClock& clock_;
};

TEST_F(LoopFixture, ADueTickRunsBeforeAWaitingEvent) {
  sinks_.audit_chain = std::make_shared<ClockMovingChain>(clock_);
  RedoZuHandle producer = queue_.handle;
  std::vector<size_t> audited_at_tick;
  on_tick_ = [&](LoopState& s) {
    audited_at_tick.push_back(s.admin_audit().size());
    if (audited_at_tick.size() == 1) {
      for (uint64_t i = 0; i < 33; ++i) ASSERT_TRUE(producer.try_submit(AdminEvent{CordonNode{i}}).ok());
    } else {
      ASSERT_TRUE(producer.try_submit(ShutdownEvent{}).ok());
    }
  };
  start();
  clock_.advance(milliseconds(250));
  EXPECT_EQ(finish(), LoopExit::ShutdownDrainedPostTick);
  // The second tick sees 32 audited entries while the 33rd event still waits, so the tick went
  // first. The drain after it applies that event and then meets the shutdown.
  EXPECT_EQ(audited_at_tick, (std::vector<size_t>{0, 32}));
  EXPECT_EQ(loop_->state().admin_audit().size(), 33u);
}

TEST_F(LoopFixture, MissedTicksAreSkippedNotMadeUp) {
  start();
  clock_.advance(milliseconds(1000));
  // 1000 ms covers four intervals of 250 ms, yet only one tick runs.
  ASSERT_TRUE(eventually([&] { return ticks_.load() == 1 && clock_.sleepers() == 1; }));
  // The next tick is a full interval after the late one.
  clock_.advance(milliseconds(249));
  // The clock is at 1249 ms and the next tick is due at 1250 ms, so these events are handled with
  // no further tick.
  queue(AdminEvent{CordonNode{1}});
  queue(LogLine{std::nullopt, "marker", LogLevel::Info});
  queue(ShutdownEvent{});
  EXPECT_EQ(finish(), LoopExit::ShutdownReceived);
  EXPECT_EQ(ticks_.load(), 1);
  EXPECT_EQ(loop_->state().log_ring().size(), 1u);
}

TEST_F(LoopFixture, EveryProducerGoneEndsTheLoop) {
  LogCapture logs;
  start();
  queue(AdminEvent{CordonNode{1}});
  { RedoZuHandle gone = std::move(queue_.handle); }
  // The event queued before the last handle went is still applied; only then does the loop end.
  EXPECT_EQ(finish(), LoopExit::HandlesDropped);
  EXPECT_EQ(loop_->state().admin_audit().size(), 1u);
  EXPECT_EQ(logs.count("RedoZuLoop exiting — all handles dropped"), 1u);
}

}  // namespace
}  // namespace zev
