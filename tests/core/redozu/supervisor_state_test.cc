/*
 * Folds events into a SupervisorState and checks what each one leaves behind: maintenance states,
 * freezes, restart delays, avoid entries, holders, leaders and node sets. The fixture folds with
 * its own manual clock, and tick_at moves that clock to an offset from the start before folding a
 * TickEvent. The freeze, crash-loop and avoid-list tests need that tick, because an elapsed
 * deadline is cleared by folding it. Table-driven tests that need independent cases build a new
 * state for each one.
 */
#include "core/redozu/supervisor_state.h"

#include <gtest/gtest.h>

#include "platform/log_capture.h"

namespace zev {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The node whose local state is folded; an event that names kOther must leave local_maintenance
// alone.
constexpr uint64_t kFoldSelf = 7;
constexpr uint64_t kOther = 9;
const DaemonRef kDaemon{42, "indexer"};

// A state folded on a manual clock that starts well past its epoch, so
// window arithmetic never meets the clock's zero.
class StateFold : public ::testing::Test {
 protected:
  // The debug text prints instants as seconds on this clock, so an offset of 2 s appears as 10002s
  // in the expected strings.
  StateFold() : clock_(Instant{} + seconds(10'000), WallTime{}) {}

  void fold(const RedoZuEvent& e) { fold_event(state_, e, kFoldSelf, clock_); }
  // Takes an offset from the start and not a step: after a tick at 299.999 s, asking for 300 s
  // advances the clock by 1 ms.
  void tick_at(Duration since_start) {
    clock_.advance(start_ + since_start - clock_.now());
    fold(TickEvent{});
  }
  Instant at(Duration since_start) const { return start_ + since_start; }

  ManualClock clock_;
  // Must be declared after clock_, because members are initialized in declaration order and this
  // one reads the clock.
  Instant start_ = clock_.now();
  SupervisorState state_;
};

TEST_F(StateFold, ObservedTransitionsFollowOnlyForwardArcs) {
  const Instant t = at(seconds(1));
  // The arcs below use the numbers returned by index(), which follow the order of this array. For
  // example {1, 4} is a drain that fails while entering, and {4, 3} is leaving maintenance after
  // such a failure.
  const MaintenanceState states[] = {
      MaintenanceState::active(),       MaintenanceState::entering(t, std::nullopt),
      MaintenanceState::in_maintenance(t), MaintenanceState::exiting(t),
      MaintenanceState::drain_failed(t, "disk"), MaintenanceState::recovery(t)};
  // Every (from, to) pair: accepted exactly on the arcs and on the same kind.
  const std::set<std::pair<int, int>> arcs = {{0, 1}, {1, 2}, {1, 4}, {2, 3}, {2, 4}, {4, 3}, {3, 5}, {5, 0}};
  for (const MaintenanceState& from : states) {
    for (const MaintenanceState& to : states) {
      SCOPED_TRACE(from.debug() + " -> " + to.debug());
      SupervisorState s;
      s.local_maintenance = from;
      LogCapture logs;
      MaintenanceState observed = to;
      // Moving the time from 1 s to 2 s makes a same-kind observation visible: if accepted, it
      // replaces the whole state and not just the kind.
      observed.since = at(seconds(2));
      fold_event(s, MaintenanceTransitionObserved{kFoldSelf, observed}, kFoldSelf, clock_);
      const bool accepted = from.kind == to.kind || arcs.count({from.index(), to.index()}) == 1;
      EXPECT_EQ(s.local_maintenance, accepted ? observed : from);
      EXPECT_EQ(s.node_maintenance.at(kFoldSelf), to.index());  // recorded even when refused
      EXPECT_EQ(logs.count("MaintenanceTransitionObserved rejected — not a forward arc"), accepted ? 0u : 1u);
    }
  }
}

TEST_F(StateFold, RefusalWarningNamesBothStates) {
  LogCapture logs;
  // Jumps from Active to maintenance without entering first, which is not an arc, so one warning
  // is logged and the state stays Active.
  fold(MaintenanceTransitionObserved{kFoldSelf, MaintenanceState::in_maintenance(at(seconds(0)))});
  const std::vector<CapturedLog> records = logs.records();
  ASSERT_EQ(records.size(), 1u);
  const CapturedLog& r = records[0];
  EXPECT_EQ(r.target, "redozu");
  EXPECT_EQ(r.level, LogLevel::Warn);
  EXPECT_EQ(r.field("current"), "Active");
  EXPECT_EQ(r.field("rejected"), "Maintenance { since: 10000s }");

  // A new reason replaces the old one while already DrainFailed; another
  // node's observation never touches the local state.
  state_.local_maintenance = MaintenanceState::drain_failed(at(seconds(1)), "disk");
  fold(MaintenanceTransitionObserved{kFoldSelf, MaintenanceState::drain_failed(at(seconds(2)), "net")});
  EXPECT_EQ(state_.local_maintenance.reason, "net");
  EXPECT_EQ(state_.local_maintenance.debug(), "DrainFailed { since: 10002s, reason: \"net\" }");
  fold(MaintenanceTransitionObserved{kOther, MaintenanceState::exiting(at(seconds(3)))});
  EXPECT_EQ(state_.local_maintenance.kind, MaintenanceKind::DrainFailed);
  EXPECT_EQ(state_.node_maintenance.at(kOther), 3);
}

// Operator events do not follow the arcs for observed transitions: entering from DrainFailed is
// allowed here, though the same move would be refused as an observation.
TEST_F(StateFold, OperatorMaintenanceEventsSetTheLocalStateDirectly) {
  struct Case {
    const char* name;
    MaintenanceState before;
    AdminEvent event;
    MaintenanceKind after;
    uint64_t node;
    uint8_t node_kind;
  };
  const Instant t = at(seconds(1));
  // An exit starts ExitingMaintenance only from maintenance or DrainFailed, and leaves Active and
  // EnteringMaintenance as they were. The per-node map is written in every case, so it can say 3
  // while the local kind has not changed.
  const Case cases[] = {
      {"enter from drain failed", MaintenanceState::drain_failed(t, "x"), EnterMaintenance{kFoldSelf, {}},
       MaintenanceKind::EnteringMaintenance, kFoldSelf, 1},
      {"exit from active", MaintenanceState::active(), ExitMaintenance{kFoldSelf}, MaintenanceKind::Active, kFoldSelf, 3},
      {"exit from entering", MaintenanceState::entering(t, {}), ExitMaintenance{kFoldSelf},
       MaintenanceKind::EnteringMaintenance, kFoldSelf, 3},
      {"exit from maintenance", MaintenanceState::in_maintenance(t), ExitMaintenance{kFoldSelf},
       MaintenanceKind::ExitingMaintenance, kFoldSelf, 3},
      {"exit from drain failed", MaintenanceState::drain_failed(t, "x"), ExitMaintenance{kFoldSelf},
       MaintenanceKind::ExitingMaintenance, kFoldSelf, 3},
      {"enter for another node", MaintenanceState::active(), EnterMaintenance{kOther, {}}, MaintenanceKind::Active,
       kOther, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SupervisorState s;
    s.local_maintenance = c.before;
    fold_event(s, c.event, kFoldSelf, clock_);
    EXPECT_EQ(s.local_maintenance.kind, c.after);
    EXPECT_EQ(s.node_maintenance.at(c.node), c.node_kind);
  }
}

TEST_F(StateFold, OperatorDeadlinesSaturateInsteadOfAborting) {
  // Deadlines count from the clock's current time, so 30 s asked for at 5 s ends at 35 s.
  tick_at(seconds(5));
  fold(AdminEvent{EnterMaintenance{kFoldSelf, WideDuration::from_secs(30)}});
  EXPECT_EQ(state_.local_maintenance.since, at(seconds(5)));
  EXPECT_EQ(state_.local_maintenance.deadline, at(seconds(35)));
  // Entering again while already entering replaces the deadline, and a duration too long for the
  // clock is clamped to the largest instant instead of overflowing.
  fold(AdminEvent{EnterMaintenance{kFoldSelf, WideDuration::max()}});
  EXPECT_EQ(state_.local_maintenance.deadline, Instant::max());
  fold(AdminEvent{FreezeCluster{WideDuration::max()}});
  EXPECT_EQ(state_.freeze_until, Instant::max());
}

TEST_F(StateFold, FreezeEndsOnATickAtItsDeadline) {
  tick_at(seconds(0));
  fold(AdminEvent{FreezeCluster{WideDuration::from_secs(300)}});
  EXPECT_EQ(state_.freeze_until, at(seconds(300)));
  // One millisecond early the freeze still holds; a tick exactly at the deadline ends it.
  tick_at(seconds(300) - milliseconds(1));
  EXPECT_TRUE(state_.freeze_until.has_value());
  tick_at(seconds(300));
  EXPECT_FALSE(state_.freeze_until.has_value());

  fold(AdminEvent{FreezeCluster{WideDuration::from_secs(1)}});
  // A thaw takes effect when it is folded, with no tick needed.
  fold(AdminEvent{ThawCluster{}});
  EXPECT_FALSE(state_.freeze_until.has_value());
}

TEST_F(StateFold, RepeatedExitsBackOffThenCrashLoop) {
  struct Step {
    Duration exit_at;
    RestartKind kind;
    Duration until;
  };
  // Each exit comes just as the previous delay ends. The delays are 500, 1000, 2000 and 4000 ms;
  // the fifth exit, 7.5 s after the first, turns into a crash loop that lasts 300 s, so until is
  // 7500 + 300000 = 307500 ms.
  const Step steps[] = {
      {milliseconds(0), RestartKind::BackingOff, milliseconds(500)},
      {milliseconds(500), RestartKind::BackingOff, milliseconds(1500)},
      {milliseconds(1500), RestartKind::BackingOff, milliseconds(3500)},
      {milliseconds(3500), RestartKind::BackingOff, milliseconds(7500)},
      {milliseconds(7500), RestartKind::CrashLooping, milliseconds(307'500)},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.exit_at.count());
    fold(DaemonObserved{kDaemon, DaemonExited{at(s.exit_at)}});
    const DaemonRecord& r = state_.daemons.at(kDaemon);
    EXPECT_EQ(r.restart_state, (RestartState{s.kind, at(s.until)}));
    EXPECT_EQ(r.lifecycle, DaemonLifecycle::Stopped);
  }
  // Entering the crash loop also puts the delay back to its starting value, so the next exit after
  // it does not begin at 8 s.
  EXPECT_EQ(state_.daemons.at(kDaemon).current_backoff, milliseconds(500));
  tick_at(milliseconds(307'499));
  EXPECT_EQ(state_.daemons.at(kDaemon).restart_state.kind, RestartKind::CrashLooping);
  // The tick at the deadline releases the daemon to Idle; the one a millisecond before left it
  // looping.
  tick_at(milliseconds(307'500));
  EXPECT_EQ(state_.daemons.at(kDaemon).restart_state.kind, RestartKind::Idle);
}

TEST_F(StateFold, BackoffGrowsToItsCapAndAStableRunResetsIt) {
  DaemonRecord r;
  // Exits a minute apart never form a crash loop; the delay doubles to 60 s.
  const Duration expected[] = {milliseconds(500), seconds(1),  seconds(2),  seconds(4),  seconds(8),
                               seconds(16),       seconds(32), seconds(60), seconds(60)};
  Instant t = at(seconds(0));
  for (Duration d : expected) {
    SCOPED_TRACE(d.count());
    // Called directly on a record, without an event. After 32 s the next doubling would be 64 s,
    // which the cap turns into 60 s.
    record_exit(r, t);
    EXPECT_EQ(r.restart_state.until - t, d);
    t += seconds(61);
  }

  fold(DaemonObserved{kDaemon, DaemonStarted{at(seconds(0))}});
  fold(DaemonObserved{kDaemon, DaemonExited{at(seconds(1))}});
  fold(DaemonObserved{kDaemon, DaemonExited{at(seconds(2))}});
  // The field holds the delay for the next exit, not the last one used: the exits at 1 s and 2 s
  // used 500 ms and 1 s.
  EXPECT_EQ(state_.daemons.at(kDaemon).current_backoff, seconds(2));
  fold(DaemonObserved{kDaemon, DaemonStarted{at(seconds(59))}});  // 59 s after the last start: too soon
  EXPECT_EQ(state_.daemons.at(kDaemon).crash_times.size(), 2u);
  // Comes 62 s after the start at 59 s, long enough to forget the two crashes and return the delay
  // to 500 ms.
  fold(DaemonObserved{kDaemon, DaemonStarted{at(seconds(121))}});
  const DaemonRecord& d = state_.daemons.at(kDaemon);
  EXPECT_EQ(d.current_backoff, milliseconds(500));
  EXPECT_TRUE(d.crash_times.empty());
  EXPECT_EQ(d.lifecycle, DaemonLifecycle::Running);

  // A forced restart of a daemon that was never observed must not create a record for it.
  fold(AdminEvent{ForceRestartDaemon{DaemonRef{1, "unknown"}}});
  EXPECT_FALSE(state_.daemons.contains(DaemonRef{1, "unknown"}));
}

TEST_F(StateFold, AvoidListFlushesByScope) {
  struct Case {
    const char* name;
    AdminEvent event;
    std::vector<uint64_t> left;
  };
  // A local flush or a clear names the node whose own list is emptied, so one meant for another
  // node changes nothing here. Only the on-peer scope picks a single entry, the one about peer 3.
  const Case cases[] = {
      {"global", FlushAvoidLists{AvoidFlushGlobal{}}, {}},
      {"local, this node", FlushAvoidLists{AvoidFlushLocal{kFoldSelf}}, {}},
      {"local, another node", FlushAvoidLists{AvoidFlushLocal{kOther}}, {3, 4}},
      {"on peer", FlushAvoidLists{AvoidFlushOnPeer{3}}, {4}},
      {"clear, this node", ClearAvoidList{kFoldSelf}, {}},
      {"clear, another node", ClearAvoidList{kOther}, {3, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SupervisorState s;
    s.avoid_list[3] = {"slow", at(seconds(10))};
    s.avoid_list[4] = {std::nullopt, at(seconds(20))};
    fold_event(s, c.event, kFoldSelf, clock_);
    std::vector<uint64_t> left;
    for (const auto& [node, entry] : s.avoid_list) left.push_back(node);
    EXPECT_EQ(left, c.left);
  }
  state_.avoid_list[3] = {"slow", at(seconds(10))};
  state_.avoid_list[4] = {std::nullopt, at(seconds(20))};
  // Entry 3 expires at exactly 10 s and is removed by this tick, while entry 4 lasts until 20 s.
  tick_at(seconds(10));
  EXPECT_FALSE(state_.avoid_list.contains(3));
  EXPECT_TRUE(state_.avoid_list.contains(4));
}

TEST_F(StateFold, HoldersLeadersAndNodeSets) {
  fold(ReplicaHolderObserved{HolderChange::Removed, 1, 5});
  EXPECT_FALSE(state_.holders.contains(1));  // a missing chain stays missing
  // Being elected also makes the node a holder, which is why 5 appears in the set below although
  // only 6 was added.
  fold(LeaderElected{1, 5});
  fold(ReplicaHolderObserved{HolderChange::Added, 1, 6});
  EXPECT_EQ(state_.holders.at(1), (std::set<uint64_t>{5, 6}));
  EXPECT_EQ(state_.leaders.at(1), 5u);
  // Losing the lead removes node 5 from the holders as well as from the leaders.
  fold(LeaderLost{1, 5});
  EXPECT_FALSE(state_.leaders.contains(1));
  EXPECT_EQ(state_.holders.at(1), (std::set<uint64_t>{6}));
  // The chain comes last in this event, whereas LeaderElected puts it first.
  fold(LeaderObserved{true, 6, 1});
  EXPECT_EQ(state_.leaders.at(1), 6u);
  fold(LeaderObserved{false, 0, 1});
  EXPECT_FALSE(state_.leaders.contains(1));
  // Taking away the last holder leaves an empty set under the chain, unlike a chain that was never
  // seen.
  fold(ReplicaHolderObserved{HolderChange::Lost, 1, 6});
  EXPECT_TRUE(state_.holders.at(1).empty());

  fold(NodeSetObserved{8, 5, 100, true});
  fold(NodeSetObserved{8, 5, 101, true});
  fold(NodeSetObserved{8, 6, 102, true});
  EXPECT_EQ(state_.node_sets.at(8), (NodeSet{{5, 6}, 102}));
  // A removal keeps the set's latest time at 102 and does not take the 0 carried by the event.
  fold(NodeSetObserved{8, 5, 0, false});
  EXPECT_EQ(state_.node_sets.at(8), (NodeSet{{6}, 102}));

  fold(AdminEvent{ForceEvictReplica{1, 6}});
  fold(AdminEvent{ForceCutover{1, 5}});
  EXPECT_EQ(state_.forced_evictions.size(), 1u);
  EXPECT_EQ(state_.forced_cutovers.size(), 1u);
  EXPECT_EQ(event_name(RedoZuEvent{ShutdownEvent{}}), "Shutdown");
  EXPECT_EQ(event_name(RedoZuEvent{MaintenanceTransitionObserved{}}), "MaintenanceTransitionObserved");
}

}  // namespace
}  // namespace zev
