// Org routing on a started node: start task 9, the resolver and route
// lookup wired at build, the session-event rule and the supervisor's end at
// shutdown.
#include <gtest/gtest.h>

#include "core/capabilities/org_membership_cert.h"
#include "core/org/node_org_state.h"
#include "core/org/org_capability_grant.h"
#include "core/org/org_support.h"
#include "core/zori/session_tables.h"
#include "platform/log_capture.h"
#include "platform/shutdown_signal.h"
#include "zori_test_support.h"

namespace zev {
namespace {

using zori_test::build_node;
using zori_test::eventually;
using zori_test::loopback_config;
using zori_test::make_runtime;
using zori_test::shutdown_node;

constexpr const char* kDuplicateStart =
    "org routing: the supervisor is already running; ignoring the duplicate start. The global "
    "private-discovery drain is minted exactly once per node.";
constexpr const char* kWedged =
    "shutdown: a background task did not exit and could not be cancelled; it is wedged in a "
    "non-cancellable section and shutdown is proceeding without it";

struct OrgRoutingNode : ::testing::Test {
  std::unique_ptr<Runtime> rt = make_runtime();
  OrgKeypair org = testing::org_key(1);
  OwnerAudienceCredential audience = OwnerAudienceCredential::generate(org.org_id());

  void start(const std::shared_ptr<ZoriNode>& node) {
    auto r = rt->block_on([&]() -> asio::awaitable<Status<AdapterError>> {
      co_return ZoriNode::start_task(node);
    });
    ASSERT_TRUE(r.ok() && r->ok());
  }
  // Makes the node a member of the org on a floor store of its own.
  void adopt(ZoriNode& node) {
    auto cert = OrgMembershipCert::issue(org, node.keypair()->entity_id(), 1, 3600);
    ASSERT_TRUE(cert.ok());
    auto authority = std::make_shared<const NodeAuthority>(NodeAuthority{
        testing::memory_floor_store(), NodeAuthorityConfig{1, org.org_id(), *cert, 0},
        audience.clone()});
    ASSERT_TRUE(node.install_org_authority(authority).ok());
  }
  // An owner-audience selector of the org.
  AudienceSelector owner_selector() const { return testing::owner_selector(org.org_id(), audience.audience_handle, "zrpc:echo"); }
  OrgRoutingStatus status(const ZoriNode& node) const { return *node.org_routing_cell()->load(); }
};

TEST_F(OrgRoutingNode, StartRunsTheSupervisorSessionEventsRebuildRoutesShutdownEndsIt) {
  auto node = build_node(*rt, loopback_config());
  ASSERT_TRUE(node);
  adopt(*node);
  PrivateDiscoverySource& discovery = *node->org().discovery;
  const AudienceSelector s = owner_selector();
  discovery.register_selector(s, 1);
  EXPECT_EQ(status(*node), OrgRoutingStatus::fenced());

  LogCapture capture;
  start(node);
  // The first incarnation rebuilds the selector and turns warm. It resolved
  // (nobody offers it yet): an empty route list read from the routing
  // snapshot the node was built with.
  ASSERT_TRUE(eventually([&] { return status(*node) == OrgRoutingStatus::warm(1); }));
  EXPECT_EQ(node->org_routing_stats()->incarnation.load(), 1u);
  EXPECT_TRUE(node->org().scoped->drain_claim()->load());
  EXPECT_EQ(discovery.incarnation(), 1u);
  auto route = discovery.route(s);
  ASSERT_NE(route, nullptr);
  EXPECT_EQ(route->lookup_version, 0u);
  EXPECT_TRUE(route->routes->empty());

  // A session change publishes routing snapshot 1; its event drops the
  // route read at 0, and the woken supervisor reads it again at 1.
  SessionLayer& layer = node->sessions();
  std::optional<uint64_t> g;
  {
    std::lock_guard lock(layer.install_lock);
    g = layer.org_routing_step_locked();
  }
  ASSERT_EQ(g, 1u);
  EXPECT_EQ(node->org().route_lookup->live_version(), 1u);
  layer.org_notifier->notify_session_event(*g);
  EXPECT_EQ(discovery.stats().routes_dropped.load(), 1u);
  ASSERT_TRUE(eventually([&] {
    auto r = discovery.route(s);
    return r && r->lookup_version == 1;
  }));
  EXPECT_NE(discovery.route(s)->discovery, route->discovery);
  EXPECT_EQ(status(*node), OrgRoutingStatus::warm(1));
  EXPECT_EQ(node->org_routing_stats()->incarnation.load(), 1u);

  // Shutdown's wait sees the supervisor end its incarnation on its own.
  shutdown_node(*rt, node);
  EXPECT_EQ(status(*node), OrgRoutingStatus::fenced());
  EXPECT_FALSE(node->org().scoped->drain_claim()->load());
  EXPECT_EQ(discovery.incarnation(), std::nullopt);
  EXPECT_EQ(capture.count(kWedged), 0u);
  EXPECT_EQ(capture.count(kDuplicateStart), 0u);
}

// A node whose supervisor is already started (the flag is set), and a
// node already shutting down, start without spawning one: nothing takes
// the drain, the selector stays unbuilt and routing stays fenced.
TEST_F(OrgRoutingNode, NoSecondSupervisorAndNoneWhileShuttingDown) {
  struct Case {
    const char* name;
    bool already_started;
    bool shutting_down;
    size_t warnings;
  };
  const Case cases[] = {
      {"already started", true, false, 1},
      {"shutting down", false, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto node = build_node(*rt, loopback_config());
    ASSERT_TRUE(node);
    adopt(*node);
    const AudienceSelector s = owner_selector();
    node->org().discovery->register_selector(s, 1);
    if (c.already_started) node->org().routing_supervisor_started.store(true);
    if (c.shutting_down) node->shutdown_signal()->set();

    LogCapture capture;
    start(node);
    EXPECT_TRUE(node->started());
    EXPECT_TRUE(node->org().routing_supervisor_started.load());
    EXPECT_EQ(capture.count(kDuplicateStart), c.warnings);
    for (const auto& r : capture.records()) {
      if (r.message == kDuplicateStart) {
        EXPECT_EQ(r.level, LogLevel::Warn);
      }
    }
    shutdown_node(*rt, node);
    EXPECT_EQ(node->org_routing_stats()->incarnation.load(), 0u);
    EXPECT_FALSE(node->org().scoped->drain_claim()->load());
    EXPECT_EQ(node->org().discovery->artifact(s), nullptr);
    EXPECT_EQ(node->org().discovery->dirty_selectors().count(s), 1u);
    EXPECT_EQ(status(*node), OrgRoutingStatus::fenced());
  }
}

}  // namespace
}  // namespace zev
