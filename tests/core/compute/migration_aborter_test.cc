/*
 * Checks on running nodes that aborting a migration ends its records and leaves the daemon with
 * its source. One test calls the aborter directly on a move whose target never answers; the other
 * submits KillMigration to a supervisor while the target is held just after its restore. Both
 * install live handlers, register the daemon and only then start the move. A repeated abort must
 * fail, and each path is recognised by its own message prefix.
 */
#include "core/compute/migration_aborter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "core/compute/live_migration.h"
#include "core/compute/migration_handler.h"
#include "core/redozu/loop_state.h"
#include "core/redozu/redozu_runtime.h"

namespace zev {
namespace migration_aborter_test {
namespace {

struct StillDaemon : HostedDaemon {
  std::string name() const override { return "still"; }
  // Large enough to travel in several chunks.
  std::optional<Bytes> snapshot_state() override { return Bytes(20000, 1); }
};

struct StillFactory : DaemonFactory {
  // Drops the snapshot bytes, since these tests check where the daemon is hosted and not its
  // state.
  Result<std::shared_ptr<HostedDaemon>, DaemonHostError> restore(Bytes) override {
    return std::shared_ptr<HostedDaemon>(std::make_shared<StillDaemon>());
  }
};

// A running node moves a daemon it hosts to a node it cannot reach, so the
// move waits until the aborter ends it.
class MigrationAborterLive : public inbound_test::LiveMeshTest {};

TEST_F(MigrationAborterLive, EndsTheMoveThisNodeOrchestratesOnce) {
  inbound_test::LiveNode& a = add_node();
  std::vector<std::shared_ptr<MaintenanceSweep>> sweeps;
  auto handler = migration_test::install_live_handler(a, sweeps);
  EntityKeypair identity = EntityKeypair::generate();
  const uint64_t o = identity.origin_hash();
  ASSERT_TRUE(handler->daemons().register_host(o, std::make_shared<DaemonHost>(std::make_shared<StillDaemon>(),
                                                                                 identity.clone()))
                  .ok());
  HandlerMigrationAborter aborter(a.node, handler);
  EXPECT_FALSE(aborter.is_noop());

  // No node 0x7777 was added to the mesh, so no reply can advance the move before the abort.
  ASSERT_TRUE(start_migration(*a.node, *handler, o, a.id(), 0x7777).ok());
  ASSERT_TRUE(handler->orchestrator(o).has_value());
  ASSERT_TRUE(aborter.abort(o).ok());
  // This node is orchestrator and source at once, so idle() covers both roles.
  EXPECT_TRUE(handler->idle());
  EXPECT_TRUE(handler->daemons().contains(o));

  auto again = aborter.abort(o);
  ASSERT_FALSE(again.ok());
  // rfind from position 0 can match only at the start, so this tests the prefix and leaves the
  // detail after it open.
  EXPECT_EQ(again.error().message().rfind("migration-abort dispatcher failed: ", 0), 0u) << again.error().message();
  install_migration_handler(a.node, nullptr);
}

// A supervisor beside the orchestrating node's handler: its KillMigration
// reaches a move under way, and the target, which had already restored the
// daemon, gives it up while the source keeps it.
TEST_F(MigrationAborterLive, ASupervisorsKillMigrationReachesTheTarget) {
  inbound_test::LiveNode& a = add_node();
  inbound_test::LiveNode& b = add_node();
  connect(a, b);
  // The target holds the move right after its restore until the abort left.
  migration_test::RestoreHold held;
  std::vector<std::shared_ptr<MaintenanceSweep>> sweeps;
  auto ha = migration_test::install_live_handler(a, sweeps);
  auto hb = migration_test::install_live_handler(b, sweeps, held.hooks());

  EntityKeypair identity = EntityKeypair::generate();
  const uint64_t o = identity.origin_hash();
  ASSERT_TRUE(ha->daemons().register_host(o, std::make_shared<DaemonHost>(std::make_shared<StillDaemon>(),
                                                                          identity.clone()))
                  .ok());
  // Needed before the move starts, or the target refuses the first chunk for want of a factory.
  // Naming a as orchestrator makes b refuse chunks from other peers.
  hb->factories().register_factory(
      o, DaemonFactoryRegistration{std::make_shared<StillFactory>(), a.id(), make_keypair_handle(identity.clone())});

  RuntimeParts parts;
  // The aborter goes into the sinks before parts is moved into the runtime.
  install_migration_aborter(parts.sinks, a.node, ha);
  std::unique_ptr<RedoZuRuntime> supervisor = RedoZuRuntime::start(*rt, a.id(), a.node->clock(), std::move(parts));

  ASSERT_TRUE(start_migration(*a.node, *ha, o, a.id(), b.id()).ok());
  ASSERT_TRUE(inbound_test::eventually([&] { return held.restored(); }));
  ASSERT_TRUE(hb->daemons().contains(o));
  ASSERT_TRUE(supervisor->handle().try_submit(AdminEvent{KillMigration{o}}).ok());
  // The submit does not show that the abort ran; the vanished orchestrator record does.
  ASSERT_TRUE(inbound_test::eventually([&] { return !ha->orchestrator(o).has_value(); }));
  EXPECT_TRUE(supervisor->failure_ring()->records().empty());
  // Released any earlier, the move could reach its cutover, after which an abort is refused.
  held.let_go();

  // The target learns of the abort by message, so its cleanup has to be waited for.
  ASSERT_TRUE(inbound_test::eventually([&] { return hb->idle() && !hb->daemons().contains(o); }));
  EXPECT_FALSE(hb->activated(o).has_value());
  EXPECT_TRUE(ha->idle());
  EXPECT_TRUE(ha->daemons().contains(o));

  // Nothing is left to abort: the supervisor records the refusal.
  ASSERT_TRUE(supervisor->handle().try_submit(AdminEvent{KillMigration{o}}).ok());
  ASSERT_TRUE(inbound_test::eventually([&] { return !supervisor->failure_ring()->records().empty(); }));
  const std::vector<FailureRecord> failures = supervisor->failure_ring()->records();
  // Exactly one record: the first kill succeeded and added none.
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].source, "kill-migration:" + std::to_string(o));
  EXPECT_EQ(failures[0].reason.rfind("migration-abort dispatcher error: ", 0), 0u) << failures[0].reason;
  auto stopped = rt->block_on(supervisor->stop());
  ASSERT_TRUE(stopped.ok());
  EXPECT_TRUE(*stopped);
  install_migration_handler(a.node, nullptr);
  install_migration_handler(b.node, nullptr);
}

}  // namespace
}  // namespace migration_aborter_test
}  // namespace zev
