/*
 * Checks that forgetting a peer clears its state alone: node 7 loses its subscription and claim.
 */
#include "core/rpc/rpc_node_state.h"

#include <gtest/gtest.h>

namespace zev {
namespace {

TEST(RpcNodeState, AFailedPeerTakesItsSubscriptionsAndClaim) {
  ManualClock clock;
  RpcNodeState rpc(clock);
  EXPECT_EQ(rpc.fragment_permits.available(), RpcNodeState::kFragmentTransferPermits);
  rpc.subscriptions.insert(7, 1, {std::make_shared<const std::string>("a"), 0});
  // Same channel and name as node 7's, so a removal that ignored the node would show.
  rpc.subscriptions.insert(8, 1, {std::make_shared<const std::string>("a"), 0});
  ASSERT_TRUE(rpc.claims.claim(7));
  rpc.forget_peer(7);
  EXPECT_FALSE(rpc.subscriptions.contains(7, 1, "a"));
  EXPECT_TRUE(rpc.subscriptions.contains(8, 1, "a"));
  EXPECT_FALSE(rpc.claims.holds(7));
}

}  // namespace
}  // namespace zev
