/*
 * Feeds hand-made pingwaves to a proximity graph and checks the nodes, directed links, dedup
 * entries and counters they leave, then the searches and latency estimates that run on those
 * links. The wave tests go through the Graph fixture, which hands ingest a sender, a source
 * address and a time offset from a fixed start. The path and estimate tests insert links directly
 * through graph_of. A wave is known by its origin and sequence together, so a test raises the
 * sequence for a wave that should count as new. Capacity limits are passed to the fixture where a
 * test needs small ones.
 */
#include "core/zori/proximity_graph.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "core/zori/proximity_sweep.h"
#include "platform/log.h"

namespace zev {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr NodeId kSelf = 0x1000, kOrigin = 0x2000, kA = 0x3000, kB = 0x4000;
const PeerAddr kAddrA = PeerAddr::udp(SocketAddr::v4_loopback(5001));
const PeerAddr kAddrB = PeerAddr::udp(SocketAddr::v4_loopback(5002));
constexpr uint64_t kNowUs = 1'700'000'000'000'000ULL;

// The timestamp lies 700 us before the wall time that ingest is given, so an unchanged wave yields
// a latency sample of 700. Version 1 leaves room for an older wave (0) and a newer one (2).
Pingwave wave(NodeId origin, uint64_t seq, uint8_t budget = 3, uint8_t hops = 2) {
  Pingwave p;
  p.origin = proximity_id_of(origin);
  p.sequence = seq;
  p.forward_budget = budget;
  p.hop_count = hops;
  p.timestamp_us = kNowUs - 700;
  p.version = 1;
  p.attribute_word = 11;
  p.capability_summary = {1, 2, 3, 4, 5, 6, 7, 8};
  return p;
}

struct Graph {
  // Well after the zero instant, so a test can also sweep with a time that lies before all
  // entries.
  Instant t0 = Instant{} + seconds(1000);
  ProximityGraph g;
  // The settings are built in a lambda because the graph takes them at construction, in the
  // initializer list.
  explicit Graph(size_t max_seen = 1000, size_t max_nodes = 100, size_t max_edges = 100)
      : g([&] {
          ProximitySettings s;
          s.own_identity = proximity_id_of(kSelf);
          s.max_seen = max_seen;
          s.max_nodes = max_nodes;
          s.max_edges = max_edges;
          return s;
        }()) {}
  // The offset moves only the monotonic time used for ages; the wall time stays kNowUs, so the
  // latency sample depends on the wave's timestamp alone.
  PingwaveIntake in(const Pingwave& p, NodeId sender, const PeerAddr& src, Duration after = {}) {
    return g.ingest(p, proximity_id_of(sender), src, t0 + after, kNowUs);
  }
};

TEST(Pingwave, CodecRoundTripAndLayout) {
  // The origin's bytes run from 01 to 08 starting at the lowest, so a byte order mistake shows up
  // at both ends of the field.
  Pingwave p = wave(0x0807060504030201ULL, 0x1122, 5, 6);
  p.attribute_byte = 0xAB;
  p.byte63 = 2;
  auto b = p.encode();
  EXPECT_EQ(b[0], 0x01);
  EXPECT_EQ(b[7], 0x08);
  // The sequence is little-endian from byte 32: 0x1122 gives 0x22 there and 0x11 after it.
  EXPECT_EQ(b[32], 0x22);
  EXPECT_EQ(b[33], 0x11);
  EXPECT_EQ(b[40], 5);
  EXPECT_EQ(b[41], 6);
  EXPECT_EQ(b[58], 1);
  EXPECT_EQ(b[62], 0xAB);
  EXPECT_EQ(b[63], 2);
  EXPECT_EQ(b[64], 1);
  EXPECT_EQ(b[71], 8);
  EXPECT_EQ(Pingwave::decode(b), p);
  EXPECT_EQ(p.origin_node_id(), 0x0807060504030201ULL);
}

// The waves of one route lifetime less one, never 0.
TEST(ProximityGraph, PassOnCoverWavesAreTheWavesARouteOutlives) {
  using std::chrono::seconds;
  struct Case {
    Duration lifetime, heartbeat;
    size_t waves;
  };
  // Whole waves per lifetime, less one: 90 / 7 is 12, giving 11, and 89 / 5 is 17, giving 16. For
  // 90 / 90 the result would be 0 and is raised to 1, and a zero heartbeat or lifetime gives 1 as
  // well. The longest duration must come through without overflow.
  const Case cases[] = {
      {seconds(90), seconds(5), 17},  // the defaults: 90 s of 5 s waves
      {seconds(90), seconds(1), 89},      {seconds(90), seconds(7), 11},
      {seconds(90), seconds(45), 1},      {seconds(90), seconds(90), 1},
      {seconds(89), seconds(5), 16},      {seconds(90), Duration::zero(), 1},
      {Duration::zero(), seconds(5), 1},
      {Duration::max(), seconds(1), static_cast<size_t>(Duration::max() / seconds(1) - 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.lifetime.count()) + " ns lifetime, " +
                 std::to_string(c.heartbeat.count()) + " ns heartbeat");
    EXPECT_EQ(pass_on_cover_waves(c.lifetime, c.heartbeat), c.waves);
  }
}

TEST(ProximityGraph, NewOriginIsRecordedAndPassedOnWithAdvancedCounters) {
  Graph t;
  auto r = t.in(wave(kOrigin, 1, 3, 2), kA, kAddrA);
  ASSERT_EQ(r.outcome, PingwaveOutcome::PassOn);
  // Passing on spends one unit of budget (3 to 2) and adds one hop (2 to 3), while the sequence
  // stays so that other nodes can recognise the wave.
  EXPECT_EQ(r.pass_on.forward_budget, 2);
  EXPECT_EQ(r.pass_on.hop_count, 3);
  EXPECT_EQ(r.pass_on.sequence, 1u);
  auto n = t.g.node(proximity_id_of(kOrigin));
  ASSERT_TRUE(n);
  EXPECT_EQ(n->best_next_hop, kAddrA);
  // The node stores the advanced hop count, the distance from here, not the 2 the wave arrived
  // with.
  EXPECT_EQ(n->hop_count, 3);
  EXPECT_EQ(n->latency_us, 700u);
  EXPECT_EQ(n->highest_sequence, 1u);
  // The sender gains links but no node entry: only the origin of a wave becomes a node.
  EXPECT_EQ(t.g.node_count(), 1u);
  EXPECT_EQ(t.g.nodes_discovered.load(), 1u);
  // Own edge to the sender (no sample) and the sender's edge to the origin.
  EXPECT_EQ(t.g.edge(proximity_id_of(kSelf), proximity_id_of(kA))->smoothed_latency_us, 0u);
  EXPECT_EQ(t.g.edge(proximity_id_of(kA), proximity_id_of(kOrigin))->smoothed_latency_us, 700u);
  EXPECT_EQ(t.g.passed_on.load(), 1u);
}

TEST(ProximityGraph, SameWaveFromASecondNeighbourIsADuplicate) {
  Graph t;
  EXPECT_EQ(t.in(wave(kOrigin, 1), kA, kAddrA).outcome, PingwaveOutcome::PassOn);
  // Origin and sequence decide, not the sender, so the copy through B is counted as received and
  // as a duplicate but leaves the next hop at A.
  EXPECT_EQ(t.in(wave(kOrigin, 1), kB, kAddrB).outcome, PingwaveOutcome::Ignored);
  EXPECT_EQ(t.g.duplicates.load(), 1u);
  EXPECT_EQ(t.g.passed_on.load(), 1u);
  EXPECT_EQ(t.g.node(proximity_id_of(kOrigin))->best_next_hop, kAddrA);
  EXPECT_EQ(t.g.pingwaves_received.load(), 2u);
}

TEST(ProximityGraph, OwnWavesAreIgnoredAndBudgetZeroIsNotPassedOn) {
  Graph t;
  EXPECT_EQ(t.in(wave(kSelf, 1), kA, kAddrA).outcome, PingwaveOutcome::Ignored);
  EXPECT_EQ(t.g.node_count(), 0u);
  // With no budget left the wave still teaches this node about its origin; it just goes no
  // further.
  EXPECT_EQ(t.in(wave(kOrigin, 1, 0), kA, kAddrA).outcome, PingwaveOutcome::Accepted);
  EXPECT_TRUE(t.g.node(proximity_id_of(kOrigin)));
}

TEST(ProximityGraph, LastQuarterOfTheSeenMapIsKeptForKnownNodes) {
  Graph t(100);
  // A known origin first, then fill the seen map to 75 entries.
  t.in(wave(kOrigin, 0), kA, kAddrA);
  // Sequences 0 to 74 make 75 entries, three quarters of the 100 allowed. From here an unknown
  // origin is refused while a known one may go on.
  for (uint64_t s = 1; s < 75; ++s) t.in(wave(kOrigin, s), kA, kAddrA);
  ASSERT_EQ(t.g.seen_count(), 75u);
  EXPECT_EQ(t.in(wave(0x9999, 1), kA, kAddrA).outcome, PingwaveOutcome::Refused);
  EXPECT_FALSE(t.g.node(proximity_id_of(0x9999)));
  EXPECT_EQ(t.in(wave(kOrigin, 75), kA, kAddrA).outcome, PingwaveOutcome::PassOn);
  // Sequence 75 took the 76th place and 76 to 99 take the other 24. The map is then full, and even
  // the known origin is refused.
  for (uint64_t s = 76; s < 100; ++s) t.in(wave(kOrigin, s), kA, kAddrA);
  EXPECT_EQ(t.in(wave(kOrigin, 100), kA, kAddrA).outcome, PingwaveOutcome::Refused);
}

TEST(ProximityGraph, FullNodeMapRefusesNewOriginsButKeepsTheSeenEntry) {
  Graph t(1000, 1);
  t.in(wave(kOrigin, 1), kA, kAddrA);
  EXPECT_EQ(t.in(wave(0x7777, 1), kA, kAddrA).outcome, PingwaveOutcome::Refused);
  // The refused wave leaves its dedup entry although it made no node.
  EXPECT_TRUE(t.g.seen(proximity_id_of(0x7777), 1));
  EXPECT_EQ(t.g.node_count(), 1u);
}

TEST(ProximityGraph, EquallyShortPathThroughAnotherNeighbourReplacesTheStoredOne) {
  Graph t;
  t.in(wave(kOrigin, 1, 3, 2), kA, kAddrA);
  // Both waves count as 3 hops here. A tie goes to the later wave, so the next hop moves from A to
  // B.
  t.in(wave(kOrigin, 2, 3, 2), kB, kAddrB);
  EXPECT_EQ(t.g.node(proximity_id_of(kOrigin))->best_next_hop, kAddrB);
  // A longer path does not; the highest sequence still moves.
  t.in(wave(kOrigin, 3, 3, 5), kA, kAddrA);
  // That wave arrived with 5 hops and counts as 6 against the stored 3, so only the sequence
  // changes.
  auto n = t.g.node(proximity_id_of(kOrigin));
  EXPECT_EQ(n->best_next_hop, kAddrB);
  EXPECT_EQ(n->hop_count, 3);
  EXPECT_EQ(n->highest_sequence, 3u);
  // A shorter one does.
  t.in(wave(kOrigin, 4, 3, 0), kA, kAddrA);
  // Zero hops on arrival count as 1, which beats the stored 3.
  EXPECT_EQ(t.g.node(proximity_id_of(kOrigin))->hop_count, 1);
}

TEST(ProximityGraph, FutureTimestampsGiveZeroLatencyAndHopCount255Stays) {
  Graph t;
  Pingwave p = wave(kOrigin, 1, 3, 255);
  // Sent 5000 us after the receiver's wall time. An unsigned difference would wrap to a huge
  // latency, so the sample has to stop at 0.
  p.timestamp_us = kNowUs + 5000;
  auto r = t.in(p, kA, kAddrA);
  // The hop count is one byte; adding to 255 would wrap to 0 and make the longest path look like
  // the shortest.
  EXPECT_EQ(r.pass_on.hop_count, 255);
  auto n = t.g.node(proximity_id_of(kOrigin));
  EXPECT_EQ(n->latency_us, 0u);
  EXPECT_EQ(n->hop_count, 255);
  EXPECT_EQ(t.g.edge(proximity_id_of(kA), proximity_id_of(kOrigin))->smoothed_latency_us, 0u);
}

TEST(ProximityGraph, OnlyANewerVersionReplacesTheVersionedFields) {
  Graph t;
  t.in(wave(kOrigin, 1), kA, kAddrA);
  Pingwave older = wave(kOrigin, 2);
  // Below the stored version 1, so the attribute word stays 11.
  older.version = 0;
  older.attribute_word = 99;
  older.attribute_byte = 7;
  t.in(older, kA, kAddrA);
  auto n = t.g.node(proximity_id_of(kOrigin));
  EXPECT_EQ(n->attribute_word, 11u);
  EXPECT_EQ(n->attribute_byte, 7);  // copied whatever the version
  Pingwave newer = wave(kOrigin, 3);
  newer.version = 2;
  newer.attribute_word = 99;
  newer.capability_summary = {9, 9, 9, 9, 9, 9, 9, 9};
  t.in(newer, kA, kAddrA);
  n = t.g.node(proximity_id_of(kOrigin));
  EXPECT_EQ(n->version, 2u);
  EXPECT_EQ(n->attribute_word, 99u);
  EXPECT_EQ(n->capability_summary[0], 9);
}

TEST(ProximityGraph, EdgeSmoothingAndOwnEdgeRefreshOncePerSecond) {
  Graph t;
  t.in(wave(kOrigin, 1), kA, kAddrA);  // sample 700
  Pingwave p = wave(kOrigin, 2);
  // A sample of 1500 us. Each eighth is cut to a whole number on its own: 187.5 becomes 187 and
  // 87.5 becomes 87.
  p.timestamp_us = kNowUs - 1500;
  t.in(p, kA, kAddrA, nanoseconds(500'000'000));
  // 700 + 1500/8 - 700/8 = 700 + 187 - 87
  EXPECT_EQ(t.g.edge(proximity_id_of(kA), proximity_id_of(kOrigin))->smoothed_latency_us, 800u);
  auto own = t.g.edge(proximity_id_of(kSelf), proximity_id_of(kA));
  EXPECT_EQ(own->last_updated, t.t0);  // not yet a second old
  // An own link exactly one second old is refreshed; the wave at half a second left it alone.
  t.in(wave(kOrigin, 3), kA, kAddrA, seconds(1));
  EXPECT_EQ(t.g.edge(proximity_id_of(kSelf), proximity_id_of(kA))->last_updated, t.t0 + seconds(1));
  // A pingwave whose origin is its sender adds no sender->origin edge.
  t.in(wave(kA, 1), kA, kAddrA);
  EXPECT_FALSE(t.g.edge(proximity_id_of(kA), proximity_id_of(kA)));
}

// The node's maintenance task runs the sweep and reports what it removed.
TEST(ProximityGraph, MaintenanceSweepRemovesAndLogs) {
  Graph t;
  // The graph is a member of the fixture, so the shared pointer gets a deleter that does nothing;
  // otherwise the graph would be destroyed twice.
  auto graph = std::shared_ptr<ProximityGraph>(&t.g, [](ProximityGraph*) {});
  ProximityGraphSweep sweep(graph);
  t.in(wave(kOrigin, 1), kA, kAddrA);
  LogCapture logs;
  // At exactly 10 s neither the dedup entry nor the node is past its limit, and a sweep that
  // removes nothing logs nothing.
  sweep.sweep(SweepTime{t.t0 + seconds(10), WallTime{}});
  EXPECT_EQ(logs.count("proximity graph: swept idle nodes and dedup entries"), 0u);
  // At 31 s both the 10 s limit for dedup entries and the 30 s limit for nodes have passed, so one
  // record reports one of each.
  sweep.sweep(SweepTime{t.t0 + seconds(31), WallTime{}});
  auto records = logs.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "proximity graph: swept idle nodes and dedup entries");
  EXPECT_EQ(records[0].field("removed_nodes"), "1");
  EXPECT_EQ(records[0].field("removed_pingwaves"), "1");
}

TEST(ProximityGraph, EdgeMapCapacity) {
  Graph t(1000, 100, 2);
  t.in(wave(kOrigin, 1), kA, kAddrA);  // self->A, A->origin
  // The link from self to A exists already, so the only new link this wave asks for is the third,
  // over the limit of 2.
  t.in(wave(0x5555, 1), kA, kAddrA);   // A->0x5555 does not fit
  EXPECT_EQ(t.g.edge_count(), 2u);
  EXPECT_FALSE(t.g.edge(proximity_id_of(kA), proximity_id_of(0x5555)));
}

TEST(ProximityGraph, SweepRemovesIdleNodesAndOldSeenEntriesStrictly) {
  Graph t;
  t.in(wave(kOrigin, 1), kA, kAddrA);
  t.in(wave(0x5555, 1), kA, kAddrA, seconds(5));
  auto s = t.g.sweep(t.t0 + seconds(10));
  EXPECT_EQ(s.removed_nodes, 0u);
  EXPECT_EQ(s.removed_seen, 0u);
  // One nanosecond past 10 s the first entry goes; the second, heard at 5 s, is only half as old.
  s = t.g.sweep(t.t0 + seconds(10) + nanoseconds(1));
  EXPECT_EQ(s.removed_seen, 1u);
  EXPECT_EQ(t.g.seen_count(), 1u);
  s = t.g.sweep(t.t0 + seconds(30));
  EXPECT_EQ(s.removed_nodes, 0u);  // idle exactly 30 s is kept
  // The first origin is now idle for just over 30 s, the second for just over 25 s, so one node
  // remains.
  s = t.g.sweep(t.t0 + seconds(30) + nanoseconds(1));
  EXPECT_EQ(s.removed_nodes, 1u);
  EXPECT_EQ(t.g.node_count(), 1u);
  EXPECT_EQ(t.g.nodes_removed.load(), 1u);
  // A sweep with the clock behind every entry keeps them.
  EXPECT_EQ(t.g.sweep(Instant{}).removed_nodes, 0u);
}

TEST(ProximityGraph, RemovesNodesHeardBeforeACutoff) {
  struct Case {
    Duration cutoff;  // after t0
    std::vector<NodeId> left;
    size_t links_left;
  };
  // kA and kOrigin heard of at t0, 0x5555 at t0 + 5 s; the links self->A
  // and A->kOrigin refreshed at t0, self->kOrigin and kOrigin->0x5555 at
  // t0 + 5 s.
  const Case cases[] = {
      {seconds(0), {kA, kOrigin, 0x5555}, 4},
      {nanoseconds(1), {0x5555}, 2},
      {seconds(5), {0x5555}, 2},
      {seconds(5) + nanoseconds(1), {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cutoff.count());
    Graph t;
    t.in(wave(kOrigin, 1), kA, kAddrA);
    t.in(wave(0x5555, 1), kOrigin, kAddrA, seconds(5));
    // A's own wave makes A a node without a link from A to itself. It carries the time t0 though
    // it is fed in last, so its age follows the time given, not the order of arrival.
    t.g.ingest(wave(kA, 1), proximity_id_of(kA), kAddrA, t.t0, kNowUs);
    ASSERT_EQ(t.g.node_count(), 3u);
    const size_t removed = t.g.remove_nodes_heard_before(t.t0 + c.cutoff);
    EXPECT_EQ(removed, 3 - c.left.size());
    EXPECT_EQ(t.g.node_count(), c.left.size());
    for (NodeId n : c.left) EXPECT_TRUE(t.g.node(proximity_id_of(n))) << n;
    // Links no pingwave refreshed since go with them: a search must not
    // find a way nothing vouches for any more.
    EXPECT_EQ(t.g.edge_count(), c.links_left);
    // The links are also counted by walking them, so the count, the walk and the lookup have to
    // agree on what was removed.
    size_t links = 0;
    t.g.for_each_link([&](const ProximityLink&) { ++links; });
    EXPECT_EQ(links, c.links_left);
    EXPECT_EQ(t.g.edge(proximity_id_of(kOrigin), proximity_id_of(0x5555)).has_value(),
              c.links_left != 0);
    // Dedup entries are the sweep's business, not this removal's.
    EXPECT_EQ(t.g.seen_count(), 3u);
  }
}

// The graph of the tests below holds exactly the links given, with these
// latency samples (microseconds, 0 for none).
std::unique_ptr<ProximityGraph> graph_of(
    NodeId own, const std::vector<std::tuple<NodeId, NodeId, uint64_t>>& links) {
  ProximitySettings s;
  s.own_identity = proximity_id_of(own);
  auto g = std::make_unique<ProximityGraph>(s);
  // The links go in without any nodes, as the searches need only links.
  for (auto [a, b, us] : links) g->upsert_edge(proximity_id_of(a), proximity_id_of(b), us, Instant{});
  return g;
}

TEST(ProximityGraph, LinkLatencyEstimates) {
  struct Case {
    const char* name;
    std::vector<std::tuple<NodeId, NodeId, uint64_t>> links;
    NodeId peer;
    WideDuration want;
  };
  // Node 1 is the local one. A sample of 0 means nothing was measured, so it yields to the other
  // direction, and a direct link without any measurement is taken as 50 ms. Without a direct link
  // the path counts by its length: 1, 5, 6, 9 has three links of 50 ms, so 150 ms whatever their
  // 10 us samples say. No path at all gives 1 s.
  const Case cases[] = {
      {"local node", {}, 1, WideDuration::zero()},
      {"forward 3 ms, reverse 2 ms", {{1, 2, 3000}, {2, 1, 2000}}, 2, WideDuration::from_millis(2)},
      {"zero forward yields to reverse", {{1, 2, 0}, {2, 1, 7000}}, 2, WideDuration::from_millis(7)},
      {"zero reverse yields to forward", {{1, 2, 4000}, {2, 1, 0}}, 2, WideDuration::from_millis(4)},
      {"both zero", {{1, 2, 0}, {2, 1, 0}}, 2, WideDuration::from_millis(50)},
      {"only a zero measurement", {{2, 1, 0}}, 2, WideDuration::from_millis(50)},
      {"only one direction", {{2, 1, 1500}}, 2, WideDuration::from_micros(1500)},
      {"path of 4 nodes", {{1, 5, 10}, {5, 6, 10}, {6, 9, 10}}, 9, WideDuration::from_millis(150)},
      {"no path", {{1, 5, 10}, {6, 9, 10}}, 9, WideDuration::from_secs(1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(estimate_link_latency(*graph_of(1, c.links), c.peer), c.want);
  }
}

TEST(ProximityGraph, ShortestLinkPathAvoidsALeftOutLink) {
  auto id = proximity_id_of;
  // 1 -> 2 -> 4 and 1 -> 3 -> 5 -> 4
  auto g = graph_of(1, {{1, 2, 1}, {2, 4, 1}, {1, 3, 1}, {3, 5, 1}, {5, 4, 1}});
  // The way through 2 has two links and the one through 3 has three, so the shorter wins until its
  // link 2 to 4 is left out.
  auto direct = shortest_link_path(*g, id(4), std::nullopt);
  ASSERT_TRUE(direct.has_value());
  EXPECT_EQ(*direct, (std::vector<ProximityId>{id(1), id(2), id(4)}));
  auto around = shortest_link_path(*g, id(4), ProximityLink{id(2), id(4)});
  ASSERT_TRUE(around.has_value());
  EXPECT_EQ(*around, (std::vector<ProximityId>{id(1), id(3), id(5), id(4)}));
  // The path to the local node itself is that node alone, not an empty result.
  EXPECT_EQ(*shortest_link_path(*g, id(1), std::nullopt), std::vector<ProximityId>{id(1)});
  // A dropped candidate is gone from the search, as a left-out link is.
  g->drop_candidate(id(2), id(4));
  EXPECT_FALSE(g->edge(id(2), id(4)));
  EXPECT_EQ(g->edge_count(), 4u);
  EXPECT_EQ(*shortest_link_path(*g, id(4), std::nullopt), *around);
  g->drop_candidate(id(2), id(4));  // dropping it again changes nothing
  EXPECT_EQ(g->edge_count(), 4u);
  // Links are directed.
  EXPECT_FALSE(shortest_link_path(*graph_of(1, {{2, 1, 1}}), id(2), std::nullopt));
  // Node ids are the id's little-endian bytes, zero-padded.
  EXPECT_EQ(id(0x0102)[0], 0x02);
  EXPECT_EQ(id(0x0102)[1], 0x01);
  EXPECT_EQ(id(0x0102)[31], 0);
}

// Pingwaves are what fill the links: a node heard through a neighbour is
// found through it.
TEST(ProximityGraph, PingwavesMakeTheLinksTheSearchFollows) {
  Graph t;
  t.in(wave(kOrigin, 1), kA, kAddrA);
  t.in(wave(kOrigin, 2), kB, kAddrB);
  const ProximityId self = proximity_id_of(kSelf), a = proximity_id_of(kA),
                    b = proximity_id_of(kB), origin = proximity_id_of(kOrigin);
  // Both ways have two links; the one through A, heard first, comes back, and leaving out its last
  // link gives the one through B.
  EXPECT_EQ(*shortest_link_path(t.g, origin, std::nullopt), (std::vector<ProximityId>{self, a, origin}));
  EXPECT_EQ(*shortest_link_path(t.g, origin, ProximityLink{a, origin}),
            (std::vector<ProximityId>{self, b, origin}));
  t.g.drop_candidate(a, origin);
  t.g.drop_candidate(b, origin);
  // The links from self to A and B are still there, but none leads on to the origin.
  EXPECT_FALSE(shortest_link_path(t.g, origin, std::nullopt));
}

}  // namespace
}  // namespace zev
