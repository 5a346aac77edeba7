// Capability announcements between real nodes on loopback.
#include "core/zori/announce_node.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "core/capabilities/org_membership_cert.h"
#include "core/org/authority_directory.h"
#include "core/org/node_org_state.h"
#include "core/org/org_keypair.h"
#include "core/sensing/sensing_state.h"
#include "core/zori/egress/egress_node.h"
#include "core/zori/node.h"
#include "core/zori/route_table.h"
#include "core/zori/session_tables.h"
#include "support/temp_dir.h"
#include "zori_test_support.h"
#include "support/heap_in_use.h"

namespace zev {
namespace {

using zori_test::build_node;
using zori_test::eventually;
using zori_test::loopback_config;
using zori_test::make_runtime;
using zori_test::shutdown_node;

struct AnnounceMesh : ::testing::Test {
  ManualClock clock;  // a node's, when a test hands it over
  std::unique_ptr<Runtime> rt = make_runtime(2);
  std::vector<std::shared_ptr<ZoriNode>> nodes;

  std::shared_ptr<ZoriNode> add(const std::string& tool, NodeEnvironment env = {}) {
    auto node = build_node(*rt, loopback_config(), std::move(env));
    EXPECT_TRUE(node);
    auto started = rt->block_on([node]() -> asio::awaitable<Status<AdapterError>> {
      co_return ZoriNode::start_task(node);
    });
    EXPECT_TRUE(started.ok() && started->ok());
    ToolDescriptor d;
    d.tool_id = tool;
    d.name = tool;
    node->tool_registry().insert(d);
    nodes.push_back(node);
    return node;
  }
  void connect(ZoriNode& from, const ZoriNode& to) {
    auto r = rt->block_on(from.connect_via(PeerAddr::udp(to.local_addr()), to.noise_public_key(),
                                           to.node_id()));
    ASSERT_TRUE(r.ok() && r->ok());
  }
  Status<AdapterError> announce(ZoriNode& n) {
    Announcer* a = &n.announcer();
    return rt->block_on([a]() { return a->announce_with_default_ttl(); }).value();
  }
  static std::vector<NodeId> providers(const ZoriNode& at, const std::string& tool) {
    CapabilityQuery q;
    q.derived = {"tool:" + tool};
    std::vector<NodeId> out;
    for (const FoldKey& k : at.folds().capability->lookup(q)) out.push_back(k.publisher);
    return out;
  }
  void TearDown() override {
    for (auto& n : nodes) shutdown_node(*rt, n);
    nodes.clear();
    rt->stop();
  }
};

TEST_F(AnnounceMesh, ThreeNodesInALineFindEachOthersTools) {
  auto a = add("tool-a");
  auto b = add("tool-b");
  auto c = add("tool-c");
  connect(*a, *b);
  connect(*c, *b);
  for (auto& n : nodes) ASSERT_TRUE(announce(*n).ok());

  const NodeId ia = a->node_id(), ib = b->node_id(), ic = c->node_id();
  ASSERT_TRUE(eventually([&] { return providers(*c, "tool-a") == std::vector<NodeId>{ia}; }));
  ASSERT_TRUE(eventually([&] { return providers(*a, "tool-c") == std::vector<NodeId>{ic}; }));
  ASSERT_TRUE(eventually([&] { return providers(*b, "tool-a") == std::vector<NodeId>{ia}; }));
  // Each node finds its own tool too.
  EXPECT_EQ(providers(*a, "tool-a"), std::vector<NodeId>{ia});

  // C took A's announcement from B as a forwarded copy and learned a route
  // to A through B; B pinned A's key on the direct one.
  auto hop = c->sessions().routes->next_hop_node(ia);
  ASSERT_TRUE(hop);
  EXPECT_EQ(hop->first, ib);
  EXPECT_EQ(b->sessions().identity_pins->pinned_entities.get(ia), a->keypair()->entity_id());
  auto stored = c->announcements()->store->get(ia);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->hop_count, 2);  // kept in the form C passes on
  EXPECT_GE(b->announcements()->forward_counters->sent.load(), 1u);
}

// Relayed copies of fresh origins, each signed by its own new key.
std::vector<Bytes> fresh_relayed_origins(size_t n, WallTime now) {
  std::vector<Bytes> out(n);
  std::vector<std::thread> workers;
  constexpr size_t kWorkers = 4;
  for (size_t w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&out, n, now, w] {
      for (size_t i = w; i < n; i += kWorkers) {
        EntityKeypair kp = EntityKeypair::generate();
        CapabilitySet set;
        set.add_tag("flood");
        CapabilityAnnouncement a = build_capability_announcement(kp.node_id(), kp.entity_id(), 1, set, now);
        a.sign(kp);
        a.hop_count = 1;
        const std::string json = a.to_json_bytes();
        out[i] = Bytes(json.begin(), json.end());
      }
    });
  }
  for (auto& t : workers) t.join();
  return out;
}

// One peer relays 100,000 fresh signed origins while the victim's clock
// stands still, so all of them fall within one window of its budget of new
// origins. That budget is all the peer can make the victim fold, remember,
// route to and pass on; a genuine new node announcing through another peer
// is still folded.
TEST_F(AnnounceMesh, OnePeersFloodOfNewOriginsStopsAtItsBudget) {
  NodeEnvironment env;
  env.clock = &clock;
  auto victim = add("tool-v", std::move(env));
  auto flooder = add("tool-f");
  auto relay = add("tool-r");
  auto genuine = add("tool-g");
  connect(*flooder, *victim);
  connect(*relay, *victim);
  connect(*genuine, *relay);

  constexpr size_t kFlood = 100'000;
  constexpr size_t kBudget = 1'024;
  const std::vector<Bytes> flood = fresh_relayed_origins(kFlood, clock.wall_now());
  auto& counters = *victim->announcements()->ingest_counters;
  auto out = std::make_shared<NodeAnnouncePeers>(flooder->egress());
  const NodeId to = victim->node_id();
  auto send = [&](size_t from, size_t until) {
    const std::vector<Bytes>* events = &flood;
    EXPECT_TRUE(rt->block_on([out, to, events, from, until]() -> asio::awaitable<void> {
                  for (size_t i = from; i < until; ++i) {
                    (void)co_await out->send(to, 0x0C00, (*events)[i]);
                  }
                }).ok());
  };
  send(0, 1);
  ASSERT_TRUE(eventually([&] { return counters.accepted.load() >= 1; }));
  const size_t before = testing::heap_in_use();
  // Paced so that the victim's socket keeps up: after each batch the first
  // event again, which the victim drops as a copy it already took.
  constexpr size_t kBatch = 128;
  for (size_t i = 1; i < kFlood; i += kBatch) {
    const uint64_t copies = counters.duplicates.load();
    send(i, std::min(i + kBatch, kFlood));
    send(0, 1);
    (void)eventually([&] { return counters.duplicates.load() > copies; }, std::chrono::seconds(5));
  }
  const auto grown = static_cast<int64_t>(testing::heap_in_use()) - static_cast<int64_t>(before);

  size_t folded = 0;
  for (const Bytes& e : flood) {
    auto a = CapabilityAnnouncement::from_json_bytes(std::string_view(reinterpret_cast<const char*>(e.data()), e.size()));
    ASSERT_TRUE(a.ok());
    if (victim->folds().capability->entry_generation(a->node_id)) ++folded;
  }
  RecordProperty("flood_folded", std::to_string(folded));
  RecordProperty("heap_grown", std::to_string(grown));
  // Besides the flood, the victim holds its three peers' own announcements.
  constexpr size_t kOthers = 8;
  EXPECT_LE(folded, kBudget);
  EXPECT_LE(victim->folds().capability->size(), kBudget + kOthers);
  EXPECT_LE(victim->announcements()->seen->size(), kBudget + kOthers);
  EXPECT_LE(victim->sessions().routes->entry_count(), kBudget + kOthers);
  EXPECT_LE(counters.forwarded.load(), kBudget + kOthers);
  EXPECT_LT(grown, int64_t{16} << 20);

  ASSERT_TRUE(announce(*genuine).ok());
  EXPECT_TRUE(eventually([&] { return providers(*victim, "tool-g") == std::vector<NodeId>{genuine->node_id()}; }));
}

TEST_F(AnnounceMesh, ANewPeerHearsTheAnnouncementWithoutAnotherAnnounce) {
  auto a = add("tool-a");
  auto b = add("tool-b");
  ASSERT_TRUE(announce(*a).ok());
  ASSERT_TRUE(announce(*b).ok());
  connect(*a, *b);
  ASSERT_TRUE(eventually([&] { return providers(*b, "tool-a") == std::vector<NodeId>{a->node_id()}; }));
  ASSERT_TRUE(eventually([&] { return providers(*a, "tool-b") == std::vector<NodeId>{b->node_id()}; }));
}

// After an accepted announcement reached the fold: the sensing change count
// rises when sensing is on, and the origin's peer mark goes either way.
TEST_F(AnnounceMesh, AnAcceptedAnnouncementClearsItsOriginsPeerMark) {
  for (const bool sensing : {false, true}) {
    SCOPED_TRACE(sensing ? "sensing on" : "sensing off");
    ZoriNodeConfig cfg = loopback_config();
    cfg.pass_through.sensing_switch = sensing;
    auto b = build_node(*rt, std::move(cfg));
    ASSERT_TRUE(b);
    nodes.push_back(b);
    auto started = rt->block_on([b]() -> asio::awaitable<Status<AdapterError>> { co_return ZoriNode::start_task(b); });
    ASSERT_TRUE(started.ok() && started->ok());
    auto a = add("tool-a");
    const NodeId bystander = a->node_id() ^ 1;
    PeerMarks& marks = *b->egress()->peer_marks;
    marks.insert(a->node_id(), PeerMark{7, b->clock().now()});
    marks.insert(bystander, PeerMark{7, b->clock().now()});
    ASSERT_EQ(b->sensing() != nullptr, sensing);
    const uint64_t changes = sensing ? b->sensing()->change_count() : 0;

    ASSERT_TRUE(announce(*a).ok());
    connect(*a, *b);
    ASSERT_TRUE(eventually([&] { return providers(*b, "tool-a") == std::vector<NodeId>{a->node_id()}; }));
    ASSERT_TRUE(eventually([&] { return !marks.contains(a->node_id()); }));
    EXPECT_TRUE(marks.contains(bystander));
    if (sensing) {
      EXPECT_GT(b->sensing()->change_count(), changes);
    }
  }
}

// A publisher the responder gives up (here it ends its session) leaves the
// store with its fold entries: a peer attaching later is not handed an
// announcement of a node that is gone, which no withdrawal would ever
// correct there.
TEST_F(AnnounceMesh, AGivenUpPublisherLeavesTheStore) {
  auto a = add("tool-a");
  auto b = add("tool-b");
  connect(*a, *b);
  ASSERT_TRUE(announce(*a).ok());
  const NodeId ia = a->node_id();
  ASSERT_TRUE(eventually([&] { return b->announcements()->store->get(ia).has_value(); }));
  shutdown_node(*rt, a);
  nodes.erase(std::find(nodes.begin(), nodes.end(), a));
  ASSERT_TRUE(eventually([&] { return b->egress()->liveness->counters->departed.load() == 1; }));
  EXPECT_TRUE(providers(*b, "tool-a").empty());
  EXPECT_FALSE(b->announcements()->store->get(ia).has_value());
}

TEST_F(AnnounceMesh, ResponderReplaysStoredAnnouncementsToANewPeer) {
  auto a = add("tool-a");
  auto b = add("tool-b");
  connect(*a, *b);
  ASSERT_TRUE(announce(*a).ok());
  ASSERT_TRUE(eventually([&] { return b->announcements()->store->get(a->node_id()).has_value(); }));
  // C joins later and never hears A announce again: B's replay carries it.
  auto c = add("tool-c");
  connect(*c, *b);
  ASSERT_TRUE(eventually([&] { return providers(*c, "tool-a") == std::vector<NodeId>{a->node_id()}; }));
}

// B sends on C's session as soon as B has answered C's handshake; a copy B
// forwards before C has taken that answer is lost at C. So B replays to a
// new peer even when its store held nothing as the session came up: the
// passes, 250 ms and 2.25 s on, carry what the store holds by then.
TEST_F(AnnounceMesh, WhatArrivesWhileANewPeerIsStillHandshakingIsReplayedToIt) {
  clock.set_wall(SystemClock::instance().wall_now());
  NodeEnvironment env;
  env.clock = &clock;
  auto b = add("tool-b", std::move(env));
  auto c = add("tool-c");
  ASSERT_EQ(b->announcements()->store->size(), 0u);
  connect(*c, *b);
  // An origin's copy reached B's store; the forward that went with it fell
  // in C's window.
  EntityKeypair kp = EntityKeypair::generate();
  CapabilitySet set;
  set.add_tag("arrived-meanwhile");
  CapabilityAnnouncement a = build_capability_announcement(kp.node_id(), kp.entity_id(), 1, set, clock.wall_now());
  a.sign(kp);
  a.hop_count = 1;
  ASSERT_EQ(b->announcements()->store->offer(a, 300, clock.now()), StoreOutcome::Inserted);
  const auto folded = [&] { return c->folds().capability->peer_view(kp.node_id()).has_value(); };
  for (int step = 0; step < 10 && !folded(); ++step) {
    clock.advance(std::chrono::milliseconds(250));
    (void)eventually(folded, std::chrono::milliseconds(200));
  }
  EXPECT_TRUE(folded());
}

TEST_F(AnnounceMesh, TwoHundredStoredAnnouncementsReplayToANewPeer) {
  auto b = add("tool-b");
  // B holds 200 origins' signed announcements in their forwarded form.
  constexpr size_t kStored = 200;
  std::vector<NodeId> origins;
  const Instant now = SystemClock::instance().now();
  for (size_t i = 0; i < kStored; ++i) {
    EntityKeypair kp = EntityKeypair::generate();
    CapabilitySet set;
    set.add_tag("replayed-" + std::to_string(i));
    CapabilityAnnouncement a = build_capability_announcement(kp.node_id(), kp.entity_id(), 1, set,
                                                             SystemClock::instance().wall_now());
    a.sign(kp);
    a.hop_count = 1;
    ASSERT_EQ(b->announcements()->store->offer(a, 300, now), StoreOutcome::Inserted);
    origins.push_back(kp.node_id());
  }
  auto c = add("tool-c");
  connect(*c, *b);
  auto& counters = *c->announcements()->ingest_counters;
  auto folded = [&] {
    return std::all_of(origins.begin(), origins.end(),
                       [&](NodeId o) { return c->folds().capability->peer_view(o).has_value(); });
  };
  ASSERT_TRUE(eventually(folded)) << "accepted " << counters.accepted.load();
  // The second pass 2 s later carries the same 200 copies again (B's own
  // announcement comes besides them): each copy is taken once, whichever
  // pass brought it.
  ASSERT_TRUE(eventually(
      [&] { return counters.accepted.load() + counters.duplicates.load() >= 2 * kStored; }));
  EXPECT_LE(counters.accepted.load(), kStored + 2);  // B's own at most twice
  EXPECT_EQ(counters.refused.load(), 0u);
}

// A node built on an adopted org authority with emission on carries its
// owner certificate in its announcements; a peer folds the ownership the
// certificate backs, and a node without emission projects nothing.
TEST_F(AnnounceMesh, OwnerCertificateReachesThePeersFold) {
  testing::TempDir tmp;
  ByteArray<32> seed;
  seed.fill(0x41);
  const EntityKeypair keypair = EntityKeypair::from_secret(seed);
  ByteArray<32> org_seed;
  org_seed.fill(0x42);
  const OrgKeypair org = OrgKeypair::from_seed(org_seed);
  auto cert = OrgMembershipCert::issue(org, keypair.entity_id(), 4, 3600);
  ASSERT_TRUE(cert.ok());
  const std::string dir = tmp / "authority";
  auto adopted = normalize_authority_directory(dir, *cert, keypair.entity_id(), 0, nullptr, nullptr);
  ASSERT_TRUE(adopted.ok()) << adopted.error().message();

  auto owned = [&](bool emit) {
    ZoriNodeConfig c = loopback_config();
    c.node_authority_dir = dir;
    c.emit_owner_cert = emit;
    auto built = rt->block_on(ZoriNode::build(EntityKeypair::from_secret(seed), std::move(c)));
    EXPECT_TRUE(built.ok() && built->ok());
    std::shared_ptr<ZoriNode> node = std::move(*built).value();
    auto started = rt->block_on([node]() -> asio::awaitable<Status<AdapterError>> {
      co_return ZoriNode::start_task(node);
    });
    EXPECT_TRUE(started.ok() && started->ok());
    nodes.push_back(node);
    return node;
  };
  auto ownership_at = [](const ZoriNode& at, NodeId publisher) {
    auto entry = at.folds().capability->find_entry({0, publisher});
    return entry ? entry->ownership : std::nullopt;
  };

  auto a = owned(true);
  auto b = add("tool-b");
  connect(*a, *b);
  ASSERT_TRUE(announce(*a).ok());
  ASSERT_TRUE(eventually([&] { return ownership_at(*b, a->node_id()).has_value(); }));
  EXPECT_EQ(ownership_at(*b, a->node_id()), (OwnershipProjection{org.org_id(), 4}));

  // Same authority, emission off: the announcement goes out without it.
  shutdown_node(*rt, a);
  nodes.erase(std::find(nodes.begin(), nodes.end(), a));
  auto quiet = owned(false);
  auto c = add("tool-c");
  connect(*quiet, *c);
  ASSERT_TRUE(announce(*quiet).ok());
  ASSERT_TRUE(eventually([&] { return c->folds().capability->find_entry({0, quiet->node_id()}).has_value(); }));
  EXPECT_FALSE(ownership_at(*c, quiet->node_id()).has_value());
}

}  // namespace
}  // namespace zev
