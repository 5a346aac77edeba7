#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/zori/egress/peer_failure.h"
#include "core/zori/egress/route_withdraw_arm.h"
#include "egress_test_support.h"
#include "mesh_support.h"
#include "platform/log.h"
#include "wire/stream.h"

namespace zev {
namespace {

using namespace std::chrono_literals;
using egress_test::eventually;
using egress_test::Mesh;

TEST(EgressMesh, TwoNodesKeepALiveLinkAndDetectEachOthersDeath) {
  Mesh m(2);
  m.link(1, 2);
  m.run(30);  // 150 s of heartbeats: nobody is suspected
  EXPECT_EQ(m.node(1).egress->detector->state(2), PeerLiveness::Alive);
  EXPECT_EQ(m.node(2).egress->detector->state(1), PeerLiveness::Alive);
  EXPECT_GE(m.node(2).egress->liveness->counters->heartbeats_sent.load(), 30u);

  m.node(2).down = true;
  m.run(11);  // 55 s
  EXPECT_EQ(m.node(1).egress->detector->state(2), PeerLiveness::Alive);
  m.run(1);  // 60 s: suspect
  EXPECT_EQ(m.node(1).egress->detector->state(2), PeerLiveness::Suspect);
  // A link to 2 refreshed now would outlive the liveness pass's aging: only
  // the failure handler takes it out.
  ProximityGraph& graph = *m.node(1).egress->proximity;
  graph.upsert_edge(proximity_id_of(1), proximity_id_of(2), 0, m.clock.now());
  m.run(6);  // 90 s: dead, and the failure handler ran
  EXPECT_EQ(m.node(1).egress->detector->state(2), PeerLiveness::Dead);
  EXPECT_EQ(m.node(1).egress->detector->failures_detected(), 1u);
  EXPECT_FALSE(m.node(1).egress->routes->next_hop(2));  // its own route is gone
  EXPECT_FALSE(graph.edge(proximity_id_of(1), proximity_id_of(2)));
  // Dead is not gone: the peer entry stays until the permanent eviction.
  EXPECT_TRUE(m.node(1).egress->sessions->peers->contains(2));

  // Heard again: it recovers and its own route comes back.
  m.node(2).down = false;
  m.run(1);
  EXPECT_EQ(m.node(1).egress->detector->state(2), PeerLiveness::Alive);
  EXPECT_EQ(m.node(1).egress->detector->recoveries(), 1u);
  EXPECT_EQ(m.node(1).egress->routes->next_hop(2), m.node(2).addr);
}

TEST(EgressMesh, NodesJoinedOnlyThroughAThirdStayAliveWhenIdle) {
  Mesh m(3);
  m.link(1, 2);
  m.link(2, 3);
  m.link_routed(1, 3, 2);
  m.run(190);  // 950 s with nothing but the liveness passes
  for (auto [self, peer] : {std::pair<NodeId, NodeId>{1, 3}, {3, 1}}) {
    SCOPED_TRACE(self);
    EXPECT_EQ(m.node(self).egress->detector->state(peer), PeerLiveness::Alive);
    EXPECT_TRUE(m.node(self).egress->sessions->peers->contains(peer));
  }
}

TEST(EgressMesh, RoutesRepairAroundAFailedNode) {
  // 1 reaches 3 through 2 or 4.
  Mesh m(4);
  m.link(1, 2);
  m.link(1, 4);
  m.link(2, 3);
  m.link(4, 3);
  m.run(2);
  auto hop = m.node(1).egress->routes->next_hop(3);
  ASSERT_TRUE(hop);
  const NodeId via = *hop == m.node(2).addr ? 2 : 4;
  const NodeId other = via == 2 ? 4 : 2;
  ASSERT_EQ(*hop, m.node(via).addr);

  LogCapture logs;
  m.node(via).down = true;
  m.run(18);  // 90 s: declared dead
  ASSERT_EQ(m.node(1).egress->detector->state(via), PeerLiveness::Dead);
  EXPECT_GE(logs.count("removed route candidates invalidated by failed peer"), 1u);
  // The next pingwaves from 3 come through the other neighbour.
  m.run(2);
  EXPECT_EQ(m.node(1).egress->routes->next_hop(3), m.node(other).addr);
  // The other neighbour heard from 1 that `via` is gone (1 tells it from a
  // task of its own).
  ASSERT_TRUE(eventually([&] { return m.node(1).egress->withdraw_counters->sent.load() >= 1; }));
  m.settle();
  EXPECT_GE(m.node(other).egress->withdraw_counters->received.load(), 1u);
}

// The cascade looks for another way in the proximity graph the pingwaves
// filled: with one, the route is repaired and nothing is re-broadcast;
// without one, the withdrawal is passed on.
TEST(EgressMesh, WithdrawalCascadeRepairsThroughTheProximityGraphOrPassesItOn) {
  Mesh m(4);
  m.link(1, 2);
  m.link(1, 4);
  m.link(2, 3);
  m.link(4, 3);
  // Pingwaves: a graph records the neighbour whose copy of a wave came
  // first, so 1 hears of 3 through 4 while 2 sleeps, then through 2.
  m.node(2).down = true;
  m.round();
  m.node(2).down = false;
  m.round();
  EgressNode& n1 = *m.node(1).egress;
  auto id = proximity_id_of;
  ASSERT_TRUE(n1.proximity->edge(id(2), id(3)));
  ASSERT_TRUE(n1.proximity->edge(id(4), id(3)));
  n1.routes->offer_route_candidate(3, m.node(2).addr, NodeId{2}, 1);
  ASSERT_EQ(n1.routes->next_hop(3), m.node(2).addr);

  // 2 lost its way to 3 and tells its peers.
  auto sent = m.rt->block_on(broadcast_route_withdrawal(m.node(2).egress, 3, std::nullopt));
  ASSERT_TRUE(sent.ok());
  EXPECT_EQ(*sent, 1u);  // to 1 only: 3 is the destination
  m.settle();
  ASSERT_TRUE(eventually([&] { return n1.withdraw_counters->repaired.load() == 1; }));
  EXPECT_EQ(n1.routes->next_hop(3), m.node(4).addr);
  EXPECT_EQ(n1.routes->next_hop_node(3)->first, 4u);
  EXPECT_EQ(n1.routes->entry(3)->first.metric, 2u);
  EXPECT_FALSE(n1.proximity->edge(id(2), id(3)));
  // The cascade task gives its unit back as it ends, just after the repair.
  EXPECT_TRUE(eventually([&] { return n1.withdraw_inflight->load() == 0; }));
  EXPECT_EQ(n1.withdraw_counters->broadcasts.load(), 0u);
  m.settle();
  EXPECT_EQ(m.node(4).egress->withdraw_counters->received.load(), 0u);

  // The same withdrawal again changes nothing.
  n1.routes->offer_route_candidate(3, m.node(2).addr, NodeId{2}, 1);
  m.clock.advance(1s);
  const uint64_t stale_before = n1.withdraw_counters->stale.load();
  // Without another way, the cascade passes the withdrawal on to 4.
  n1.proximity->drop_candidate(id(4), id(3));
  ASSERT_TRUE(m.rt->block_on(broadcast_route_withdrawal(m.node(2).egress, 3, std::nullopt)).ok());
  m.settle();
  ASSERT_TRUE(eventually([&] { return n1.withdraw_counters->broadcasts.load() == 1; }));
  EXPECT_TRUE(eventually([&] { return n1.withdraw_counters->sent.load() == 1; }));
  m.settle();
  EXPECT_EQ(n1.withdraw_counters->repaired.load(), 1u);
  EXPECT_EQ(m.node(4).egress->withdraw_counters->received.load(), 1u);
  // 4 reaches 3 directly, not through 1: nothing to drop there.
  EXPECT_EQ(m.node(4).egress->withdraw_counters->routes_dropped.load(), 0u);
  EXPECT_EQ(m.node(4).egress->routes->next_hop(3), m.node(3).addr);
  EXPECT_EQ(n1.withdraw_counters->stale.load(), stale_before);
}

// Each withdrawal marks its control stream active, so the idle eviction
// keeps a stream in use and the sequence goes on instead of starting over.
TEST(EgressMesh, WithdrawalBroadcastKeepsItsControlStreamAlive) {
  Mesh m(2);
  m.link(1, 2);
  auto session = m.node(1).egress->sessions->session_of(2);
  ASSERT_TRUE(session);
  SessionStreams& streams = session->streams();
  const auto idle = std::chrono::seconds(300);
  for (uint64_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    if (StreamRef s = streams.get(kRouteWithdrawSubprotocol)) {
      s->last_activity_ns.store(streams.mono_ns() - 301'000'000'000ull);  // long idle
    }
    auto sent =
        m.rt->block_on(broadcast_route_withdrawal(m.node(1).egress, 100 + i, std::nullopt));
    ASSERT_TRUE(sent.ok());
    ASSERT_EQ(*sent, 1u);
    streams.evict_streams(idle, 4096, "idle_timeout");
    StreamRef s = streams.get(kRouteWithdrawSubprotocol);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->next_send_seq.load(), i + 1);
  }
}

TEST(EgressMesh, WithdrawalReachesAPeerJoinedOnlyThroughAThird) {
  Mesh m(3);
  m.link(1, 2);
  m.link(2, 3);
  m.link_routed(1, 3, 2);
  auto sent = m.rt->block_on(broadcast_route_withdrawal(m.node(1).egress, 100, NodeId{2}));
  ASSERT_TRUE(sent.ok());
  EXPECT_EQ(*sent, 1u);
  m.settle();
  EXPECT_EQ(m.node(3).egress->withdraw_counters->received.load(), 1u);
  EXPECT_EQ(m.node(2).egress->withdraw_counters->received.load(), 0u);
}

TEST(EgressMesh, LastRouteToALiveDirectPeerComesBackWithoutACascade) {
  Mesh m(3);
  m.link(1, 2);
  m.link(1, 3);
  EgressNode& n1 = *m.node(1).egress;
  // 1's only route to 3 goes through 2 (its direct slot was dropped).
  n1.routes->clear_direct_if_token(3, n1.routes->entry(3)->token);
  n1.routes->offer_route_candidate(3, m.node(2).addr, NodeId{2}, 2);
  LogCapture logs;
  ASSERT_TRUE(m.rt->block_on(broadcast_route_withdrawal(m.node(2).egress, 3, std::nullopt)).ok());
  m.settle();
  EXPECT_EQ(logs.count("route-withdraw: dropped route"), 1u);
  EXPECT_EQ(n1.withdraw_counters->direct_restored.load(), 1u);
  EXPECT_EQ(n1.withdraw_counters->cascades.load(), 0u);
  EXPECT_EQ(n1.routes->next_hop(3), m.node(3).addr);
}

TEST(EgressMesh, PeerFailureTearsDownInOrderAndTellsTheNeighbours) {
  for (const auto& start : egress_test::kClockStarts) {
    SCOPED_TRACE(start.name);
    for (bool withdraw : {true, false}) {
      SCOPED_TRACE(withdraw);
      Mesh m(3, start.since_epoch);
      m.link(1, 2);
      m.link(1, 3);
      EgressNode& n1 = *m.node(1).egress;
      n1.settings.route_withdraw_enabled = withdraw;
      std::vector<std::string> calls;
      auto note = [&](const char* what) {
        return [&calls, what](NodeId) { calls.push_back(what); };
      };
      n1.hooks.evict_from_channels = [&](NodeId) -> size_t {
        calls.push_back("channels");
        return 2;
      };
      n1.hooks.forget_peer_records = note("records");
      n1.hooks.release_identity = note("identity");
      n1.hooks.remove_capabilities = note("capabilities");
      n1.hooks.forget_channel_state = note("credentials");
      n1.hooks.forget_direct_upgrade = note("upgrade");
      LogCapture logs;
      m.node(2).down = true;
      m.run(18);
      ASSERT_EQ(n1.detector->state(2), PeerLiveness::Dead);
      EXPECT_EQ(calls, (std::vector<std::string>{"channels", "records", "identity", "capabilities",
                                                 "credentials", "upgrade"}));
      ASSERT_EQ(logs.count("roster: evicted failed peer from channels"), 1u);
      // The broadcast runs as a task of its own: wait until it has sent.
      if (withdraw) {
        ASSERT_TRUE(eventually([&] { return n1.withdraw_counters->sent.load() == 1; }));
      }
      m.settle();
      EXPECT_EQ(m.node(3).egress->withdraw_counters->received.load(), withdraw ? 1u : 0u);
    }
  }
}

TEST(EgressMesh, MalformedAndSelfNamingWithdrawalsAreDropped) {
  Mesh m(2);
  m.link(1, 2);
  auto& n1 = m.node(1).egress;
  LogCapture logs;
  Bytes short15(15), long17(17);
  const auto self = RouteWithdrawal{1, 5}.encode();
  const auto sender = RouteWithdrawal{2, 5}.encode();
  const auto ok = RouteWithdrawal{9, 5}.encode();
  dispatch_route_withdraw(n1, std::vector<ByteSpan>{short15, self, sender, long17, ok}, 2);
  EXPECT_EQ(logs.count("route-withdraw: malformed payload dropped"), 2u);
  EXPECT_EQ(n1->withdraw_counters->received.load(), 1u);  // only the last one
  // From a node that is not a peer: nothing, not even a dedup entry.
  dispatch_route_withdraw(n1, std::vector<ByteSpan>{ok}, 77);
  EXPECT_EQ(n1->withdraw_seen->size(), 1u);
  // With the switch off every event is dropped unread.
  n1->settings.route_withdraw_enabled = false;
  logs.clear();
  dispatch_route_withdraw(n1, std::vector<ByteSpan>{short15}, 2);
  EXPECT_EQ(logs.size(), 0u);
}

}  // namespace
}  // namespace zev
