/*
 * Builds small graphs of directed, measured links and checks the latency estimate and the path
 * search behind multi-hop cases. The estimate is read from the table below, while the path test
 * calls the search directly, with and without a link to leave out.
 */
#include "core/zori/link_latency.h"

#include <gtest/gtest.h>

#include <tuple>
#include <vector>

namespace zev {
namespace {

// Each triple is source id, target id and measured microseconds, and gives one directed link.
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
  // A zero measurement counts as none. Without a usable measurement the estimate is 50 ms per hop:
  // 4 keys are 3 hops, hence 150 ms, and the 10 us links are not summed. A peer that no path
  // reaches gets one second.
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
  // Without 2 -> 4 the two-hop route is gone, so the three-hop one must be found.
  auto around = shortest_link_path(g, node_key(4), NodeLink{node_key(2), node_key(4)});
  ASSERT_TRUE(around.has_value());
  EXPECT_EQ(*around, (std::vector<NodeKey>{node_key(1), node_key(3), node_key(5), node_key(4)}));
  // The local node as target gives a path of one key, not an empty or missing one.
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
