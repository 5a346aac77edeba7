#include "core/zori/egress/route_withdraw_arm.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "core/zori/announce_node.h"
#include "core/zori/egress/liveness.h"
#include "core/zori/egress/route_withdraw.h"
#include "core/zori/route_table.h"
#include "mesh_support.h"

namespace zev {
namespace route_withdraw_arm_test {
namespace {

using egress_test::Mesh;

// Node 1 holds peers 2 and 3 and knows destination 4 by one of the ways
// below; then a peer withdraws 4. Only the way 4 was reached may make node
// 1 take 4 for gone, and never while a live session straight to 4 stands.
TEST(RouteWithdrawArm, OnlyTheWayADestinationWasReachedMarksItGone) {
  enum class Way {
    NextHop,    // a held route through the sender
    AgedOut,    // the route through the sender aged out
    Announced,  // the sender passed on 4's announcement; the route went through 3 and aged out
    Stranger,   // the route through 2 aged out; 3 withdraws
  };
  struct Case {
    const char* label;
    Way way;
    bool direct_session;
    bool marked;
  } cases[] = {
      {"the next hop", Way::NextHop, false, true},
      {"the next hop, a live session to it", Way::NextHop, true, false},
      {"the aged-out route's next hop", Way::AgedOut, false, true},
      {"the aged-out route's next hop, a live session to it", Way::AgedOut, true, false},
      {"the announcement's neighbour", Way::Announced, false, true},
      {"a stranger", Way::Stranger, false, false},
      {"a stranger, a live session to it", Way::Stranger, true, false},
  };
  constexpr NodeId kDest = 4;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Mesh m(4);
    m.link(1, 2);
    m.link(1, 3);
    if (c.direct_session) m.link(1, kDest);
    EgressNode& n1 = *m.node(1).egress;
    n1.sessions->routes = n1.routes;  // one table, as the node has it
    std::vector<std::pair<NodeId, NodeId>> marks;
    n1.hooks.destination_unreachable = [&](NodeId dest, NodeId via) { marks.emplace_back(dest, via); };

    const NodeId hop = c.way == Way::Announced ? 3 : 2;
    n1.routes->offer_route_candidate(kDest, m.node(hop).addr, hop, 1);
    if (c.way == Way::Announced) learn_announced_path(*n1.sessions, kDest, 2, 3);
    // The session's own route would outlive the others: without it only
    // the session itself is left.
    if (c.direct_session) {
      ASSERT_TRUE(n1.routes->write_if_token(kDest, n1.routes->entry(kDest)->token, [](RouteEntry& e, WriteOutcome&) {
        e.second = RouteSlot{};
      }).ok());
    }
    if (c.way != Way::NextHop) {
      const Duration expiry = n1.liveness->settings.route_expiry();
      m.clock.advance(expiry + std::chrono::seconds(1));
      n1.routes->expire_slots(expiry);
      ASSERT_FALSE(n1.routes->entry(kDest));
    }
    const NodeId sender = c.way == Way::Stranger ? 3 : 2;
    const auto w = RouteWithdrawal{kDest, 7}.encode();
    dispatch_route_withdraw(m.node(1).egress, std::vector<ByteSpan>{w}, sender);
    ASSERT_EQ(n1.withdraw_counters->received.load(), 1u);
    const std::vector<std::pair<NodeId, NodeId>> want =
        c.marked ? std::vector<std::pair<NodeId, NodeId>>{{kDest, sender}} : std::vector<std::pair<NodeId, NodeId>>{};
    EXPECT_EQ(marks, want);
  }
}

}  // namespace
}  // namespace route_withdraw_arm_test
}  // namespace zev
