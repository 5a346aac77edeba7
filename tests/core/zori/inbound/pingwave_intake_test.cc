// Pingwaves through a hub of many real nodes on loopback, all on one
// injected clock: every peer behind the hub comes to hold a route to a node
// on the hub's far side, and keeps it.
#include "core/zori/inbound/pingwave_intake.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/zori/config.h"
#include "core/zori/egress/egress_node.h"
#include "core/zori/node.h"
#include "core/zori/proximity_graph.h"
#include "core/zori/route_table.h"
#include "core/zori/session_tables.h"
#include "core/zori/zori_test_support.h"
#include "platform/clock.h"

namespace zev {
namespace pingwave_intake_test {
namespace {

using zori_test::build_node;
using zori_test::eventually;
using zori_test::loopback_config;
using zori_test::make_runtime;
using zori_test::shutdown_node;
using zori_test::start_node;

// A hub with `n` peers and one more node, `far`, that only the hub reaches.
// Nothing re-announces: what the peers learn of `far` comes from its waves.
struct HubMesh {
  ManualClock clock;
  std::unique_ptr<Runtime> rt = make_runtime(2);
  std::shared_ptr<ZoriNode> hub, far;
  std::vector<std::shared_ptr<ZoriNode>> peers;
  size_t sleepers = 0;

  explicit HubMesh(size_t n) {
    hub = add();
    far = add();
    // Each node's heartbeat runs an interval after its start: starts spread
    // over one interval keep the passes of all of them off the same tick.
    const Duration apart = ZoriNodeConfig{}.heartbeat_interval.to_runtime() / (n + 1);
    for (size_t i = 0; i < n; ++i) {
      clock.advance(apart);
      peers.push_back(add());
      connect(*peers.back(), *hub);
    }
    clock.advance(apart);
    connect(*far, *hub);
    sleepers = testing::settled_sleepers(clock);
  }
  ~HubMesh() {
    for (auto& p : peers) shutdown_node(*rt, p);
    shutdown_node(*rt, far);
    shutdown_node(*rt, hub);
    rt->stop();
  }

  std::shared_ptr<ZoriNode> add() {
    ZoriNodeConfig c = loopback_config();
    c.direct_upgrade_enabled = false;
    c.reannounce_interval = WideDuration::max();
    NodeEnvironment env;
    env.clock = &clock;
    auto node = build_node(*rt, std::move(c), std::move(env));
    EXPECT_TRUE(node && start_node(*rt, node));
    return node;
  }
  void connect(ZoriNode& from, const ZoriNode& to) {
    auto r = rt->block_on(from.connect_via(PeerAddr::udp(to.local_addr()), to.noise_public_key(),
                                           to.node_id()));
    ASSERT_TRUE(r.ok() && r->ok());
  }

  // Moves time on by `d`; waits for the timers that fired to sleep again and
  // for the hub to have taken in every pingwave sent to it, so no tick's
  // datagrams pile up on the next.
  void step(Duration d) {
    clock.advance(d);
    if (!clock.wait_for_sleepers(sleepers, std::chrono::seconds(2))) {
      sleepers = testing::settled_sleepers(clock);
    }
    (void)eventually([&] { return hub->egress()->proximity->pingwaves_received.load() >= sent_to_hub(); },
                     std::chrono::seconds(5));
  }
  uint64_t sent_to_hub() const {
    uint64_t sent = far->egress()->liveness->counters->pingwaves_sent.load();
    for (const auto& p : peers) sent += p->egress()->liveness->counters->pingwaves_sent.load();
    return sent;
  }
  size_t holding_route_to_far() const {
    size_t k = 0;
    for (const auto& p : peers) k += p->sessions().routes->next_hop(far->node_id()).has_value();
    return k;
  }
};

// More peers than the pass-on bound times the waves of one route lifetime:
// a window of the bound alone would come round to a peer only after its
// route from the last wave expired. Every peer learns the route within one
// route lifetime and holds it at every heartbeat after, up to the first
// re-announce.
TEST(PingwaveIntake, EveryPeerBehindALargeHubHoldsAFarNodesRouteWithinARouteLifetime) {
  constexpr size_t kPeers = 300;
  const ZoriNodeConfig defaults;
  const size_t lifetime_waves =
      RouteTable::kDefaultMaxAge / defaults.heartbeat_interval.to_runtime();
  ASSERT_GT(kPeers, defaults.pingwave_pass_on_peers * lifetime_waves);
  HubMesh m(kPeers);
  const Duration tick = std::chrono::milliseconds(250);
  const Duration beat = defaults.heartbeat_interval.to_runtime();
  const Duration until = defaults.reannounce_interval.to_runtime();
  Duration elapsed{};
  while (elapsed < until) {
    for (Duration in_beat{}; in_beat < beat; in_beat += tick) m.step(tick);
    elapsed += beat;
    if (elapsed < RouteTable::kDefaultMaxAge) continue;
    SCOPED_TRACE(std::to_string(elapsed.count() / 1'000'000'000) + " s after the far node joined");
    ASSERT_TRUE(eventually([&] { return m.holding_route_to_far() == kPeers; }, std::chrono::seconds(5)))
        << m.holding_route_to_far() << " of " << kPeers << " peers hold a route to the far node";
  }
}

}  // namespace
}  // namespace pingwave_intake_test
}  // namespace zev
