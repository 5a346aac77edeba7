/*
 * Drives SupervisorTick by hand and checks the snapshot it publishes and the counter that tells
 * readers the content changed. A tick advances the clock, applies a TickEvent to the loop state,
 * then runs the pass at the instant that event recorded. Results go to the shared block, and
 * emitted actions go into a bounded channel. The tests change the loop state, a probe or a
 * migration source between ticks and compare the published result.
 */
#include "core/redozu/supervisor_tick.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace zev {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr uint64_t kTickSelf = 7;

class InventoryOf final : public InventoryProbe {
 public:
  std::vector<std::pair<uint64_t, PeerInventory>> sample() override { return {{8, PeerInventory{}}}; }
};

// One loop's tick pass run by hand: Tick, then the pass at its instant.
class TickFixture : public ::testing::Test {
 protected:
  // The channel and the emitted list both get a limit of 1024, and 99 comes back as
  // runtime_epoch_id in the snapshot.
  TickFixture()
      : loop_(RedoZuConfig::for_node(kTickSelf), sinks(), clock_),
        actions_(bounded_channel<QueuedAction>(1024)),
        tick_(shared_, actions_.sender, 1024, 99) {}

  LoopSinks sinks() {
    LoopSinks s;
    // Gives record_failure somewhere to write, so that the snapshot can list the failures.
    s.failure_ring = std::make_shared<FailureRing>();
    return s;
  }
  void tick(Duration after = milliseconds(250)) {
    clock_.advance(after);
    // Must come before run, because tick_time is optional and dereferenced on the next line;
    // applying the event is what sets it.
    loop_.apply(TickEvent{});
    tick_.run(loop_, *loop_.state().tick_time);
  }
  uint64_t changes() const { return shared_.snapshot->changes.get(); }
  std::shared_ptr<const RedoZuSnapshot> latest() const { return shared_.snapshot->latest.load(); }

  // Declaration order matters here: loop_ is built from clock_, and tick_ from shared_ and the
  // sender in actions_.
  ManualClock clock_;
  LoopState loop_;
  SupervisorShared shared_;
  BoundedChannel<QueuedAction> actions_;
  SupervisorTick tick_;
};

TEST_F(TickFixture, TheChangeCounterMovesOnlyWhenTheContentChanges) {
  loop_.apply(PeerRttObserved{5, milliseconds(10)});
  struct Step {
    const char* name;
    std::function<void()> event;
    uint64_t changes;
  };
  // Counts are running totals, and each event is followed by one tick. A daemon intent that stays
  // set emits an action every tick, so the repeat counts as a change. The idle step after the NaN
  // saturation matters because NaN never equals itself, and a plain comparison would report a
  // change on every tick.
  const Step steps[] = {
      {"first tick", [] {}, 1},
      {"idle tick", [] {}, 1},
      {"another idle tick, a second later", [&] { clock_.advance(seconds(1)); }, 1},
      {"an action emitted", [&] { loop_.daemon_intents[DaemonRef{4, "x"}] = DaemonIntentKind::Run; }, 2},
      {"the same action emitted again", [] {}, 3},
      {"a log line", [&] {
         // Stops the repeated action, so the log line is the only change in this step.
         loop_.daemon_intents.clear();
         loop_.apply(LogLine{std::nullopt, "hello", LogLevel::Info});
       }, 4},
      {"idle again", [] {}, 4},
      {"a failure recorded", [&] { loop_.record_failure("x", "y"); }, 5},
      // Remaining and elapsed values shrink and grow every tick; only the
      // instants behind them count.
      // (A replica held here keeps the drain pending, with nothing to hand off.)
      {"local maintenance with a drain deadline", [&] {
         loop_.apply(ReplicaHolderObserved{HolderChange::Added, 1, kTickSelf});
         loop_.apply(AdminEvent{EnterMaintenance{kTickSelf, WideDuration::from_secs(30)}});
       }, 6},
      {"idle while the deadline nears", [&] { clock_.advance(seconds(5)); }, 6},
      {"a cluster freeze", [&] { loop_.apply(AdminEvent{FreezeCluster{WideDuration::from_secs(600)}}); }, 7},
      {"idle while the freeze runs down", [&] { clock_.advance(seconds(5)); }, 7},
      {"a daemon whose saturation is not a number",
       [&] { loop_.apply(DaemonObserved{DaemonRef{9, "d"}, DaemonSaturation{std::nanf("")}}); }, 8},
      {"idle with that daemon", [] {}, 8},
      {"the same failure text again", [&] { loop_.record_failure("x", "y"); }, 9},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    s.event();
    tick();
    EXPECT_EQ(changes(), s.changes);
  }
  const auto snap = latest();
  EXPECT_EQ(snap->runtime_epoch_id, 99u);
  EXPECT_EQ(snap->log_ring->size(), 1u);
  // Two failures with the same text are kept as two entries, which is why the repeat moved the
  // counter.
  EXPECT_EQ(snap->recent_failures->size(), 2u);
  EXPECT_EQ(snap->recently_emitted->size(), 2u);
  // 11.75 s have passed since maintenance was entered with 30 s, so the deadline is still ahead.
  EXPECT_TRUE(snap->local_maintenance.deadline_remaining_ms);
  EXPECT_TRUE(snap->freeze_remaining_ms);
  EXPECT_EQ(snap->peers.at(5).rtt_ms, 10u);
}

// Returns a copy of next on each call, so a test edits that list between ticks to script a move.
class ScriptedMigrations final : public MigrationSource {
 public:
  std::vector<MigrationProgress> rows() override { return next; }
  std::vector<MigrationProgress> next;
};

// A move's elapsed times grow with every tick; only the rest of its row is
// a change.
TEST_F(TickFixture, AMovesRowChangesTheCounterOnlyWhenMoreThanItsTimesChanged) {
  auto moves = std::make_shared<ScriptedMigrations>();
  // A separate shared block gives this tick its own change counter; the fixture's tick_ is not run
  // in this test.
  SupervisorShared shared;
  shared.migrations = moves;
  SupervisorTick tick(shared, actions_.sender, 1024, 99);
  auto run = [&](const std::function<void(std::vector<MigrationProgress>&)>& change) {
    change(moves->next);
    clock_.advance(milliseconds(250));
    loop_.apply(TickEvent{});
    tick.run(loop_, *loop_.state().tick_time);
    return shared.snapshot->changes.get();
  };
  MigrationProgress row{0x42, MigrationPhase::Transfer, 100, 1, 2, 50, std::nullopt, 0, 10, 0};
  struct Step {
    const char* name;
    std::function<void(std::vector<MigrationProgress>&)> change;
    uint64_t changes;
  };
  // A row appearing or going away counts as a change, as does any edit beyond elapsed_ms and
  // age_in_phase_ms. The new phase resets its age too, but moves the counter by only one.
  const Step steps[] = {
      {"first tick, no move", [](auto&) {}, 1},
      {"a move appears", [&](auto& rows) { rows = {row}; }, 2},
      {"only its times grow", [](auto& rows) { rows[0].elapsed_ms += 250, rows[0].age_in_phase_ms += 250; }, 2},
      {"more of the snapshot passed", [](auto& rows) { rows[0].progress_pct = 40; }, 3},
      {"the snapshot's size is known", [](auto& rows) { rows[0].snapshot_bytes = 14100; }, 4},
      {"a new phase", [](auto& rows) { rows[0].phase = MigrationPhase::Replay, rows[0].age_in_phase_ms = 0; }, 5},
      {"times again", [](auto& rows) { rows[0].elapsed_ms += 9; }, 5},
      {"the move ends", [](auto& rows) { rows.clear(); }, 6},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(run(s.change), s.changes);
  }
}

TEST_F(TickFixture, ProbesFeedTheStateAndTheSnapshotInOneTick) {
  // Added after tick_ was built, and still sampled, because the registry is reached through the
  // shared block. Node 8 showing up after a single tick means the probes run before the snapshot
  // is built.
  shared_.probes->add(std::shared_ptr<InventoryProbe>(std::make_shared<InventoryOf>()));
  tick();
  ASSERT_TRUE(latest()->peers.contains(8));
  EXPECT_FALSE(latest()->peers.at(8).rtt_ms);
}

TEST_F(TickFixture, TheEmittedListKeepsTheNewestActionsAndActionIdsKeepGrowing) {
  // The intent is never cleared, so each of the 1030 ticks emits one action.
  loop_.daemon_intents[DaemonRef{4, "x"}] = DaemonIntentKind::Run;
  BoundedReceiver<QueuedAction> executor = actions_.receiver;
  for (int i = 0; i < 1030; ++i) {
    tick(milliseconds(1));
    // Taking each action out at once keeps the channel of 1024 from filling up before the loop
    // ends.
    ASSERT_TRUE(executor.try_recv().ok());
  }
  const auto& emitted = tick_.hand_off().recently_emitted();
  EXPECT_EQ(emitted.size(), 1024u);
  // Ids run from 1 to 1030 and the list keeps 1024, so 1 to 6 are gone and 7 is the oldest left.
  EXPECT_EQ(emitted.front().action_id, 7u);
  EXPECT_EQ(emitted.back().action_id, 1030u);
  // The snapshot is built before the cut: it also shows the oldest one.
  EXPECT_EQ(latest()->recently_emitted->size(), 1025u);
}

}  // namespace
}  // namespace zev
