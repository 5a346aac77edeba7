#include "core/compute/migration_aborter.h"

#include <gtest/gtest.h>

#include <memory>

#include "core/compute/migration_handler.h"
#include "core/zori/inbound/live_node_support.h"
#include "core/zori/maintenance.h"

namespace zev {
namespace {

struct StillDaemon : HostedDaemon {
  std::string name() const override { return "still"; }
  std::optional<Bytes> snapshot_state() override { return Bytes(20000, 1); }
};

// A running node moves a daemon it hosts to a node it cannot reach, so the
// move waits until the aborter ends it.
class MigrationAborterLive : public inbound_test::LiveMeshTest {};

TEST_F(MigrationAborterLive, EndsTheMoveThisNodeOrchestratesOnce) {
  inbound_test::LiveNode& a = add_node();
  std::vector<std::shared_ptr<MaintenanceSweep>> sweeps;
  install_migration_arm(*a.dispatch.arms, a.id(), a.egress_node, sweeps);
  auto handler = std::make_shared<MigrationHandler>(
      MigrationHandlerSettings{a.id(), PeerScope{PeerScope::AnyAdmittedPeer{}}}, a.node->clock(),
      std::make_shared<DaemonRegistry>(a.node->clock()), std::make_shared<DaemonFactoryRegistry>());
  install_migration_handler(a.node, handler);
  EntityKeypair identity = EntityKeypair::generate();
  const uint64_t o = identity.origin_hash();
  ASSERT_TRUE(handler->daemons().register_host(o, std::make_shared<DaemonHost>(std::make_shared<StillDaemon>(),
                                                                                 identity.clone()))
                  .ok());
  HandlerMigrationAborter aborter(a.node, handler);
  EXPECT_FALSE(aborter.is_noop());

  ASSERT_TRUE(start_migration(*a.node, *handler, o, a.id(), 0x7777).ok());
  ASSERT_TRUE(handler->orchestrator(o).has_value());
  ASSERT_TRUE(aborter.abort(o).ok());
  EXPECT_TRUE(handler->idle());
  EXPECT_TRUE(handler->daemons().contains(o));

  auto again = aborter.abort(o);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message().rfind("migration-abort dispatcher failed: ", 0), 0u) << again.error().message();
  install_migration_handler(a.node, nullptr);
}

}  // namespace
}  // namespace zev
