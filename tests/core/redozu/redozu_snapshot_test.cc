/*
 * Checks how build_snapshot turns supervisor state, desired replica counts, peer inventory and
 * queued actions into rows where instants have become milliseconds relative to the build instant.
 * The fixture owns the sources, so a test fills its members and then calls build with the instant
 * it wants. Times are set as offsets from t0_, which makes an expected count a plain subtraction.
 */
#include "core/redozu/redozu_snapshot.h"

#include <gtest/gtest.h>

namespace zev {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr uint64_t kSnapshotSelf = 7;

class SnapshotFixture : public ::testing::Test {
 protected:
  RedoZuSnapshot build(Instant at) {
    // Four sources are null here, and the first test still expects recent_failures to point at an
    // empty list and runtime_epoch_id to be 0.
    const SnapshotSources sources{state_, desired_, inventory_, emitted_, nullptr, nullptr, nullptr, nullptr, kSnapshotSelf};
    return build_snapshot(at, sources);
  }

  Instant t0_ = ManualClock().now();
  SupervisorState state_;
  std::map<uint64_t, uint32_t> desired_;
  PeerInventoryTable inventory_;
  std::deque<QueuedAction> emitted_;
};

TEST_F(SnapshotFixture, RowsComeFromEverySourceAndMillisecondsNeverGoNegative) {
  DaemonRecord stopped;
  stopped.lifecycle = DaemonLifecycle::Stopped;
  stopped.stopped_at = t0_ + seconds(1);
  stopped.exited_at = t0_ + seconds(3);  // the later of the two counts
  // The build happens at 10 s, so a restart due at 12 s has 2000 ms left.
  stopped.restart_state = RestartState{RestartKind::BackingOff, t0_ + seconds(12)};
  state_.daemons[DaemonRef{10, "b"}] = stopped;
  DaemonRecord running;
  running.lifecycle = DaemonLifecycle::Running;
  running.started_at = t0_ + seconds(4);
  running.health = DaemonHealth{DaemonHealthKind::Degraded, "slow"};
  state_.daemons[DaemonRef{9, "a"}] = running;

  state_.holders[1] = {5, 3};
  state_.leaders[1] = 5;
  desired_[1] = 2;
  desired_[4] = 3;  // no holders yet

  state_.peer_rtt[5] = milliseconds(42);
  state_.peer_health[6] = PeerHealth::Degraded;
  state_.node_maintenance[6] = 2;
  PeerInventory inv;
  inv.mem_total_bytes = 1024;
  inventory_[8] = inv;  // known only from the inventory

  state_.avoid_list[5] = AvoidEntry{"rtt", t0_ + seconds(5)};  // past by now, not yet swept
  state_.avoid_list[6] = AvoidEntry{std::nullopt, t0_ + seconds(20)};
  state_.freeze_until = t0_ + seconds(15);
  // Entered at 2 s with a deadline at 30 s: a build at 10 s reports 8000 ms elapsed and 20000 ms
  // remaining.
  state_.local_maintenance = MaintenanceState::entering(t0_ + seconds(2), t0_ + seconds(30));
  emitted_.push_back(QueuedAction{DropReplica{1}, 3, t0_ + seconds(8)});

  const RedoZuSnapshot s = build(t0_ + seconds(10));
  ASSERT_EQ(s.daemons.size(), 2u);
  // Rows are keyed by the daemon's number and sorted by it, so 9 comes first although 10 was
  // inserted first.
  EXPECT_EQ(s.daemons.begin()->first, 9u);
  const SnapshotDaemonRow& a = s.daemons.at(9);
  EXPECT_EQ(a.name, "a");
  EXPECT_EQ(a.age_ms, 6000u);
  EXPECT_EQ(a.placement, kSnapshotSelf);
  EXPECT_EQ(a.health, running.health);
  const SnapshotDaemonRow& b = s.daemons.at(10);
  EXPECT_EQ(b.age_ms, 7000u);
  EXPECT_EQ(b.restart_state, (SnapshotRestart{RestartKind::BackingOff, 2000}));

  EXPECT_EQ(s.replicas.at(1), (SnapshotReplicaRow{{3, 5}, 2, 5}));
  EXPECT_EQ(s.replicas.at(4), (SnapshotReplicaRow{{}, 3, std::nullopt}));

  // The peers are the union of the sources: 5 has only a round-trip time, 6 only health and
  // maintenance, 8 only an inventory. A health or time that no source supplied stays unset.
  ASSERT_EQ(s.peers.size(), 3u);
  EXPECT_EQ(s.peers.at(5).rtt_ms, 42u);
  EXPECT_FALSE(s.peers.at(5).health);
  EXPECT_EQ(s.peers.at(6).health, PeerHealth::Degraded);
  EXPECT_EQ(s.peers.at(6).maintenance, MaintenanceKind::Maintenance);
  EXPECT_FALSE(s.peers.at(8).rtt_ms);
  EXPECT_FALSE(s.peers.at(8).health);
  EXPECT_EQ(s.peers.at(8).inventory.mem_total_bytes, 1024u);

  EXPECT_EQ(s.avoid_list.at(5).ttl_ms, 0u);
  EXPECT_EQ(s.avoid_list.at(6), (SnapshotAvoidRow{std::nullopt, 10000}));
  EXPECT_EQ(s.freeze_remaining_ms, 5000u);
  EXPECT_EQ(s.local_maintenance, (MaintenanceView{MaintenanceKind::EnteringMaintenance, 8000, 20000, {}}));
  ASSERT_EQ(s.recently_emitted->size(), 1u);
  EXPECT_EQ(s.recently_emitted->at(0), (EmittedEventRef{3, "drop_replica", 2000}));
  EXPECT_TRUE(s.recent_failures->empty());
  EXPECT_EQ(s.runtime_epoch_id, 0u);
}

TEST_F(SnapshotFixture, SnapshotsOfOneStateAtTwoInstantsDifferOnlyInTheirMilliseconds) {
  state_.avoid_list[5] = AvoidEntry{"rtt", t0_ + seconds(50)};
  emitted_.push_back(QueuedAction{DropReplica{1}, 3, t0_});
  const RedoZuSnapshot early = build(t0_ + seconds(1));
  const RedoZuSnapshot late = build(t0_ + seconds(2));
  // The avoid entry has 49000 ms left in one and 48000 ms in the other, and the action's age is
  // 1000 ms against 2000 ms.
  EXPECT_FALSE(early == late);
  EXPECT_TRUE(build(t0_) == build(t0_));
  // The lists compare by content, not by identity.
  RedoZuSnapshot copy = early;
  copy.recently_emitted = std::make_shared<const std::vector<EmittedEventRef>>(*early.recently_emitted);
  EXPECT_TRUE(copy == early);
  copy.admin_audit = std::make_shared<const std::vector<AdminAuditEntry>>(1);
  EXPECT_FALSE(copy == early);
}

}  // namespace
}  // namespace zev
