/*
 * Checks how desired state is compared with actual state and turned into actions. The first tests
 * call reconcile_rules directly and compare the list it returns; the later ones run
 * ActionHandOff::pass, which puts actions on a bounded queue and adds what depends on earlier
 * passes: action ids, suppression of repeats, avoid entries, cooldowns and drop counts. Most cases
 * are table rows that set up the state, run one pass and name the expected actions. Time moves
 * only when a test advances the manual clock, so limits can be hit exactly.
 */
#include "core/redozu/reconcile.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "platform/log_capture.h"
#include "tests/core/redozu/scorer_support.h"

namespace zev {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::TableScorer;

constexpr uint64_t kReconcileSelf = 7;
const DaemonRef kIndexer{4, "indexer"};

DaemonRecord daemon_in(DaemonLifecycle lifecycle) {
  DaemonRecord r;
  r.lifecycle = lifecycle;
  return r;
}

class ReconcileFixture : public ::testing::Test {
 protected:
  ReconcileFixture() : loop_(RedoZuConfig::for_node(kReconcileSelf), LoopSinks{}, clock_) {}

  SupervisorState& state() { return loop_.state(); }
  Instant now() const { return clock_.now(); }
  // Runs the rules without the hand-off, so nothing is queued. The default null scorer is enough
  // for the rules that need no fresh scores.
  std::vector<ExecutorAction> rules(ReplicaScorer* scorer = nullptr) {
    return reconcile_rules(loop_, tables_, scores_, scorer, now());
  }

  ManualClock clock_;
  LoopState loop_;
  ReconcileTables tables_;
  ScoreCache scores_;
};

using Actions = std::vector<ExecutorAction>;

// A daemon meant to run but placed on node 9 is treated here like one with a Stop intent, down to
// the same reason text. One that is already stopping gets no second stop, and one without a
// placement may start here.
TEST_F(ReconcileFixture, DaemonRules) {
  struct Case {
    const char* name;
    DaemonIntentKind intent;
    std::optional<uint64_t> placement;
    std::optional<DaemonLifecycle> local;
    Actions expected;
  };
  // A stop gives the daemon 30 seconds from the time of the pass.
  const Instant deadline = now() + seconds(30);
  const StopDaemon stop{kIndexer, "desired-state intent: Stop", deadline};
  const Case cases[] = {
      {"placed elsewhere, stopped here", DaemonIntentKind::Run, 9, DaemonLifecycle::Stopped, {}},
      {"placed elsewhere, running here", DaemonIntentKind::Run, 9, DaemonLifecycle::Running, {stop}},
      {"placed elsewhere, starting here", DaemonIntentKind::Run, 9, DaemonLifecycle::Starting, {stop}},
      {"placed elsewhere, stopping here", DaemonIntentKind::Run, 9, DaemonLifecycle::Stopping, {}},
      {"placed elsewhere, absent here", DaemonIntentKind::Run, 9, std::nullopt, {}},
      {"stop intent, running", DaemonIntentKind::Stop, std::nullopt, DaemonLifecycle::Running, {stop}},
      {"stop intent, absent", DaemonIntentKind::Stop, std::nullopt, std::nullopt, {}},
      {"run intent, absent", DaemonIntentKind::Run, kReconcileSelf, std::nullopt, {StartDaemon{kIndexer}}},
      {"run intent, running", DaemonIntentKind::Run, std::nullopt, DaemonLifecycle::Running, {}},
      {"run intent, stopped", DaemonIntentKind::Run, std::nullopt, DaemonLifecycle::Stopped, {StartDaemon{kIndexer}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    loop_.daemon_intents = {{kIndexer, c.intent}};
    // The cases share one loop, so the placement and the daemon record of the previous case have
    // to go before this one is set up.
    loop_.daemon_placements.clear();
    if (c.placement) loop_.daemon_placements[kIndexer] = *c.placement;
    state().daemons.clear();
    if (c.local) state().daemons[kIndexer] = daemon_in(*c.local);
    EXPECT_EQ(rules(), c.expected);
  }
}

// In local_replica_intents, false means hold the replica and true means drop it. Desired counts
// and forced orders are acted on only by the node that leads the chain, so those cases set a
// leader, and the ones led by 9 expect nothing.
TEST_F(ReconcileFixture, ReplicaRules) {
  struct Case {
    const char* name;
    std::function<void(LoopState&)> setup;
    Actions expected;
  };
  auto holders = [](LoopState& l, uint64_t chain, std::set<uint64_t> h) { l.state().holders[chain] = std::move(h); };
  auto lead = [](LoopState& l, uint64_t chain, uint64_t node) { l.state().leaders[chain] = node; };
  // Where a choice exists it is predictable. With holders 3, 5 and 9 and a desired count of 2, the
  // lowest id, 3, is evicted; with two forced evictions, the first listed, 9, replaces that
  // choice, and the pass still emits just one. A shortage gives one request that excludes the
  // present holders. A forced cutover to 5 excludes 3 and 9 but not 5 itself, although 5 already
  // holds the chain.
  const Case cases[] = {
      {"hold: pull from the lowest other holder",
       [&](LoopState& l) {
         holders(l, 1, {5, 9});
         l.local_replica_intents[1] = false;
       },
       {PullReplica{1, 5}}},
      {"hold: already held here",
       [&](LoopState& l) {
         holders(l, 1, {kReconcileSelf});
         l.local_replica_intents[1] = false;
       },
       {}},
      {"hold: nobody to pull from", [&](LoopState& l) { l.local_replica_intents[1] = false; }, {}},
      {"drop: held here",
       [&](LoopState& l) {
         holders(l, 1, {5, kReconcileSelf});
         l.local_replica_intents[1] = true;
       },
       {DropReplica{1}}},
      {"drop: not held here",
       [&](LoopState& l) {
         holders(l, 1, {5});
         l.local_replica_intents[1] = true;
       },
       {}},
      {"desired, no holder row",
       [&](LoopState& l) {
         lead(l, 2, kReconcileSelf);
         l.desired_replica_counts[2] = 2;
       },
       {RequestPlacement{2, std::nullopt, {}}}},
      {"desired 0, no holder row",
       [&](LoopState& l) {
         lead(l, 2, kReconcileSelf);
         l.desired_replica_counts[2] = 0;
       },
       {}},
      {"desired, too few",
       [&](LoopState& l) {
         lead(l, 2, kReconcileSelf);
         holders(l, 2, {9, 3});
         l.desired_replica_counts[2] = 3;
       },
       {RequestPlacement{2, std::nullopt, {3, 9}}}},
      {"desired, too many",
       [&](LoopState& l) {
         lead(l, 2, kReconcileSelf);
         holders(l, 2, {9, 3, 5});
         l.desired_replica_counts[2] = 2;
       },
       {RequestEviction{2, 3}}},
      {"desired, led elsewhere",
       [&](LoopState& l) {
         lead(l, 2, 9);
         holders(l, 2, {9, 3, 5});
         l.desired_replica_counts[2] = 2;
       },
       {}},
      {"desired, no leader",
       [&](LoopState& l) {
         holders(l, 2, {9, 3, 5});
         l.desired_replica_counts[2] = 2;
       },
       {}},
      {"a forced eviction wins over the count rule",
       [&](LoopState& l) {
         lead(l, 2, kReconcileSelf);
         holders(l, 2, {9, 3, 5});
         l.desired_replica_counts[2] = 2;
         l.state().forced_evictions = {{2, 9}, {2, 5}};
       },
       {RequestEviction{2, 9}}},
      {"forced eviction of a chain led elsewhere",
       [&](LoopState& l) {
         lead(l, 2, 9);
         l.state().forced_evictions = {{2, 9}};
       },
       {}},
      {"forced cutover excludes the other holders",
       [&](LoopState& l) {
         lead(l, 2, kReconcileSelf);
         holders(l, 2, {9, 3, 5});
         l.state().forced_cutovers = {{2, 5}};
       },
       {RequestPlacement{2, 5, {3, 9}}}},
      {"forced cutover without a holder row",
       [&](LoopState& l) {
         lead(l, 2, kReconcileSelf);
         l.state().forced_cutovers = {{2, 5}};
       },
       {RequestPlacement{2, 5, {}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new loop for each case keeps intents, leaders and forced orders from leaking into the next
    // one.
    LoopState fresh(RedoZuConfig::for_node(kReconcileSelf), LoopSinks{}, clock_);
    c.setup(fresh);
    EXPECT_EQ(reconcile_rules(fresh, tables_, scores_, nullptr, now()), c.expected);
  }
}

// Each row gives the local maintenance state with daemons and holders, and expects either one
// transition or none. States that only an operator can leave, maintenance and failed drain, stay
// put however old they are.
TEST_F(ReconcileFixture, MaintenanceRules) {
  using K = MaintenanceTargetKind;
  auto commit = [](K kind, std::string reason = {}) {
    return Actions{CommitMaintenanceTransition{MaintenanceTarget{kind, std::move(reason)}, kReconcileSelf}};
  };
  // The lifecycle is Running, so only the health can hold back the exit in the case that uses this
  // record.
  DaemonRecord degraded = daemon_in(DaemonLifecycle::Running);
  degraded.health = DaemonHealth{DaemonHealthKind::Degraded, "slow disk"};
  struct Case {
    const char* name;
    MaintenanceState m;
    std::map<DaemonRef, DaemonRecord> daemons;
    std::map<uint64_t, std::set<uint64_t>> holders;
    Actions expected;
  };
  const Instant t = now();
  // Limits are inclusive: a drain deadline equal to now has been reached, and 300 seconds in
  // recovery are enough where 299 are not. The failed drain reports the time since it began, here
  // 1500 ms. Only what this node runs or holds blocks a drain, so a replica on node 5 does not
  // matter, and without a deadline a running daemon keeps the state at entering even after 900
  // seconds.
  const Case cases[] = {
      {"entering, drained", MaintenanceState::entering(t, std::nullopt),
       {{kIndexer, daemon_in(DaemonLifecycle::Stopped)}}, {{1, {5}}}, commit(K::Maintenance)},
      {"entering, a daemon runs, no deadline", MaintenanceState::entering(t - seconds(900), std::nullopt),
       {{kIndexer, daemon_in(DaemonLifecycle::Running)}}, {}, {}},
      {"entering, a replica held, deadline ahead", MaintenanceState::entering(t - seconds(1), t + milliseconds(1)),
       {}, {{1, {kReconcileSelf}}}, {}},
      {"entering, deadline reached", MaintenanceState::entering(t - milliseconds(1500), t), {}, {{1, {kReconcileSelf}}},
       commit(K::DrainFailed, "drain deadline elapsed after 1500ms")},
      {"exiting, every daemon running and healthy", MaintenanceState::exiting(t),
       {{kIndexer, daemon_in(DaemonLifecycle::Running)}}, {}, commit(K::Recovery)},
      {"exiting, no daemon", MaintenanceState::exiting(t), {}, {}, commit(K::Recovery)},
      {"exiting, one degraded", MaintenanceState::exiting(t), {{kIndexer, degraded}}, {}, {}},
      {"exiting, one starting", MaintenanceState::exiting(t), {{kIndexer, daemon_in(DaemonLifecycle::Starting)}}, {},
       {}},
      {"recovery, held long enough", MaintenanceState::recovery(t - seconds(300)), {}, {}, commit(K::Active)},
      {"recovery, not yet", MaintenanceState::recovery(t - seconds(299)), {}, {}, {}},
      {"maintenance stays", MaintenanceState::in_maintenance(t - seconds(9000)), {}, {}, {}},
      {"drain failed stays", MaintenanceState::drain_failed(t - seconds(9000), "x"), {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state().local_maintenance = c.m;
    state().daemons = c.daemons;
    state().holders = c.holders;
    EXPECT_EQ(rules(), c.expected);
  }
}

// A hand-off onto a queue the test reads.
class HandOffFixture : public ReconcileFixture {
 protected:
  // hand_off_ takes the queue's sender and the drop counter, and members are initialised in the
  // order they are declared. It must therefore stay below queue_ and dropped_.
  explicit HandOffFixture(size_t capacity = 64)
      : queue_(bounded_channel<QueuedAction>(capacity)), hand_off_(queue_.sender, capacity, dropped_) {}

  // Runs one pass and then empties the queue, so the result holds that pass's actions alone and
  // the next pass starts with all its room.
  std::vector<QueuedAction> pass(ReplicaScorer* scorer = nullptr) {
    hand_off_.pass(loop_, tables_, scores_, scorer, now());
    std::vector<QueuedAction> out;
    for (auto got = queue_.receiver.try_recv(); got.ok(); got = queue_.receiver.try_recv()) out.push_back(*got);
    return out;
  }

  BoundedChannel<QueuedAction> queue_;
  std::shared_ptr<std::atomic<uint64_t>> dropped_ = std::make_shared<std::atomic<uint64_t>>(0);
  ActionHandOff hand_off_;
};

// While the backoff lasts, the daemon gets an ApplyBackoff in place of a start, and the same
// backoff is not sent twice. At exactly two seconds it counts as over, although the record still
// says BackingOff.
TEST_F(HandOffFixture, BackoffIsHandedOffOnceAndStartFollowsWhenItEnds) {
  loop_.daemon_intents[kIndexer] = DaemonIntentKind::Run;
  DaemonRecord r = daemon_in(DaemonLifecycle::Stopped);
  r.restart_state = RestartState{RestartKind::BackingOff, now() + seconds(2)};
  state().daemons[kIndexer] = r;
  const Instant until = now() + seconds(2);
  auto first = pass();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].action, ExecutorAction(ApplyBackoff{kIndexer, until}));
  EXPECT_EQ(first[0].action_id, 1u);
  EXPECT_TRUE(pass().empty());
  clock_.advance(seconds(2));
  auto after = pass();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].action, ExecutorAction(StartDaemon{kIndexer}));
  // The empty pass in between used up no id, so the numbering goes on with 2.
  EXPECT_EQ(after[0].action_id, 2u);
  EXPECT_EQ(after[0].emitted_at, now());
  EXPECT_EQ(hand_off_.recently_emitted().size(), 2u);
}

// The limit is strict: 250 ms passes and 251 ms is slow. The hand-off itself writes the avoid
// entry when it emits the mark, and that entry silences the rule until a tick removes it.
TEST_F(HandOffFixture, ASlowPeerIsMarkedOnceUntilItsAvoidEntryExpires) {
  state().peer_rtt = {{3, milliseconds(250)}, {5, milliseconds(251)}};
  auto first = pass();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].action, ExecutorAction(MarkAvoid{5, "rtt-degradation: 251 ms", seconds(300)}));
  ASSERT_TRUE(state().avoid_list.contains(5));
  EXPECT_EQ(state().avoid_list.at(5), (AvoidEntry{"rtt-degradation: 251 ms", now() + seconds(300)}));
  EXPECT_TRUE(pass().empty());
  // Tick expires the entry; the peer is still slow.
  clock_.advance(seconds(300));
  loop_.apply(TickEvent{});
  EXPECT_EQ(pass().size(), 1u);
}

TEST_F(HandOffFixture, AFreezeDiscardsForcedActionsWithoutEmittingAnything) {
  // This node has to lead chain 2, or the forced orders would produce nothing even without a
  // freeze and the test would show nothing.
  state().leaders[2] = kReconcileSelf;
  state().forced_evictions = {{2, 9}};
  state().forced_cutovers = {{2, 5}};
  state().peer_rtt = {{5, seconds(1)}};
  state().freeze_until = now() + seconds(60);
  EXPECT_TRUE(pass().empty());
  EXPECT_TRUE(state().forced_evictions.empty());
  EXPECT_TRUE(state().forced_cutovers.empty());
  state().freeze_until.reset();
  auto thawed = pass();
  ASSERT_EQ(thawed.size(), 1u);  // only the round-trip rule: the forced ones were consumed
  EXPECT_EQ(action_kind_name(thawed[0].action), "mark_avoid");
}

// The cases run in order on one scorer and one hand-off, so cooldown, clock and cost carry over
// from row to row. An eviction needs a low fresh score, a gain above the cost, and 300 seconds
// since the last eviction.
TEST_F(HandOffFixture, ScoreRuleEvictsALowHolderWorthMovingAndThenCoolsDown) {
  TableScorer scorer;
  scorer.scores = {{3, 0.2f}, {5, 0.9f}};
  // Node 11 offers 0.9 against holder 3's 0.2, which is the gain of 0.7 used below.
  scorer.alternative = {{11, 0.9f}};
  state().leaders[1] = kReconcileSelf;
  state().holders[1] = {3, 5};
  // This is the cached copy of the scores. It stays at 0.2 for holder 3 throughout, so the later
  // case with a fresh 0.5 shows that a low cached score alone does not evict.
  scores_[1].scores = {{3, 0.2f}, {5, 0.9f}};
  struct Case {
    const char* name;
    std::function<void()> setup;
    bool evicts;
  };
  const Case cases[] = {
      {"gain 0.7 above 0.2", [] {}, true},
      {"cooling down after that eviction", [] {}, false},
      {"cooled down", [&] { clock_.advance(seconds(300)); }, true},
      {"cost outweighs the gain",
       [&] {
         clock_.advance(seconds(300));
         scorer.cost = MigrationCost{seconds(5), seconds(2), 1.0f};  // 7 s * 0.1 = 0.7 >= 0.7
       },
       false},
      {"a bad cost weight counts as 1",
       [&] { scorer.cost = MigrationCost{seconds(3), seconds(3), std::nanf("")}; },  // 0.6 < 0.7
       true},
      {"the fresh score is no longer low",
       [&] {
         clock_.advance(seconds(300));
         scorer.scores[3] = 0.5f;
       },
       false},
      {"gain too small",
       [&] {
         // The gain is now 0.4 - 0.2 = 0.2, and the cost of 0.6 set two cases earlier still
         // stands.
         scorer.scores[3] = 0.2f;
         scorer.alternative = {{11, 0.4f}};
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    auto out = pass(&scorer);
    EXPECT_EQ(out.size(), c.evicts ? 1u : 0u);
    if (c.evicts && !out.empty()) {
      EXPECT_EQ(out[0].action, ExecutorAction(RequestEviction{1, 3}));
    }
  }
}

class TinyHandOff : public HandOffFixture {
 protected:
  // With room for one action, the second one in a pass is dropped unless the test reads the queue
  // in between.
  TinyHandOff() : HandOffFixture(1) {}
};

TEST_F(TinyHandOff, DroppedActionsAreCountedAndProducedAgainNextPass) {
  LogCapture logs;
  // Both peers are slow and the daemon must start, so one pass yields three actions. The hand-off
  // is called directly in this test, because the fixture's pass() would empty the queue.
  state().peer_rtt = {{5, seconds(1)}, {6, seconds(1)}};
  loop_.daemon_intents[kIndexer] = DaemonIntentKind::Run;
  // The start fills the queue; both marks are dropped.
  hand_off_.pass(loop_, tables_, scores_, nullptr, now());
  EXPECT_EQ(dropped_->load(), 2u);
  auto records = logs.records();
  // The drops of a pass share one log record, which names the first kind lost and how many there
  // were.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "reconcile output dropped — action queue full");
  EXPECT_EQ(records[0].field("dropped"), "2");
  EXPECT_EQ(records[0].field("first_kind"), "mark_avoid");
  EXPECT_EQ(records[0].field("queue_capacity"), "1");
  // Nothing was recorded for the dropped marks: the next pass asks again.
  EXPECT_TRUE(state().avoid_list.empty());
  ASSERT_TRUE(queue_.receiver.try_recv().ok());
  // With the start gone, the mark for 5 comes first and takes the slot just freed; the mark for 6
  // is dropped once more, so only 5 gets an avoid entry.
  loop_.daemon_intents.clear();
  hand_off_.pass(loop_, tables_, scores_, nullptr, now());
  auto next = queue_.receiver.try_recv();
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next->action, ExecutorAction(MarkAvoid{5, "rtt-degradation: 1000 ms", seconds(300)}));
  EXPECT_TRUE(state().avoid_list.contains(5));
  EXPECT_FALSE(state().avoid_list.contains(6));

  logs.clear();
  // Peer 5 is already on the avoid list, so only the mark for 6 is left to fail, this time on a
  // closed queue. The kind is then logged as "?", and the count of 1 covers this pass and not the
  // running total.
  queue_.receiver.close();
  hand_off_.pass(loop_, tables_, scores_, nullptr, now());
  records = logs.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].field("first_kind"), "?");
  EXPECT_EQ(records[0].field("dropped"), "1");
}

}  // namespace
}  // namespace zev
