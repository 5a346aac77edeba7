// Nodes behind real NATs (nftables in network namespaces) classify
// themselves from two public peers, meet each other through a relay, and
// move to a direct session exactly where their classes and NATs allow.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <mutex>

#include "core/nat/direct_upgrade.h"
#include "core/nat/upgrade_states.h"
#include "core/relay/blind_relay_server.h"
#include "core/relay/relay_serve_state.h"
#include "core/zori/dispatch_context.h"
#include "core/zori/egress/send_packet.h"
#include "core/zori/frame_arms.h"
#include "core/zori/inbound/live_node_support.h"
#include "core/zori/session_tables.h"
#include "nat_lab_support.h"
#include "nat_test_support.h"
#include "support/runtime_support.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zev {
namespace {

using inbound_test::LiveNode;
using inbound_test::start_live_node;
using inbound_test::stop_live_node;
using nat_test::NatLab;
using nat_test::NatLabRow;
using nat_test::RouterKind;
using std::chrono::seconds;
using testing::eventually;

// A control id no node of this build serves: echo traffic on it opens no
// application stream, so it never makes a session busy.
constexpr SubprotocolId kEchoId = 0x0C02;
constexpr uint64_t kEchoes = 20;

// Frames of the echo id per sender.
class EchoArm final : public FrameArm {
 public:
  void on_frame(const DispatchFrame& f) override {
    std::lock_guard lock(mu_);
    ++from_[f.from_node];
  }
  uint64_t from(NodeId peer) const {
    std::lock_guard lock(mu_);
    auto it = from_.find(peer);
    return it == from_.end() ? 0 : it->second;
  }

 private:
  mutable std::mutex mu_;
  std::map<NodeId, uint64_t> from_;
};

struct MatrixNode {
  std::string name;
  std::optional<size_t> row;  // none: in the public namespace
  bool wildcard = false;
  NatClass expected = NatClass::Unknown;
  bool admits_unsolicited = false;  // a first message from anywhere reaches it
  Runtime* rt = nullptr;
  std::unique_ptr<LiveNode> live;
  std::shared_ptr<EchoArm> echoes = std::make_shared<EchoArm>();
  NodeId id() const { return live->id(); }
};

struct MatrixRow {
  const char* name;
  RouterKind kind;
  bool wildcard;
  NatClass expected;
};

const MatrixRow kRows[] = {
    {"A", RouterKind::PortPreserving, false, NatClass::Cone},
    {"B", RouterKind::PortPreservingDnat, false, NatClass::Cone},
    {"C", RouterKind::PortPreservingDnat, true, NatClass::Open},
    {"D", RouterKind::Random, false, NatClass::Symmetric},
    // Kept as the classification rule has it: Open, yet nothing comes in.
    {"E", RouterKind::PortPreserving, true, NatClass::Open},
};

std::string_view action_name(UpgradeAction a) {
  switch (a) {
    case UpgradeAction::Attempt: return "attempt";
    case UpgradeAction::ShortDefer: return "short defer";
    case UpgradeAction::LongDefer: return "long defer";
  }
  return "?";
}

struct NatMatrixTest : ::testing::Test {
  std::unique_ptr<NatLab> lab;
  std::vector<std::unique_ptr<Runtime>> runtimes;
  std::unique_ptr<nat_test::InProcessRelay> relay;
  std::vector<MatrixNode> nodes;  // two public nodes, then one per row

  static void common(ZoriNodeConfig& cfg) {
    cfg.reannounce_interval = WideDuration::from_secs(1);
    cfg.announce_spacing = WideDuration::from_millis(200);
    // The end that answered the relayed handshake needs the other's key.
    cfg.advertise_noise_key = true;
    cfg.handshake_timeout = WideDuration::from_secs(1);
  }

  // Builds and starts a node inside `ns`, on a runtime whose threads live
  // there too.
  bool add(MatrixNode n, const std::string& ns, SocketAddr bind) {
    if (!lab->enter(ns)) return false;
    runtimes.push_back(testing::make_runtime(2));
    n.rt = runtimes.back().get();
    if (!n.row && !relay) {
      relay = std::make_unique<nat_test::InProcessRelay>(*n.rt, *SocketAddr::parse(std::string(NatLab::kPublicIp) + ":0"));
    }
    n.live = start_live_node(*n.rt, 0x5A, [bind](ZoriNodeConfig& cfg) {
      cfg.bind_addr = bind;
      common(cfg);
    });
    lab->leave();
    if (!n.live) return false;
    n.live->dispatch.arms->install(kEchoId, n.echoes);
    nodes.push_back(std::move(n));
    return true;
  }

  void TearDown() override {
    for (auto& n : nodes) {
      if (n.live) stop_live_node(*n.rt, *n.live);
    }
    if (relay) relay->task.abort();
    for (auto& rt : runtimes) rt->stop();
    nodes.clear();
    relay.reset();
    runtimes.clear();
    lab.reset();
  }

  bool connect(MatrixNode& from, MatrixNode& to) {
    auto r = from.rt->block_on([&]() -> asio::awaitable<Result<NodeId, AdapterError>> {
      co_return co_await from.live->node->connect_via(to.live->addr(),
                                                      to.live->node->noise_public_key(), to.id());
    });
    return r.ok() && r->ok();
  }
  NatNode view(MatrixNode& n) {
    return n.rt->block_on([&]() -> asio::awaitable<NatNode> { co_return nat_node_of(*n.live->node); })
        .value();
  }
  std::optional<SocketAddr> direct_path(MatrixNode& at, MatrixNode& peer) {
    auto e = at.live->node->sessions().get_by_node(peer.id());
    if (!e) return std::nullopt;
    return direct_udp_addr(e->path);
  }
  // Sends the echo frames one way; the receiver's count before sending.
  uint64_t echo(MatrixNode& from, MatrixNode& to, uint64_t count) {
    const uint64_t before = to.echoes->from(from.id());
    auto egress = from.live->node->egress();
    const NodeId dest = to.id();
    (void)from.rt->block_on([egress, dest, count]() -> asio::awaitable<void> {
      for (uint64_t i = 0; i < count; ++i) {
        auto sent = co_await send_packet(egress, dest, kEchoId, Bytes(64, 0x45));
        (void)sent;
      }
    });
    return before;
  }
  bool echoes_arrive(MatrixNode& x, MatrixNode& y) {
    const uint64_t to_y = echo(x, y, kEchoes);
    const uint64_t to_x = echo(y, x, kEchoes);
    return eventually([&] {
      return y.echoes->from(x.id()) >= to_y + kEchoes && x.echoes->from(y.id()) >= to_x + kEchoes;
    }, seconds(10));
  }
};

TEST_F(NatMatrixTest, PairsEndDirectExactlyWhereClassesAndNatsAllow) {
  if (auto why = NatLab::unavailable()) GTEST_SKIP() << "NAT lab: " << *why;
  std::vector<NatLabRow> rows;
  for (size_t k = 0; k < std::size(kRows); ++k) {
    rows.push_back(NatLabRow{kRows[k].kind, static_cast<uint16_t>(41001 + k)});
  }
  lab = std::make_unique<NatLab>(rows);
  ASSERT_TRUE(lab->ok()) << lab->error();

  const SocketAddr public_any = *SocketAddr::parse(std::string(NatLab::kPublicIp) + ":0");
  for (const char* name : {"P1", "P2"}) {
    ASSERT_TRUE(add(MatrixNode{name, std::nullopt, false, NatClass::Open, true}, lab->public_ns(),
                    public_any));
  }
  for (size_t k = 0; k < std::size(kRows); ++k) {
    const MatrixRow& r = kRows[k];
    const uint16_t port = rows[k].port;
    const SocketAddr bind = r.wildcard ? SocketAddr::v4({0, 0, 0, 0}, port) : NatLab::lan_ip(k, port);
    MatrixNode n{fmt::format("{} ({}{})", r.name, nat_test::router_kind_name(r.kind),
                             r.wildcard ? ", wildcard bind" : ""),
                 k, r.wildcard, r.expected, r.kind == RouterKind::PortPreservingDnat};
    ASSERT_TRUE(add(std::move(n), lab->lan_ns(k), bind)) << r.name;
  }
  MatrixNode& p1 = nodes[0];
  MatrixNode& p2 = nodes[1];
  std::vector<MatrixNode*> lan;
  for (size_t i = 2; i < nodes.size(); ++i) lan.push_back(&nodes[i]);

  // Every LAN node talks to both public nodes straight through its NAT;
  // their reflex reports classify it.
  for (MatrixNode* n : lan) {
    ASSERT_TRUE(connect(*n, p1)) << n->name;
    ASSERT_TRUE(connect(*n, p2)) << n->name;
  }
  for (auto& n : nodes) {
    ASSERT_TRUE(eventually([&] { return n.live->node->nat()->state.local_class() == n.expected; },
                           seconds(30)))
        << n.name << " is " << nat_class_name(n.live->node->nat()->state.local_class());
  }
  for (size_t k = 0; k < lan.size(); ++k) {
    const auto reflex = lan[k]->live->node->nat()->state.reflex();
    ASSERT_TRUE(reflex);
    EXPECT_EQ(reflex->ip_string(), NatLab::wan_ip(k, 0).ip_string()) << lan[k]->name;
    if (kRows[k].kind != RouterKind::Random) {
      EXPECT_EQ(reflex->port, rows[k].port) << lan[k]->name;
    }
  }

  // The public nodes pass every announcement on: each LAN node knows every
  // other's class and reflex before they meet, so the first upgrade scan
  // after a pair meets already reads them.
  for (MatrixNode* at : lan) {
    for (MatrixNode* of : lan) {
      if (at == of) continue;
      ASSERT_TRUE(eventually([&] {
        const NatNode v = view(*at);
        return v.peer_nat_class(of->id()) == of->expected && v.announced_reflex_of(of->id());
      }, seconds(20))) << at->name << " about " << of->name;
    }
  }

  // Every pair of LAN nodes meets through the relay.
  struct Pair {
    MatrixNode* x;
    MatrixNode* y;
    MatrixNode* initiator = nullptr;
    UpgradeAction verdict = UpgradeAction::Attempt;
    bool expect_direct = false;
  };
  std::vector<Pair> pairs;
  for (size_t i = 0; i < lan.size(); ++i) {
    for (size_t j = i + 1; j < lan.size(); ++j) {
      auto path = nat_test::open_relayed(*lan[i]->rt, *lan[j]->rt, *relay, *lan[i]->live, *lan[j]->live);
      ASSERT_TRUE(path) << lan[i]->name << " to " << lan[j]->name;
      pairs.push_back(Pair{lan[i], lan[j]});
    }
  }
  for (Pair& p : pairs) {
    ASSERT_TRUE(echoes_arrive(*p.x, *p.y)) << p.x->name << " / " << p.y->name << " before the upgrade";
  }
  // Who initiates and what the table says, as each end sees it; the pair
  // can end direct only when the responder's NAT lets the first message in.
  for (Pair& p : pairs) {
    const bool x_starts = should_initiate_upgrade(view(*p.x), p.y->id());
    ASSERT_NE(x_starts, should_initiate_upgrade(view(*p.y), p.x->id())) << p.x->name << " / " << p.y->name;
    p.initiator = x_starts ? p.x : p.y;
    MatrixNode* responder = x_starts ? p.y : p.x;
    p.verdict = upgrade_action(p.initiator->expected, responder->expected);
    p.expect_direct = p.verdict == UpgradeAction::Attempt && responder->admits_unsolicited;
  }

  auto is_direct = [&](Pair& p) { return direct_path(*p.x, *p.y) && direct_path(*p.y, *p.x); };
  for (Pair& p : pairs) {
    if (!p.expect_direct) continue;
    EXPECT_TRUE(eventually([&] { return is_direct(p); }, seconds(30)))
        << p.x->name << " / " << p.y->name << " did not go direct";
  }
  // Every other pair's initiator has settled: deferred by the table, or
  // its handshakes toward a NAT that lets nothing in have failed.
  for (Pair& p : pairs) {
    if (p.expect_direct) continue;
    MatrixNode& init = *p.initiator;
    const NodeId peer = (p.initiator == p.x ? p.y : p.x)->id();
    EXPECT_TRUE(eventually([&] {
      auto st = init.live->node->nat()->upgrade_states->get(peer);
      if (!st || st->in_flight) return false;
      if (p.verdict != UpgradeAction::Attempt) return st->not_before > init.live->node->clock().now();
      return st->failures >= 1;
    }, seconds(60))) << init.name << " toward " << (p.initiator == p.x ? p.y : p.x)->name;
  }

  std::string table = fmt::format("{:<38} {:<38} {:<10} {:<10} {:<4} {:<12} {:<8} {}\n", "x", "y",
                                  "x class", "y class", "init", "verdict", "path", "echoes");
  for (Pair& p : pairs) {
    const bool direct = is_direct(p);
    EXPECT_EQ(direct, p.expect_direct) << p.x->name << " / " << p.y->name;
    const bool echoed = echoes_arrive(*p.x, *p.y);
    EXPECT_TRUE(echoed) << p.x->name << " / " << p.y->name << " lost traffic";
    if (direct) {
      // A direct pair no longer goes through the relay.
      const uint64_t relayed = relay->state->server().counters().forwarded_packets.load();
      const uint64_t before = echo(*p.x, *p.y, 50);
      ASSERT_TRUE(eventually([&] { return p.y->echoes->from(p.x->id()) >= before + 50; }, seconds(10)));
      EXPECT_LT(relay->state->server().counters().forwarded_packets.load() - relayed, 50u)
          << p.x->name << " / " << p.y->name;
    }
    table += fmt::format("{:<38} {:<38} {:<10} {:<10} {:<4} {:<12} {:<8} {}\n", p.x->name,
                         p.y->name, nat_class_name(p.x->expected), nat_class_name(p.y->expected),
                         p.initiator == p.x ? "x" : "y", action_name(p.verdict),
                         direct ? "direct" : "relayed", echoed ? "kept" : "lost");
  }
  std::printf("NAT matrix:\n%s", table.c_str());
}

}  // namespace
}  // namespace zev
