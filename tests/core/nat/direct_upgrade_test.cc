#include "core/nat/direct_upgrade.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include "core/capabilities/capability_fold.h"
#include "core/rpc/rpc_node_state.h"
#include "core/zori/install.h"
#include "core/zori/peer_session.h"
#include "core/zori/session_tables.h"
#include "core/zori/zori_test_support.h"
#include "core/zori/inbound/live_node_support.h"
#include "core/zori/transport.h"
#include "nat_test_support.h"
#include "platform/log_capture.h"

namespace zev {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using zori_test::keys_with_id;

// Above every id a test node draws but by chance: this node is the lower one.
constexpr NodeId kPeer = 0xFFFFFFFFFFFFFFF0ull;
const SocketAddr kRelay = *SocketAddr::parse("127.0.0.1:7");
const SocketAddr kReflex = *SocketAddr::parse("203.0.113.9:4000");

// A node on a manual clock with one peer reached through a relay; the peer
// announced `tags` and a reflex. Handshakes go to a counting stand-in.
struct UpgradeFixture : ::testing::Test {
  std::unique_ptr<Runtime> rt = zori_test::make_runtime(2);
  ManualClock clock;
  std::shared_ptr<ZoriNode> node;
  std::shared_ptr<UpgradeStates> states;
  std::atomic<int> handshakes{0};
  size_t base = 0;
  LogCapture logs;

  void SetUp() override {
    NodeEnvironment env;
    env.clock = &clock;
    node = zori_test::build_node(*rt, zori_test::loopback_config(), std::move(env));
    ASSERT_TRUE(node);
    states = node->nat()->upgrade_states;
    // The node's own timers (the folds' expiry) sleep on the clock too.
    base = testing::settled_sleepers(clock);
    auto keys = keys_with_id(0x77);
    ASSERT_TRUE(install_session(node->sessions(), kPeer,
                                PeerPath::forwarded(std::nullopt, PeerAddr::relayed(kRelay, 3), false),
                                keys, std::nullopt, std::nullopt)
                    .installed);
  }
  void TearDown() override {
    zori_test::shutdown_node(*rt, node);
    node.reset();
    rt->stop();
  }
  void announce(std::vector<std::string> tags, std::optional<SocketAddr> reflex) {
    ASSERT_TRUE(node->folds().capability->apply_payload(nat_test::nat_announcement(kPeer, tags, reflex)).ok());
  }
  UpgradeConnect failing() {
    return [this](ZoriNode&, PeerAddr path, ByteArray<32>, NodeId peer)
               -> asio::awaitable<Result<HandshakeCompletion, AdapterError>> {
      EXPECT_EQ(path, PeerAddr::udp(kReflex));
      EXPECT_EQ(peer, kPeer);
      ++handshakes;
      co_return err(AdapterError::connection("handshake timeout"));
    };
  }
  JoinHandle<void> attempt() {
    EXPECT_TRUE(states->try_begin(kPeer));
    return spawn(*rt, upgrade_handshake_retry(states, node, kPeer, failing()));
  }
  Duration waiting() const { return states->get(kPeer)->not_before - clock.now(); }
};

TEST_F(UpgradeFixture, RetriesTwiceThenBacksOff) {
  announce({"nat:open"}, kReflex);
  auto h = attempt();
  // Pauses of 100 and 200 ms between the three handshakes.
  ASSERT_TRUE(clock.wait_for_sleepers(base + 1, seconds(10)));
  EXPECT_EQ(handshakes.load(), 1);
  clock.advance(milliseconds(100));
  ASSERT_TRUE(testing::eventually([&] { return handshakes.load() == 2 && clock.sleepers() == base + 1; }));
  clock.advance(milliseconds(199));
  EXPECT_EQ(handshakes.load(), 2);
  clock.advance(milliseconds(1));
  ASSERT_TRUE(h.blocking_join().ok());
  EXPECT_EQ(handshakes.load(), 3);
  EXPECT_EQ(logs.count("upgrade handshake retry"), 2u);
  std::vector<CapturedLog> recs;
  for (auto& r : logs.records()) {
    if (r.message == "upgrade handshake retry") recs.push_back(r);
  }
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].field("attempt"), "1");
  EXPECT_EQ(recs[0].field("error"), "connection error: handshake timeout");
  EXPECT_EQ(recs[1].field("attempt"), "2");
  auto s = states->get(kPeer);
  EXPECT_EQ(s->failures, 1u);
  EXPECT_FALSE(s->in_flight);
  EXPECT_GT(waiting(), seconds(3));
  EXPECT_LE(waiting(), seconds(4));

  // Not due before its time; the next failed attempt backs off 6 to 8 s.
  EXPECT_FALSE(states->try_begin(kPeer));
  clock.advance(waiting());
  auto h2 = attempt();
  ASSERT_TRUE(clock.wait_for_sleepers(base + 1, seconds(10)));
  clock.advance(milliseconds(100));
  ASSERT_TRUE(testing::eventually([&] { return handshakes.load() == 5 && clock.sleepers() == base + 1; }));
  clock.advance(milliseconds(200));
  ASSERT_TRUE(h2.blocking_join().ok());
  EXPECT_EQ(states->get(kPeer)->failures, 2u);
  EXPECT_GT(waiting(), seconds(6));
  EXPECT_LE(waiting(), seconds(8));
}

TEST_F(UpgradeFixture, DecisionsWithoutAHandshake) {
  struct Case {
    const char* what;
    std::vector<std::string> tags;
    NatClass local;
    std::optional<SocketAddr> reflex;
    bool busy;
    Duration lo, hi;  // the deferral, when there is one
    uint32_t failures;
  };
  const Case cases[] = {
      {"a call waits on the session: exactly 1 s", {"nat:open"}, NatClass::Unknown, kReflex, true, seconds(1),
       seconds(1), 0},
      {"cone and cone: short defer", {"nat:cone"}, NatClass::Cone, kReflex, false,
       milliseconds(22500), seconds(30), 0},
      {"symmetric pair: long defer", {"nat:symmetric"}, NatClass::Symmetric, kReflex, false,
       seconds(225), seconds(300), 0},
      {"no announced reflex: back-off", {"nat:open"}, NatClass::Open, std::nullopt, false,
       seconds(3), seconds(4), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    states->forget(kPeer);
    node->folds().capability->remove_publisher(kPeer);
    announce(c.tags, c.reflex);
    node->nat()->state.local_nat_class.store(static_cast<uint8_t>(c.local));
    auto session = node->sessions().session_of(kPeer);
    // An application stream left open between calls is no work.
    session->streams().peer_stream(0x10000, false);
    std::optional<OneshotReceiver<RpcResponse>> waiting_call;
    if (c.busy) {
      waiting_call.emplace(node->rpc().pending->register_call(0x51, kPeer, session->session_id(),
                                                              std::make_shared<CancelNotifier>()));
    }
    auto h = attempt();
    ASSERT_TRUE(h.blocking_join().ok());
    EXPECT_EQ(handshakes.load(), 0);
    EXPECT_GE(waiting(), c.lo);
    EXPECT_LE(waiting(), c.hi);
    EXPECT_EQ(states->get(kPeer)->failures, c.failures);
    EXPECT_FALSE(states->get(kPeer)->in_flight);
    if (c.busy) {
      node->rpc().pending->deregister_call(0x51);
      auto again = install_session(node->sessions(), kPeer,
                                   PeerPath::forwarded(std::nullopt, PeerAddr::relayed(kRelay, 3), false),
                                   keys_with_id(0x78), std::nullopt, std::nullopt);
      ASSERT_TRUE(again.installed);
    }
  }
  // The same pair always waits the same time.
  EXPECT_EQ(upgrade_defer_delay(UpgradeAction::ShortDefer, node->node_id(), kPeer),
            upgrade_defer_delay(UpgradeAction::ShortDefer, node->node_id(), kPeer));
}

TEST_F(UpgradeFixture, APeerAlreadyAtItsReflexIsDone) {
  announce({"nat:open"}, kReflex);
  ASSERT_TRUE(install_session(node->sessions(), kPeer,
                              PeerPath::forwarded(kPeer + 1, PeerAddr::udp(kReflex), true),
                              keys_with_id(0x79), std::nullopt, std::nullopt)
                  .installed);
  auto h = attempt();
  ASSERT_TRUE(h.blocking_join().ok());
  EXPECT_EQ(handshakes.load(), 0);
  EXPECT_TRUE(states->get(kPeer)->done);
}

// A peer found direct is done while it stays there; each time its link
// falls back to the relay the next scan tries it again.
TEST_F(UpgradeFixture, ALinkBackOnTheRelayIsTriedAgainEachTime) {
  announce({"nat:open"}, kReflex);
  const NatNode nn = nat_node_of(*node);
  for (uint8_t fallback = 0; fallback < 2; ++fallback) {
    SCOPED_TRACE(int{fallback});
    ASSERT_TRUE(install_session(node->sessions(), kPeer,
                                PeerPath::forwarded(kPeer + 1, PeerAddr::udp(kReflex), true),
                                keys_with_id(0x90 + 2 * fallback), std::nullopt, std::nullopt)
                    .installed);
    auto h = attempt();
    ASSERT_TRUE(h.blocking_join().ok());
    ASSERT_TRUE(states->get(kPeer)->done);
    EXPECT_TRUE(begin_due_upgrades(nn, *states).empty());
    ASSERT_TRUE(install_session(node->sessions(), kPeer,
                                PeerPath::forwarded(std::nullopt, PeerAddr::relayed(kRelay, 3), false),
                                keys_with_id(0x91 + 2 * fallback), std::nullopt, std::nullopt)
                    .installed);
    EXPECT_EQ(begin_due_upgrades(nn, *states), std::vector<NodeId>{kPeer});
    EXPECT_EQ(states->get(kPeer)->failures, 0u);
    states->clear_in_flight(kPeer);
  }
  EXPECT_EQ(handshakes.load(), 0);
}

// The end that answered the relayed handshake holds no static key of the
// peer: it handshakes with the key the peer announced, or not at all.
TEST_F(UpgradeFixture, AResponderNeedsTheAnnouncedStaticKey) {
  auto keys = keys_with_id(0x80);
  keys.remote_static = ByteArray<32>{};
  ASSERT_TRUE(install_session(node->sessions(), kPeer,
                              PeerPath::forwarded(std::nullopt, PeerAddr::relayed(kRelay, 3), false),
                              keys, std::nullopt, std::nullopt)
                  .installed);
  announce({"nat:open"}, kReflex);
  auto h = attempt();
  ASSERT_TRUE(h.blocking_join().ok());
  EXPECT_EQ(handshakes.load(), 0);
  EXPECT_EQ(states->get(kPeer)->failures, 1u);

  ByteArray<32> announced;
  announced.fill(0x24);
  CapabilityPayload p = nat_test::nat_announcement(kPeer, {"nat:open"}, kReflex, 2);
  p.attributes.noise_pubkey = announced;
  ASSERT_TRUE(node->folds().capability->apply_payload(std::move(p)).ok());
  states->forget(kPeer);
  ByteArray<32> used{};
  ASSERT_TRUE(states->try_begin(kPeer));
  UpgradeConnect once = [&used](ZoriNode&, PeerAddr, ByteArray<32> key,
                                NodeId) -> asio::awaitable<Result<HandshakeCompletion, AdapterError>> {
    used = key;
    co_return err(AdapterError::connection("handshake timeout"));
  };
  auto h2 = spawn(*rt, upgrade_handshake_retry(states, node, kPeer, once));
  ASSERT_TRUE(clock.wait_for_sleepers(base + 1, seconds(10)));  // the pause after the first
  EXPECT_EQ(used, announced);
  clock.advance(milliseconds(100));
  ASSERT_TRUE(testing::eventually([&] { return clock.sleepers() == base + 1; }));
  clock.advance(milliseconds(200));
  ASSERT_TRUE(h2.blocking_join().ok());
  EXPECT_EQ(used, announced);
}

TEST_F(UpgradeFixture, TheTaskStartsOneAttemptPerDuePeer) {
  announce({"nat:open"}, kReflex);
  // Neither end is addressed: the smaller id, this node, initiates.
  ASSERT_LT(node->node_id(), kPeer);
  auto task = spawn(*rt, direct_upgrade_task(node, states, node->shutdown_signal(), clock, failing()));
  ASSERT_TRUE(clock.wait_for_sleepers(base + 1, seconds(10)));
  clock.advance(seconds(1));
  ASSERT_TRUE(testing::eventually([&] { return handshakes.load() == 1; }));
  // The attempt is in flight, pausing before its second handshake: the next
  // tick starts no second one.
  ASSERT_TRUE(clock.wait_for_sleepers(base + 2, seconds(10)));
  EXPECT_TRUE(states->get(kPeer)->in_flight);
  EXPECT_FALSE(states->try_begin(kPeer));
  node->shutdown_signal()->set();
  ASSERT_TRUE(task.blocking_join().ok());
}

TEST(DirectUpgradeTask, OffWhenDisabled) {
  auto rt = zori_test::make_runtime(1);
  ManualClock clock;
  ZoriNodeConfig cfg = zori_test::loopback_config();
  cfg.direct_upgrade_enabled = false;
  NodeEnvironment env;
  env.clock = &clock;
  auto node = zori_test::build_node(*rt, std::move(cfg), std::move(env));
  ASSERT_TRUE(node);
  auto task = spawn(*rt, direct_upgrade_task(node, node->nat()->upgrade_states,
                                             node->shutdown_signal(), clock));
  ASSERT_TRUE(task.blocking_join().ok());  // ends at once
  zori_test::shutdown_node(*rt, node);
}

}  // namespace
}  // namespace zev

namespace zev {
namespace {

using inbound_test::LiveNode;

constexpr SubprotocolId kFrames = 0x0500;  // taken by the live nodes' recording arm

// A loopback UDP socket bound to a free port and set aside, for a node
// that must know its own address before it is built: the node's bind takes
// that very socket, so the port stays held in between.
HeldUdpSocket hold_udp_port() {
  asio::io_context io;
  asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto held = HeldUdpSocket::set_aside(UniqueFd(s.release(), default_file_ops()));
  EXPECT_TRUE(held.ok()) << held.error();
  return std::move(held).value();
}

// Two loopback nodes, each configured with its own address as its public
// one, meet through a relay and end on a direct session; the relay then
// forwards nothing more between them. Run once with the relayed session
// opened by the end that upgrades, once by the other end.
TEST(DirectUpgradeLoopback, RelayedPairEndsDirect) {
  for (int opener_upgrades = 0; opener_upgrades < 2; ++opener_upgrades) {
    SCOPED_TRACE(opener_upgrades);
    auto rt = testing::make_runtime(4);
    nat_test::InProcessRelay relay(*rt);
    std::vector<std::unique_ptr<LiveNode>> nodes;
    for (int i = 0; i < 2; ++i) {
      HeldUdpSocket held = hold_udp_port();
      const SocketAddr addr = held.addr();
      nodes.push_back(inbound_test::start_live_node(*rt, 0x5A, [addr](ZoriNodeConfig& c) {
        c.bind_addr = addr;
        c.reflex_override_addr = addr;
      }));
    }
    // Both ends are Open and addressed: the smaller id upgrades.
    LiveNode* lower = nodes[0].get();
    LiveNode* higher = nodes[1].get();
    if (higher->id() < lower->id()) std::swap(lower, higher);
    LiveNode& opener = opener_upgrades ? *lower : *higher;
    LiveNode& target = opener_upgrades ? *higher : *lower;
    // Each holds the other's announcement (class and reflex).
    for (auto [at, of] : {std::pair{lower, higher}, std::pair{higher, lower}}) {
      CapabilityPayload p = nat_test::nat_announcement(of->id(), {"nat:open"}, of->node->local_addr());
      // The end that answered the relayed handshake learned no static key.
      p.attributes.noise_pubkey = of->node->noise_public_key();
      ASSERT_TRUE(at->node->folds().capability->apply_payload(std::move(p)).ok());
    }
    auto path = nat_test::open_relayed(*rt, relay, opener, target);
    ASSERT_TRUE(path);
    // Frames on a control id, so that the relayed session carries traffic.
    ASSERT_TRUE(inbound_test::send_frame(*rt, opener, target.id(), kFrames, {Bytes{1}}).ok());
    ASSERT_TRUE(testing::eventually([&] { return target.arm->size() >= 1; }));

    // The upgrade task runs once a second on the real clock.
    auto direct = [&](LiveNode& at, LiveNode& peer) {
      auto e = at.node->sessions().get_by_node(peer.id());
      return e && e->path.addr() == peer.addr();
    };
    ASSERT_TRUE(testing::eventually(
        [&] { return direct(*lower, *higher) && direct(*higher, *lower); }, std::chrono::seconds(20)));
    EXPECT_TRUE(testing::eventually(
        [&] { return lower->node->nat()->upgrade_states->get(higher->id())->done; }));

    // Frames flow both ways straight; the relay forwards nothing more.
    const uint64_t forwarded = relay.state->server().counters().forwarded_packets.load();
    const size_t before_t = target.arm->size(), before_o = opener.arm->size();
    ASSERT_TRUE(inbound_test::send_frame(*rt, opener, target.id(), kFrames, {Bytes{2}}).ok());
    ASSERT_TRUE(inbound_test::send_frame(*rt, target, opener.id(), kFrames, {Bytes{3}}).ok());
    ASSERT_TRUE(testing::eventually(
        [&] { return target.arm->size() > before_t && opener.arm->size() > before_o; }));
    EXPECT_EQ(target.arm->frames().back().source, opener.addr());
    EXPECT_EQ(relay.state->server().counters().forwarded_packets.load(), forwarded);

    for (auto& n : nodes) inbound_test::stop_live_node(*rt, *n);
    rt->stop();
  }
}

}  // namespace
}  // namespace zev
