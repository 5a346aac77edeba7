/*
 * Drives a RedoZuExecutor by hand on a manual clock and checks when an action is emitted,
 * deferred, gated, retried or failed. A test passes new actions through handle(), advances the
 * clock, and replays what has fallen due through handle_due(). It then compares four views of the
 * result: the dispatcher's emitted count, the chain's records, the executor's counters and the
 * failure ring. The fixture tests never start the executor's own loop. The last test does: it
 * spawns run() on a runtime with a real queue and waits for effects that appear on another thread.
 */
#include "core/redozu/redozu_executor.h"

#include <gtest/gtest.h>

#include "platform/log_capture.h"
#include "tests/support/runtime_support.h"

namespace zev {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::eventually;
using testing::make_runtime;

class RecordingExecutorChain final : public ExecutorChain {
 public:
  // The record is stored before the configured failure is returned, so a test can still see
  // through records() an append that the executor was told had failed.
  Status<std::string> append(const ExecutorChainRecord& record) override {
    std::lock_guard lock(mu_);
    records_.push_back(record);
    if (fail_with_) return err(*fail_with_);
    return {};
  }
  // Returns a copy made under the lock, so a test can go through it while a later append changes
  // the original.
  std::vector<ExecutorChainRecord> records() const {
    std::lock_guard lock(mu_);
    return records_;
  }
  void fail_with(std::string text) { fail_with_ = std::move(text); }

 private:
  mutable std::mutex mu_;
  std::vector<ExecutorChainRecord> records_;
  std::optional<std::string> fail_with_;
};

// An executor driven one handled action at a time on a manual clock.
class ExecutorFixture : public ::testing::Test {
 protected:
  // The 1024 slots leave room for the saturation test, which queues up to 1001 actions. The
  // dispatcher and chain must be in parts_ before the executor is built from it.
  ExecutorFixture() : queue_(bounded_channel<QueuedAction>(1024)) {
    parts_.dispatcher = dispatcher_;
    parts_.chain = chain_;
    exec_.emplace(RedoZuConfig::for_node(7), queue_.receiver, parts_, clock_);
  }

  // The 0 marks an action with no deferral or retry behind it. The assertion only says that the
  // coroutine finished: an action that was deferred, gated or failed passes it too, so tests must
  // check the outcome separately.
  void handle(ExecutorAction a, uint64_t id) {
    auto done = rt_->block_on(exec_->handle(QueuedAction{std::move(a), id, clock_.now()}, 0));
    ASSERT_TRUE(done.ok());
  }
  // Handles the deferred action due now; false when none is.
  bool handle_due() {
    // Takes one action out of the deferred set, so two that fall due together need two calls. The
    // second half of the pair is the count of earlier tries, handed back so that the budget
    // carries over.
    auto due = exec_->take_due(clock_.now());
    if (!due) return false;
    auto done = rt_->block_on(exec_->handle(std::move(due->first), due->second));
    return done.ok();
  }
  // Needs at least one waiting action, because next_due() is dereferenced unchecked; tests that
  // expect none look at next_due() itself.
  Duration due_in() const { return *exec_->next_due() - clock_.now(); }
  ExecutorChainRecord last_record() const {
    auto records = chain_->records();
    return records.empty() ? ExecutorChainRecord{} : records.back();
  }
  size_t emitted() const { return dispatcher_->emitted().size(); }

  std::unique_ptr<Runtime> rt_ = make_runtime(2);
  ManualClock clock_;
  BoundedChannel<QueuedAction> queue_;
  std::shared_ptr<RecordingDispatcher> dispatcher_ = std::make_shared<RecordingDispatcher>();
  std::shared_ptr<RecordingExecutorChain> chain_ = std::make_shared<RecordingExecutorChain>();
  ExecutorParts parts_;
  // Declared last and therefore destroyed first, while the clock, queue and parts it was built
  // with still exist.
  std::optional<RedoZuExecutor> exec_;
};

TEST_F(ExecutorFixture, PullsAreSpacedAndPullsAndDropsShareTheChainCooldown) {
  handle(PullReplica{1, 5}, 1);
  EXPECT_EQ(emitted(), 1u);
  clock_.advance(milliseconds(100));
  handle(PullReplica{2, 5}, 2);
  EXPECT_EQ(emitted(), 1u);
  // Pulls are spaced 250 ms apart and the first went out at 0, so at 100 ms the second has 150 ms
  // left to wait.
  EXPECT_EQ(due_in(), milliseconds(150));
  EXPECT_EQ(exec_->counters().deferred.load(), 1u);
  // A deferral writes no chain record.
  EXPECT_EQ(chain_->records().size(), 1u);

  clock_.advance(milliseconds(150));
  ASSERT_TRUE(handle_due());
  EXPECT_EQ(emitted(), 2u);

  // Chain 1 was pulled 10 s ago: its drop waits out the rest of the minute.
  clock_.advance(seconds(10) - milliseconds(250));
  // The clock now stands at 100 + 150 + 9750 = 10000 ms, counted from the pull of chain 1.
  handle(DropReplica{1}, 3);
  EXPECT_EQ(emitted(), 2u);
  EXPECT_EQ(due_in(), seconds(50));
  clock_.advance(seconds(50));
  ASSERT_TRUE(handle_due());
  EXPECT_EQ(emitted(), 3u);
  EXPECT_EQ(last_record().action_kind, "drop_replica");
}

TEST_F(ExecutorFixture, AnActionDeferredOnceThatIsStillGatedFailsOnItsBudget) {
  handle(PullReplica{1, 5}, 1);
  clock_.advance(milliseconds(100));
  handle(PullReplica{2, 5}, 2);  // deferred until 250 ms
  clock_.advance(milliseconds(100));
  handle(PullReplica{3, 5}, 3);  // deferred until 250 ms as well
  clock_.advance(milliseconds(50));
  // Both actions are due at 250 ms. The first to be handled is dispatched and starts a new 250 ms
  // spacing, which blocks the second at the same instant.
  ASSERT_TRUE(handle_due());
  ASSERT_TRUE(handle_due());
  // One of the two got through at 250 ms; the other met the new spacing.
  EXPECT_EQ(emitted(), 2u);
  EXPECT_FALSE(exec_->next_due());
  const ExecutorChainRecord rec = last_record();
  EXPECT_EQ(rec.outcome.kind, ExecutorOutcomeKind::Failed);
  // The count includes the deferral that was refused: one granted earlier plus the one needed now
  // makes 2, over the limit of 1.
  EXPECT_EQ(rec.outcome.text, "deferred 2 times — exceeds max_defer_count 1");
  EXPECT_FALSE(rec.outcome.ms);
  EXPECT_EQ(exec_->counters().failed.load(), 1u);
  const auto failures = parts_.failure_ring->records();
  ASSERT_EQ(failures.size(), 1u);
  // The id is taken from the chain record because the test does not fix which of the two equally
  // due actions loses.
  EXPECT_EQ(failures[0].source, "action-id:" + std::to_string(rec.action_id));
  EXPECT_EQ(failures[0].reason, rec.outcome.text);
  EXPECT_EQ(failures[0].seq, 1u);
}

TEST_F(ExecutorFixture, BlobMigrationsPassTenPerSlidingSecondAndAFailureFreesItsSlot) {
  for (uint64_t id = 1; id <= 10; ++id) handle(MigrateBlob{id, 0, 0}, id);
  EXPECT_EQ(emitted(), 10u);
  handle(MigrateBlob{11, 0, 0}, 11);
  EXPECT_EQ(emitted(), 10u);
  // The deferral lasts 100 ms, not until the window is free. At 100 ms the first ten would still
  // fill the window and the action would exceed its budget, so the test moves a full second before
  // handling it.
  EXPECT_EQ(due_in(), milliseconds(100));

  clock_.advance(seconds(1));
  ASSERT_TRUE(handle_due());  // the window has slid past the first ten
  EXPECT_EQ(emitted(), 11u);
  // A primed error is used up by one dispatch; the ones after it succeed again. The failed
  // dispatch does not add to emitted().
  dispatcher_->prime(DispatchError{"no route", std::nullopt});
  handle(MigrateBlob{12, 0, 0}, 12);
  EXPECT_EQ(last_record().outcome.text, "no route");
  // Nine more fit beside the one let through above: the failed one left.
  for (uint64_t id = 13; id <= 21; ++id) handle(MigrateBlob{id, 0, 0}, id);
  EXPECT_EQ(emitted(), 20u);
  EXPECT_FALSE(exec_->next_due());
  // The window now holds 11 and 13 to 21, ten migrations in all, so this one has to wait.
  handle(MigrateBlob{22, 0, 0}, 22);
  EXPECT_TRUE(exec_->next_due());
}

TEST_F(ExecutorFixture, AFailedPullGivesBackItsSpacingAndItsChainCooldown) {
  handle(PullReplica{1, 5}, 1);
  // Clears the spacing left by the first pull, so that the second reaches the dispatcher and fails
  // there instead of being deferred.
  clock_.advance(milliseconds(250));
  dispatcher_->prime(DispatchError{"peer gone", std::nullopt});
  handle(PullReplica{2, 5}, 2);
  EXPECT_EQ(emitted(), 1u);
  // Neither the spacing nor chain 2's cooldown holds the next pull.
  handle(PullReplica{2, 6}, 3);
  EXPECT_EQ(emitted(), 2u);
  EXPECT_FALSE(exec_->next_due());
  // A failed drop gives its chain back too.
  clock_.advance(milliseconds(250));
  dispatcher_->prime(DispatchError{"busy", std::nullopt});
  handle(DropReplica{9}, 4);
  // Same chain at the same instant as the failed drop: it can only go out if that failure left no
  // cooldown behind.
  handle(DropReplica{9}, 5);
  EXPECT_EQ(emitted(), 3u);
}

TEST_F(ExecutorFixture, RetriesShareTheBudgetWithDeferrals) {
  const ExecutorAction start = StartDaemon{DaemonRef{4, "indexer"}};
  // A duration in the error asks for a retry after that delay, and it shows up in the outcome as
  // 2000 ms. With nullopt, as in the other tests, the failure is final.
  dispatcher_->prime(DispatchError{"host busy", seconds(2)});
  handle(start, 1);
  ExecutorChainRecord rec = last_record();
  EXPECT_EQ(rec.outcome, (ExecutorOutcome{ExecutorOutcomeKind::Failed, "host busy", 2000}));
  EXPECT_EQ(exec_->counters().retried.load(), 1u);
  EXPECT_EQ(due_in(), seconds(2));
  EXPECT_TRUE(parts_.failure_ring->records().empty());  // a scheduled retry is no failure yet

  clock_.advance(seconds(2));
  dispatcher_->prime(DispatchError{"host busy", seconds(2)});
  // True although the action now fails for good, since handle_due() reports only that the
  // coroutine completed.
  ASSERT_TRUE(handle_due());
  rec = last_record();
  EXPECT_EQ(rec.outcome.text, "dispatch retry budget exhausted after 2 attempts");
  EXPECT_FALSE(rec.outcome.ms);
  EXPECT_EQ(exec_->counters().failed.load(), 1u);
  ASSERT_EQ(parts_.failure_ring->records().size(), 1u);
  EXPECT_FALSE(exec_->next_due());

  // Deferred once for spacing, then a retryable failure: no budget left.
  handle(PullReplica{1, 5}, 2);
  // Pull 1 has just gone out, so this one is deferred by the full 250 ms, which uses up the single
  // postponement it is allowed.
  handle(PullReplica{2, 5}, 3);
  clock_.advance(milliseconds(250));
  dispatcher_->prime(DispatchError{"slow", seconds(1)});
  ASSERT_TRUE(handle_due());
  // The text says 2 attempts although this pull was dispatched once: the earlier deferral counts
  // as the other one.
  EXPECT_EQ(last_record().outcome.text, "dispatch retry budget exhausted after 2 attempts");
  EXPECT_EQ(exec_->counters().retried.load(), 1u);
}

TEST_F(ExecutorFixture, AFinalFailureIsRecordedWithTheDispatchersWords) {
  dispatcher_->prime(DispatchError{"placement service unreachable", std::nullopt});
  handle(RequestPlacement{3, std::nullopt, {1, 2}}, 7);
  const ExecutorChainRecord rec = last_record();
  EXPECT_EQ(rec.action_kind, "request_placement");
  EXPECT_EQ(rec.action_id, 7u);
  EXPECT_EQ(rec.outcome, (ExecutorOutcome{ExecutorOutcomeKind::Failed, "placement service unreachable", {}}));
  const auto failures = parts_.failure_ring->records();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].source, "action-id:7");
  EXPECT_EQ(failures[0].reason, "placement service unreachable");
  // The timestamp comes from the executor's manual clock, so it can be compared exactly.
  EXPECT_EQ(failures[0].recorded_at_ms, wall_clock_ms(clock_));
}

TEST_F(ExecutorFixture, AHeldDaemonsActionsAreGatedUntilTheHoldEnds) {
  const DaemonRef held{4, "indexer"};
  exec_->hold_daemon(held, clock_.now() + milliseconds(1500));
  struct Case {
    ExecutorAction action;
    bool gated;
  };
  const Case cases[] = {
      {StartDaemon{held}, true},
      {StopDaemon{held, "desired-state intent: Stop", clock_.now()}, true},
      {ApplyBackoff{held, clock_.now()}, true},
      {StartDaemon{DaemonRef{4, "other"}}, false},  // the name is part of the key
      {RequestEviction{1, 2}, false},
  };
  uint64_t id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(action_kind_name(c.action)));
    const size_t before = emitted();
    handle(c.action, ++id);
    EXPECT_EQ(emitted() - before, c.gated ? 0u : 1u);
    if (c.gated) {
      // The clock stands still during the loop, so each gated case reports the whole 1500 ms.
      // Unlike a scheduled retry, a gated action goes into the failure ring at once.
      EXPECT_EQ(last_record().outcome, (ExecutorOutcome{ExecutorOutcomeKind::Gated, "daemon-backoff", 1500}));
      EXPECT_EQ(parts_.failure_ring->records().back().reason, "gated (daemon-backoff) for 1500 ms");
    }
  }
  EXPECT_EQ(exec_->counters().gated.load(), 3u);
  // Lands exactly on the end of the hold, which no longer counts as held.
  clock_.advance(milliseconds(1500));
  handle(StartDaemon{held}, ++id);
  EXPECT_EQ(last_record().outcome.kind, ExecutorOutcomeKind::Dispatched);
}

TEST_F(ExecutorFixture, SaturationSetsAtTheHighWatermarkAndClearsAtTheLowOne) {
  // A second receiver on the same queue lets the test take actions out while the executor keeps
  // its own to measure the backlog.
  BoundedReceiver<QueuedAction> drain = queue_.receiver;
  for (uint64_t i = 0; i < 999; ++i) ASSERT_TRUE(queue_.sender.try_send(QueuedAction{DropReplica{i}, i, {}}).ok());
  struct Step {
    size_t queued;
    bool saturated;
  };
  // Saturation sets at 1000 and clears only at 200, so 201 still counts as saturated after a peak
  // but 999 on the way up does not. The last step enters it again, which gives two entries and one
  // clearing.
  const Step steps[] = {{999, false}, {1000, true}, {1001, true}, {201, true}, {200, false}, {1000, true}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.queued);
    while (drain.size() > s.queued) ASSERT_TRUE(drain.try_recv().ok());
    while (drain.size() < s.queued) ASSERT_TRUE(queue_.sender.try_send(QueuedAction{DropReplica{0}, 0, {}}).ok());
    // Nothing runs the executor here, so the test takes the sample that backlog() and saturated()
    // then report.
    exec_->sample_backlog();
    EXPECT_EQ(exec_->backlog(), s.queued);
    EXPECT_EQ(exec_->saturated(), s.saturated);
  }
  EXPECT_EQ(exec_->counters().saturation_entered.load(), 2u);
  EXPECT_EQ(exec_->counters().saturation_cleared.load(), 1u);
}

TEST_F(ExecutorFixture, AFailingChainIsCountedAndLoggedAndNothingIsRolledBack) {
  LogCapture logs;
  chain_->fail_with("disk full");
  // The action is dispatched before its record is appended, so the failed append leaves the
  // emission and the dispatched counter as they are.
  handle(CommitMaintenanceTransition{MaintenanceTarget{MaintenanceTargetKind::Recovery, {}}, 7}, 3);
  EXPECT_EQ(emitted(), 1u);
  EXPECT_EQ(exec_->counters().dispatched.load(), 1u);
  EXPECT_EQ(exec_->counters().chain_append_failures.load(), 1u);
  const auto records = logs.records();
  const auto it = std::find_if(records.begin(), records.end(), [](const CapturedLog& r) {
    return r.message ==
           "executor chain append failed; in-memory state stayed consistent but the action's chain record is missing";
  });
  ASSERT_NE(it, records.end());
  EXPECT_EQ(it->field("kind"), "dispatched");
  EXPECT_EQ(it->field("action_id"), "3");
  EXPECT_EQ(it->field("error"), "disk full");
}

TEST(RedoZuExecutorRun, DispatchesDeferredActionsWhenDueAndDropsThemWhenTheQueueCloses) {
  auto rt = make_runtime(2);
  ManualClock clock;
  auto queue = bounded_channel<QueuedAction>(16);
  auto dispatcher = std::make_shared<RecordingDispatcher>();
  ExecutorParts parts;
  parts.dispatcher = dispatcher;
  auto exec = std::make_shared<RedoZuExecutor>(RedoZuConfig::for_node(7), std::move(queue.receiver), parts, clock);
  auto task = spawn(*rt, [exec]() -> asio::awaitable<void> { co_await exec->run(); });
  ASSERT_TRUE(queue.sender.try_send(QueuedAction{PullReplica{1, 5}, 1, clock.now()}).ok());
  ASSERT_TRUE(queue.sender.try_send(QueuedAction{PullReplica{2, 5}, 2, clock.now()}).ok());
  // Counters are the executor's only state other threads may read.
  ASSERT_TRUE(eventually(
      [&] { return dispatcher->emitted().size() == 1 && exec->counters().deferred.load() == 1; }));
  // Time may move only once run() is asleep on the clock; otherwise the advance could come before
  // the wake-up for the deferred pull is set.
  ASSERT_TRUE(clock.wait_for_sleepers(1, seconds(30)));
  clock.advance(milliseconds(250));
  ASSERT_TRUE(eventually([&] { return dispatcher->emitted().size() == 2; }));

  ASSERT_TRUE(queue.sender.try_send(QueuedAction{PullReplica{3, 5}, 3, clock.now()}).ok());
  // Pull 2 went out at the current instant, so pull 3 is deferred. Waiting for the counter makes
  // sure it is already set aside when the queue closes.
  ASSERT_TRUE(eventually([&] { return exec->counters().deferred.load() == 2; }));
  // Replacing the only sender closes the queue. run() then returns without waiting for pull 3, so
  // the emitted count stays at 2.
  queue.sender = BoundedSender<QueuedAction>();
  ASSERT_TRUE(task.blocking_join().ok());
  EXPECT_EQ(dispatcher->emitted().size(), 2u);
  EXPECT_EQ(exec->counters().dispatched.load(), 2u);
}

}  // namespace
}  // namespace zev
