#include "adapters/mcp/node_mesh_link.h"

#include <gtest/gtest.h>

#include "core/announce/announcement_tables.h"
#include "core/capabilities/capability_fold.h"
#include "core/zori/egress/egress_node.h"
#include "core/zori/egress/route_withdraw_arm.h"
#include "core/zori/node.h"
#include "core/zori/session_tables.h"
#include "platform/hex_id.h"
#include "platform/runtime.h"
#include "sdk/loopback_mesh_support.h"
#include "sdk/zori.h"
#include "support/runtime_support.h"

namespace zev::mcp {
namespace node_mesh_link_test {
namespace {

using testing::eventually;

// A provider P and a caller C attached to a hub A: C holds P's
// announcement as A passed it on.
class NodeMeshLinkTest : public ::testing::Test {
 protected:
  testing::LoopbackMesh mesh_{0x5A};
  Runtime& rt() { return mesh_.runtime(); }
  void announce(size_t index) { mesh_.announce(mesh_.at(index), "node-mesh-link-test", true); }
};

// The hub withdraws its route to P, as its failure detector's give-up does.
// With no other way to P the caller takes P for gone, naming the hub; a
// direct session to P, or P announced again, keeps it from being gone.
TEST_F(NodeMeshLinkTest, AProviderWhoseLastRouteIsWithdrawnIsGone) {
  struct Case {
    const char* label;
    bool direct_session;  // the caller also holds a session straight to P
    bool announced_again;
    bool gone;
  } cases[] = {
      {"withdrawn, no other route", false, false, true},
      {"withdrawn, another route", true, false, false},
      {"withdrawn, then announced again", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const size_t p_index = mesh_.size();
    std::shared_ptr<ZoriNode> p = mesh_.start();
    std::shared_ptr<ZoriNode> hub = mesh_.start();
    std::shared_ptr<ZoriNode> caller = mesh_.start();
    mesh_.attach(p, hub);
    mesh_.attach(caller, hub);
    if (c.direct_session) mesh_.attach(caller, p);
    announce(p_index);
    const NodeId pid = p->node_id();
    ASSERT_TRUE(eventually([&] { return caller->folds().capability->entry_generation(pid).has_value(); }));
    const uint64_t generation = *caller->folds().capability->entry_generation(pid);
    NodeMeshLink link(caller);
    EXPECT_EQ(link.gone(pid), std::nullopt);

    // P falls silent towards the hub, as a killed process does: once a
    // liveness pass of its own has run, nothing of it is on the way to the
    // hub that could teach the caller a route again.
    p->egress()->partitioned->insert(PeerAddr::udp(hub->local_addr()), Unit{});
    const uint64_t passes = p->egress()->liveness->counters->passes.load();
    ASSERT_TRUE(eventually([&] { return p->egress()->liveness->counters->passes.load() > passes; }));
    const uint64_t received = caller->egress()->withdraw_counters->received.load();
    auto sent = rt().block_on(broadcast_route_withdrawal(hub->egress(), pid, std::nullopt));
    ASSERT_TRUE(sent.ok());
    ASSERT_TRUE(eventually([&] { return caller->egress()->withdraw_counters->received.load() > received; }));

    if (c.announced_again) {
      p->egress()->partitioned->remove(PeerAddr::udp(hub->local_addr()));
      announce(p_index);
      ASSERT_TRUE(eventually([&] { return caller->folds().capability->entry_generation(pid) != generation; }));
      EXPECT_EQ(caller->unreachable_origins().find(pid), std::nullopt);
    }
    // The withdrawal is counted as it arrives, before the receive loop has
    // judged it: a mark that is due is waited for.
    if (c.gone) ASSERT_TRUE(eventually([&] { return link.gone(pid).has_value(); }));
    const std::optional<std::string> why = link.gone(pid);
    ASSERT_EQ(why.has_value(), c.gone) << why.value_or("");
    // Nothing leads to it: a call is not even tried. Both texts name how
    // long ago the withdrawal came, which moves between the two reads.
    const std::optional<std::string> refused = link.unreachable(pid);
    ASSERT_EQ(refused.has_value(), c.gone) << refused.value_or("");
    if (c.gone) {
      const std::string withdrew = "no route left to it: node " + hex_u64(hub->node_id()) + " withdrew the last one";
      EXPECT_EQ(why->find(withdrew), 0u) << *why;
      EXPECT_EQ(refused->find(withdrew), 0u) << *refused;
    }
  }
}

}  // namespace
}  // namespace node_mesh_link_test
}  // namespace zev::mcp
