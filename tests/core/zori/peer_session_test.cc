#include "core/zori/peer_session.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/zori/link_latency.h"
#include "core/zori/peer_addr.h"
#include "core/zori/session_tables.h"
#include "platform/keyed_hash.h"
#include "wire/builder_pool.h"
#include "wire/packet_builder.h"
#include "zori_test_support.h"

namespace zev {
namespace {

using zori_test::handshake_keys;
using zori_test::keys_with_id;

const InetAddr kAddr = InetAddr::v4_loopback(9000);

TEST(PeerSession, NoncePrefixFoldsTheSessionId) {
  struct Case {
    SessionId id;
    uint32_t prefix;
  };
  const Case cases[] = {
      {0x1234567812345678, 0},
      {0xFFFFFFFF00000000, 0xFFFFFFFF},
      {0x0000000100000003, 2},
  };
  for (const auto& c : cases) {
    auto s = PeerSession::create(keys_with_id(c.id), PeerAddr::udp(kAddr), 1, false);
    EXPECT_EQ(s->session_id(), c.id);
    EXPECT_EQ(s->nonce_prefix(), c.prefix);
    EXPECT_EQ(s->rx().nonce_prefix(), c.prefix);
  }
}

TEST(PeerSession, FreshSessionState) {
  auto s = PeerSession::create(keys_with_id(7), PeerAddr::relayed(kAddr, 3), 1, true);
  EXPECT_TRUE(s->open.load());
  EXPECT_FALSE(s->retired.load());
  EXPECT_GT(s->last_activity_ns.load(), 0u);
  EXPECT_GE(s->last_rx_ns.load(), s->last_activity_ns.load());
  EXPECT_FALSE(s->handshake_hash().has_value());
  EXPECT_TRUE(s->reliable_control_streams());
  EXPECT_TRUE(s->streams().reliable_control_streams());
  EXPECT_EQ(s->streams().stream_count(), 0u);
  EXPECT_EQ(s->addr(), PeerAddr::relayed(kAddr, 3));
  // A pool of one holds exactly one ready builder.
  EXPECT_EQ(s->pool().capacity(), 1u);
  EXPECT_EQ(s->pool().queued() + s->pool().cached_on_this_thread(), 1u);
  EXPECT_EQ(s->pool().session_id(), 7u);

  auto big = PeerSession::create(keys_with_id(8), PeerAddr::udp(kAddr), 64, false);
  EXPECT_EQ(big->pool().queued(), 64u);
  EXPECT_FALSE(big->streams().reliable_control_streams());
}

TEST(PeerSessionDeathTest, EmptyBuilderPoolAborts) {
  EXPECT_DEATH((void)PeerSession::create(keys_with_id(1), PeerAddr::udp(kAddr), 0, false), "BUG: ");
}

// A packet sealed with the initiator's send side opens with the responder's
// session, and the responder's replay window refuses it the second time.
TEST(PeerSession, SessionsOfBothSidesTalk) {
  auto keys = handshake_keys(10, 20);
  auto ini = PeerSession::create(keys.initiator, PeerAddr::udp(kAddr), 1, false);
  auto res = PeerSession::create(keys.responder, PeerAddr::udp(kAddr), 1, false);
  ASSERT_EQ(ini->session_id(), res->session_id());

  auto b = PooledBuilder::checkout(ini->pool());
  const Bytes event = {'h', 'i'};
  SharedBytes packet = b->build_subprotocol(kNoStream, 0, {ByteSpan(event)}, 0, 0x0A01);
  b.release();
  Bytes copy = packet.to_bytes();
  auto opened = receive_sealed_packet(res->rx(), copy);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened->header.subprotocol_id, 0x0A01);
  auto events = split_events(opened->plaintext, opened->header.event_count);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(Bytes(events[0].begin(), events[0].end()), event);

  Bytes again = packet.to_bytes();
  auto replay = receive_sealed_packet(res->rx(), again);
  ASSERT_FALSE(replay.ok());
  EXPECT_EQ(replay.error(), ReceiveRefusal::kReplay);

  // The initiator's own receive side does not accept its own packets.
  Bytes own = packet.to_bytes();
  EXPECT_FALSE(receive_sealed_packet(ini->rx(), own).ok());
}

TEST(PeerAddr, VariantsAreDistinctKeys) {
  PeerAddr udp = PeerAddr::udp(kAddr);
  PeerAddr relayed = PeerAddr::relayed(kAddr, 0);
  EXPECT_NE(udp, relayed);
  EXPECT_NE(PeerAddr::relayed(kAddr, 1), relayed);
  EXPECT_NE(PeerAddr::udp(InetAddr::v4_loopback(9001)), udp);
  InetAddr v6 = InetAddr::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 9000);
  EXPECT_NE(PeerAddr::udp(v6), udp);
  InetAddr v6_scoped = v6;
  v6_scoped.scope_id = 3;
  EXPECT_NE(PeerAddr::udp(v6_scoped), PeerAddr::udp(v6));

  AddrOwners owners;
  owners.insert(udp, 1);
  owners.insert(relayed, 2);
  EXPECT_EQ(owners.get(udp), NodeId{1});
  EXPECT_EQ(owners.get(relayed), NodeId{2});
  EXPECT_EQ(owners.get(PeerAddr::udp(kAddr)), NodeId{1});

  EXPECT_EQ(udp.debug_string(), "Udp(127.0.0.1:9000)");
  EXPECT_EQ(relayed.debug_string(), "Relayed { relay: 127.0.0.1:9000, channel: 0 }");
  EXPECT_EQ(PeerAddr::udp(v6_scoped).debug_string(), "Udp([::1%3]:9000)");
  EXPECT_EQ(debug_string(std::vector<PeerAddr>{udp, relayed}),
            "[Udp(127.0.0.1:9000), Relayed { relay: 127.0.0.1:9000, channel: 0 }]");
  EXPECT_EQ(debug_string(std::vector<PeerAddr>{}), "[]");
}

TEST(SessionTables, PurgeAndSameSessionProbe) {
  PeerCleanupMap cleanup(8);
  for (uint64_t sub = 0; sub < 50; ++sub) {
    cleanup.insert({7, sub}, {});
    cleanup.insert({8, sub}, {});
  }
  EXPECT_EQ(purge_peer_entries(cleanup, 7), 50u);
  EXPECT_EQ(cleanup.size(), 50u);
  EXPECT_EQ(purge_peer_entries(cleanup, 7), 0u);

  struct Stat {
    SessionId session_id;
    uint64_t count;
  };
  ShardedMap<NodeId, Stat> stats;
  stats.insert(5, Stat{100, 3});
  EXPECT_EQ(get_if_same_session(stats, 5, 100)->count, 3u);
  EXPECT_FALSE(get_if_same_session(stats, 5, 101).has_value());
  EXPECT_FALSE(get_if_same_session(stats, 6, 100).has_value());

  ShardedMap<NodeId, ByteArray<32>> values(4);
  for (NodeId n = 0; n < 20; ++n) values.insert(n, {});
  EXPECT_EQ(collect_table_entries(values).size(), 20u);
}

LinkGraph graph_from(NodeId local, std::vector<std::tuple<NodeId, NodeId, uint64_t>> links) {
  LinkGraph g;
  g.local = node_key(local);
  for (auto [a, b, us] : links) g.pairs->insert({node_key(a), node_key(b)}, {us});
  return g;
}

TEST(LinkLatency, Estimates) {
  struct Case {
    const char* name;
    std::vector<std::tuple<NodeId, NodeId, uint64_t>> links;
    NodeId peer;
    NodeDuration want;
  };
  const Case cases[] = {
      {"local node", {}, 1, NodeDuration::zero()},
      {"forward 3 ms, reverse 2 ms", {{1, 2, 3000}, {2, 1, 2000}}, 2, NodeDuration::from_millis(2)},
      {"zero forward yields to reverse", {{1, 2, 0}, {2, 1, 7000}}, 2, NodeDuration::from_millis(7)},
      {"zero reverse yields to forward", {{1, 2, 4000}, {2, 1, 0}}, 2, NodeDuration::from_millis(4)},
      {"both zero", {{1, 2, 0}, {2, 1, 0}}, 2, NodeDuration::from_millis(50)},
      {"only a zero measurement", {{2, 1, 0}}, 2, NodeDuration::from_millis(50)},
      {"only one direction", {{2, 1, 1500}}, 2, NodeDuration::from_micros(1500)},
      {"path of 4 keys", {{1, 5, 10}, {5, 6, 10}, {6, 9, 10}}, 9, NodeDuration::from_millis(150)},
      {"no path", {{1, 5, 10}, {6, 9, 10}}, 9, NodeDuration::from_secs(1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(estimate_link_latency(graph_from(1, c.links), c.peer), c.want);
  }
}

TEST(LinkLatency, ShortestPathAvoidsALeftOutLink) {
  // 1 -> 2 -> 4 and 1 -> 3 -> 5 -> 4
  LinkGraph g = graph_from(1, {{1, 2, 1}, {2, 4, 1}, {1, 3, 1}, {3, 5, 1}, {5, 4, 1}});
  auto direct = shortest_link_path(g, node_key(4), std::nullopt);
  ASSERT_TRUE(direct.has_value());
  EXPECT_EQ(*direct, (std::vector<NodeKey>{node_key(1), node_key(2), node_key(4)}));
  auto around = shortest_link_path(g, node_key(4), NodeLink{node_key(2), node_key(4)});
  ASSERT_TRUE(around.has_value());
  EXPECT_EQ(*around, (std::vector<NodeKey>{node_key(1), node_key(3), node_key(5), node_key(4)}));
  EXPECT_EQ(*shortest_link_path(g, node_key(1), std::nullopt), std::vector<NodeKey>{node_key(1)});
  // Links are directed.
  EXPECT_FALSE(shortest_link_path(graph_from(1, {{2, 1, 1}}), node_key(2), std::nullopt));
  // Node keys are the id's little-endian bytes, zero-padded.
  EXPECT_EQ(node_key(0x0102)[0], 0x02);
  EXPECT_EQ(node_key(0x0102)[1], 0x01);
  EXPECT_EQ(node_key(0x0102)[31], 0);
}

}  // namespace
}  // namespace zev
