// Three started nodes on loopback replicating one persistent channel.
#include <gtest/gtest.h>

#include "core/hulvo/file.h"
#include "core/hulvo/manager.h"
#include "core/hulvo/replication_mesh.h"
#include "core/capabilities/capability_fold.h"
#include "core/zori/inbound/live_node_support.h"
#include "platform/le_codec.h"
#include "support/temp_dir.h"

namespace zev {
namespace {

using namespace inbound_test;

const ChannelId kChan = ChannelId::derive("orders");

struct Holder {
  std::unique_ptr<LiveNode> live;
  std::string dir;
  std::optional<Hulvo> store;
  std::shared_ptr<MeshReplication> wiring;
  std::optional<HulvoFile> file;

  std::shared_ptr<ReplicationRuntime> runtime() const { return wiring ? wiring->runtime_of(kChan) : nullptr; }
  ReplicaRole role() const {
    auto r = runtime();
    return r ? r->role() : ReplicaRole::Idle;
  }
};

struct ReplicationLive : ::testing::Test {
  std::unique_ptr<Runtime> rt = testing::make_runtime(4);
  testing::TempDir tmp;
  std::vector<Holder> nodes;
  ReplicationConfig config;
  std::optional<uint64_t> retention;
  // Placement by candidacy instead of the pinned list, opened by the test.
  bool dynamic = false;

  void SetUp() override {
    for (int i = 0; i < 3; ++i) {
      Holder h;
      h.live = start_live_node(*rt, 0x5A, [&](ZoriNodeConfig& c) {
        if (dynamic) c.announce_spacing = WideDuration::from_millis(50);
      });
      ASSERT_TRUE(h.live);
      h.dir = tmp.path() + "/n" + std::to_string(i);
      nodes.push_back(std::move(h));
    }
    for (int i = 0; i < 3; ++i) {
      for (int j = i + 1; j < 3; ++j) {
        LiveNode& a = *nodes[i].live;
        LiveNode& b = *nodes[j].live;
        auto r = rt->block_on([&]() -> asio::awaitable<Result<NodeId, AdapterError>> {
                     co_return co_await a.node->connect_via(b.addr(), b.node->noise_public_key(), b.id());
                   }).value();
        ASSERT_TRUE(r.ok()) << r.error().message();
      }
    }
    config.heartbeat_ms = 100;
    config.placement = PlacementStrategy::pinned_to({nodes[0].live->id(), nodes[1].live->id(), nodes[2].live->id()});
    config.leader_pinned = nodes[0].live->id();
    if (dynamic) {
      config.placement = PlacementStrategy{};
      config.leader_pinned.reset();
      config.factor = 2;
      return;
    }
    for (auto& h : nodes) open(h);
  }
  void TearDown() override {
    for (auto& h : nodes) close(h);
    for (auto& h : nodes) {
      if (h.live && !h.live->stopped) stop_live_node(*rt, *h.live);
    }
    rt->stop();
  }
  void open(Holder& h) {
    h.store.emplace();
    h.store->with_persistent_dir(h.dir).with_runtime(*rt);
    h.wiring = enable_mesh_replication(*h.live->node, *h.store, *rt);
    HulvoFileConfig fc;
    fc.persistent = true;
    fc.fsync_policy = FsyncPolicy::every_n(1);
    fc.replication = config;
    fc.retention_max_events = retention;
    auto f = HulvoFile::open(*h.store, "orders", fc);
    ASSERT_TRUE(f.ok()) << f.error().message();
    h.file = *f;
  }
  void close(Holder& h) {
    if (h.wiring) h.wiring->stop_all();
    if (h.file) (void)h.file->close();
    h.file.reset();
    h.wiring.reset();
    h.store.reset();
  }
  static std::vector<std::string> contents(const HulvoFile& f) {
    std::vector<std::string> out;
    for (const auto& e : f.read_range(0, UINT64_MAX)) out.emplace_back(e.payload.data(), e.payload.data() + e.payload.size());
    return out;
  }
  // Appends `n` entries on `h` (each acknowledged: the policy flushes every
  // one); now and then one too large for a packet, which travels in pieces.
  std::vector<std::string> append(Holder& h, int from, int n) {
    std::vector<std::string> acked;
    for (int i = from; i < from + n; ++i) {
      std::string p = "entry-" + std::to_string(i);
      if (i % 25 == 7) p.append(30000, static_cast<char>('a' + i % 26));
      auto r = h.file->append(ByteSpan(reinterpret_cast<const uint8_t*>(p.data()), p.size()));
      if (r.ok()) acked.push_back(p);
    }
    return acked;
  }
  bool holds(const Holder& h, const std::vector<std::string>& want) const {
    return h.file && contents(*h.file) == want;
  }
  // No replica holds an entry the leader never had: every number both hold
  // carries the same payload, and the replica is not ahead.
  static void expect_consistent(const HulvoFile& leader, const HulvoFile& replica) {
    EXPECT_LE(replica.state_u64(), leader.state_u64());
    for (const auto& e : replica.read_range(0, UINT64_MAX)) {
      auto l = leader.read_range(e.entry.seq, e.entry.seq + 1);
      if (e.entry.seq < leader.first_retained_seq()) continue;
      ASSERT_EQ(l.size(), 1u) << e.entry.seq;
      EXPECT_TRUE(std::equal(l[0].payload.span().begin(), l[0].payload.span().end(), e.payload.span().begin(),
                             e.payload.span().end()))
          << e.entry.seq;
    }
  }
};

TEST_F(ReplicationLive, AppendsReachBothReplicasARestartedReplicaCatchesUpAndANewLeaderLosesNothing) {
  ASSERT_TRUE(eventually([&] {
    return nodes[0].role() == ReplicaRole::Leader && nodes[1].role() == ReplicaRole::Replica &&
           nodes[2].role() == ReplicaRole::Replica;
  }));
  std::vector<std::string> acked = append(nodes[0], 0, 60);
  ASSERT_EQ(acked.size(), 60u);
  ASSERT_TRUE(eventually([&] { return holds(nodes[1], acked) && holds(nodes[2], acked); }));

  // A replica's store goes away; the leader goes on; the replica comes back
  // from its files and catches up.
  close(nodes[2]);
  for (const auto& p : append(nodes[0], 60, 40)) acked.push_back(p);
  open(nodes[2]);
  ASSERT_TRUE(eventually([&] { return holds(nodes[2], acked) && holds(nodes[1], acked); }));

  // The leader dies: one of the others leads, with every acknowledged entry.
  close(nodes[0]);
  stop_live_node(*rt, *nodes[0].live);
  ASSERT_TRUE(eventually([&] {
    const int leaders = (nodes[1].role() == ReplicaRole::Leader) + (nodes[2].role() == ReplicaRole::Leader);
    const int replicas = (nodes[1].role() == ReplicaRole::Replica) + (nodes[2].role() == ReplicaRole::Replica);
    return leaders == 1 && replicas == 1;
  }));
  Holder& leader = nodes[1].role() == ReplicaRole::Leader ? nodes[1] : nodes[2];
  Holder& follower = &leader == &nodes[1] ? nodes[2] : nodes[1];
  EXPECT_EQ(contents(*leader.file), acked);
  for (const auto& p : append(leader, 100, 10)) acked.push_back(p);
  ASSERT_TRUE(eventually([&] { return holds(follower, acked); }));
  EXPECT_EQ(contents(*leader.file), acked);
  expect_consistent(*leader.file, *follower.file);
}

// Every holder keeps its last 50 entries.
struct ReplicationLiveTrimmed : ReplicationLive {
  ReplicationLiveTrimmed() { retention = 50; }
};

TEST_F(ReplicationLiveTrimmed, AReplicaFarBehindATrimmedLeaderRebasesAndCatchesUp) {
  ASSERT_TRUE(eventually([&] {
    return nodes[0].role() == ReplicaRole::Leader && nodes[1].role() == ReplicaRole::Replica &&
           nodes[2].role() == ReplicaRole::Replica;
  }));
  std::vector<std::string> acked = append(nodes[0], 0, 30);
  ASSERT_TRUE(eventually([&] { return holds(nodes[2], acked) && holds(nodes[1], acked); }));
  close(nodes[2]);
  for (const auto& p : append(nodes[0], 30, 300)) acked.push_back(p);
  // The leader keeps only its last 50 entries: the replica's next number
  // (30) is far below what it still holds.
  nodes[0].file->sweep_retention();
  ASSERT_EQ(nodes[0].file->first_retained_seq(), 280u);
  open(nodes[2]);
  const std::vector<std::string> kept(acked.end() - 50, acked.end());
  ASSERT_TRUE(eventually([&] { return nodes[2].file->state_u64() == 330 && holds(nodes[2], kept); }));
  expect_consistent(*nodes[0].file, *nodes[2].file);
  expect_consistent(*nodes[0].file, *nodes[1].file);
  // The re-based file survives a reopen.
  close(nodes[2]);
  open(nodes[2]);
  EXPECT_EQ(nodes[2].file->state_u64(), 330u);
  EXPECT_EQ(contents(*nodes[2].file), kept);
}

struct ReplicationLiveCandidacy : ReplicationLive {
  ReplicationLiveCandidacy() { dynamic = true; }
  static bool has_tag(const Holder& observer, NodeId publisher, std::string_view prefix) {
    for (const auto& t : observer.live->node->folds().capability->tags_of(publisher)) {
      if (t.starts_with(prefix)) return true;
    }
    return false;
  }
};

TEST_F(ReplicationLiveCandidacy, CandidatesFindEachOtherThroughTheirAnnouncements) {
  const NodeId a = nodes[0].live->id();
  const NodeId b = nodes[1].live->id();
  const std::vector<NodeId> both = a < b ? std::vector<NodeId>{a, b} : std::vector<NodeId>{b, a};
  open(nodes[0]);
  open(nodes[1]);
  // Each candidate's set is resolved from the other's announcement, and one
  // of them leads.
  ASSERT_TRUE(eventually([&] {
    return nodes[0].runtime()->replica_set() == both && nodes[1].runtime()->replica_set() == both &&
           (nodes[0].role() == ReplicaRole::Leader) + (nodes[1].role() == ReplicaRole::Leader) == 1 &&
           (nodes[0].role() == ReplicaRole::Replica) + (nodes[1].role() == ReplicaRole::Replica) == 1;
  }));
  Holder& leader = nodes[0].role() == ReplicaRole::Leader ? nodes[0] : nodes[1];
  Holder& replica = &leader == &nodes[0] ? nodes[1] : nodes[0];
  std::vector<std::string> acked = append(leader, 0, 20);
  ASSERT_TRUE(eventually([&] { return holds(replica, acked); }));

  // A node that is no candidate computes the same set from what it folded,
  // and sees the holders' chain tags.
  std::shared_ptr<PlacementRegistry> third = node_placement_registry(*nodes[2].live->node);
  ASSERT_TRUE(third);
  EXPECT_EQ(third, node_placement_registry(*nodes[2].live->node));
  PlacementHandle observer(third, kChan, "orders", 2, false);
  ASSERT_TRUE(eventually([&] { return observer.select_replicas() == both; }));
  // "causal:" and the origin: the chain tag at any watermark.
  const std::string chain = chain_tag_text(le::load64(kChan.bytes.data()), 0).substr(0, 23);
  ASSERT_TRUE(eventually([&] { return has_tag(nodes[2], a, chain) && has_tag(nodes[2], b, chain); }));

  // A candidate that closes the channel withdraws: the others drop it.
  close(replica);
  const NodeId gone = replica.live->id();
  const std::vector<NodeId> rest{leader.live->id()};
  ASSERT_TRUE(eventually([&] {
    return observer.select_replicas() == rest && leader.runtime()->replica_set() == rest &&
           !has_tag(nodes[2], gone, kCandidacyTagPrefix) && !has_tag(nodes[2], gone, chain);
  }));
}

// Scores, not ids, pick the holders: the candidate with the larger id
// announces the chain tag a colocation names and wins the one place a
// smaller id would win on a tie; strict colocation vetoes the other.
TEST_F(ReplicationLiveCandidacy, PlacementPicksByScoreAndStrictColocationFollowsAChainTag) {
  open(nodes[0]);
  open(nodes[1]);
  const NodeId a = nodes[0].live->id();
  const NodeId b = nodes[1].live->id();
  Holder& high = a > b ? nodes[0] : nodes[1];
  const NodeId low_id = std::min(a, b);
  const NodeId high_id = std::max(a, b);
  std::shared_ptr<PlacementRegistry> third = node_placement_registry(*nodes[2].live->node);
  ASSERT_TRUE(third);
  PlacementHandle plain(third, kChan, "orders", 1, false);
  ASSERT_TRUE(eventually([&] { return plain.select_replicas() == std::vector<NodeId>{low_id}; }));

  // An origin only the larger id holds a chain of, announced as the
  // replicated files announce theirs.
  constexpr uint64_t kColocated = 0x0123456789abcdefULL;
  auto sink = std::make_shared<ChainTagSink>(node_placement_registry(*high.live->node));
  auto advertised = rt->block_on([&]() -> asio::awaitable<Status<AdapterError>> {
                          // Named first: g++ 12 mishandles temporaries inside co_await.
                          auto advertising = sink->advertise(kColocated, 3);
                          co_return co_await std::move(advertising);
                        }).value();
  ASSERT_TRUE(advertised.ok()) << advertised.error().message();
  const std::string name = chain_tag_text(kColocated, 0).substr(7, 16);

  PlacementHandle soft(third, kChan, "orders", 1, false, {{"colocate-with", name}});
  PlacementHandle strict(third, kChan, "orders", 2, true, {{"colocate-with-strict", name}});
  ASSERT_TRUE(eventually([&] {
    return soft.select_replicas() == std::vector<NodeId>{high_id} &&
           strict.select_replicas() == std::vector<NodeId>{high_id};
  }));
  // Without the colocation the tie still goes to the smaller id.
  EXPECT_EQ(plain.select_replicas(), std::vector<NodeId>{low_id});
  // A name nobody announces leaves strict placement no holder.
  PlacementHandle nowhere(third, kChan, "orders", 2, true, {{"colocate-with-strict", std::string(16, 'f')}});
  EXPECT_TRUE(nowhere.select_replicas().empty());
}

}  // namespace
}  // namespace zev
