#include "core/zori/connect.h"

#include <gtest/gtest.h>

#include <asio/ip/udp.hpp>
#include <asio/use_awaitable.hpp>

#include <mutex>
#include <utility>
#include <vector>

#include "core/zori/egress/egress_node.h"
#include "core/zori/install.h"
#include "wire/control_send.h"
#include "core/zori/node.h"
#include "core/zori/pending_handshakes.h"
#include "core/zori/protected_calls.h"
#include "core/zori/session_tables.h"
#include "core/zori/transport.h"
#include "platform/channel.h"
#include "platform/clock.h"
#include "platform/hex.h"
#include "platform/log.h"
#include "platform/runtime.h"
#include "support/own_ports.h"
#include "test_inbound_support.h"
#include "wire/routing_header.h"
#include "zori_test_support.h"

namespace zev {
namespace {

using zori_test::build_node;
using zori_test::loopback_config;
using zori_test::make_runtime;
using zori_test::ReceivedPacket;
using zori_test::send_sealed;
using zori_test::TestInbound;

struct Peer {
  std::shared_ptr<ZoriNode> node;
  std::shared_ptr<TestInbound> inbound;
};

Peer start_peer(Runtime& rt, ZoriNodeConfig config = loopback_config(), NodeEnvironment env = {},
                SubprotocolId tap = zori_test::kTestSubprotocol) {
  Peer p;
  p.node = build_node(rt, std::move(config), std::move(env));
  if (!p.node) return p;
  p.inbound = TestInbound::start(p.node, tap);
  auto started = rt.block_on([&]() -> asio::awaitable<Status<AdapterError>> {
    co_return ZoriNode::start_task(p.node);
  });
  EXPECT_TRUE(started.ok() && started->ok());
  return p;
}

Result<NodeId, AdapterError> connect(Runtime& rt, ZoriNode& from, const PeerAddr& path,
                                     const ZoriNode& to) {
  auto r = rt.block_on(from.connect_via(path, to.noise_public_key(), to.node_id()));
  if (!r.ok()) return err(AdapterError::fatal("runtime: " + r.error().message));
  return std::move(r).value();
}

Result<NodeId, AdapterError> connect(Runtime& rt, ZoriNode& from, const ZoriNode& to) {
  return connect(rt, from, PeerAddr::udp(to.local_addr()), to);
}

// One control frame through the node's own control-send path.
void send(Runtime& rt, ZoriNode& from, NodeId to, std::string text,
          SubprotocolId id = zori_test::kTestSubprotocol) {
  auto r = rt.block_on(send_subprotocol_frame(*from.control_egress(), to, id,
                                              Bytes(text.begin(), text.end())));
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->ok()) << r->error().message();
}

std::string text_of(const ReceivedPacket& p) {
  return p.events.empty() ? "" : std::string(p.events[0].begin(), p.events[0].end());
}

void shutdown_all(Runtime& rt, std::initializer_list<Peer*> peers) {
  for (Peer* p : peers) {
    if (p->node) zori_test::shutdown_node(rt, p->node);
  }
}

TEST(Connect, TwoNodesHoldALiveEncryptedSession) {
  auto rt = make_runtime();
  Peer a = start_peer(*rt);
  Peer b = start_peer(*rt);
  ASSERT_TRUE(a.node && b.node);

  auto r = connect(*rt, *a.node, *b.node);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, b.node->node_id());

  auto a_entry = a.node->sessions().get_by_node(b.node->node_id());
  auto b_entry = b.node->sessions().get_by_node(a.node->node_id());
  ASSERT_TRUE(a_entry && b_entry);
  EXPECT_EQ(a_entry->session->session_id(), b_entry->session->session_id());
  EXPECT_EQ(a_entry->path, PeerPath::forwarded(std::nullopt, PeerAddr::udp(b.node->local_addr()), false));
  EXPECT_EQ(a_entry->remote_static_pub, b.node->noise_public_key());
  EXPECT_EQ(b_entry->remote_static_pub, ByteArray<32>{});  // the responder learns no static key
  EXPECT_TRUE(a_entry->session->handshake_hash().has_value());
  EXPECT_EQ(a_entry->session->handshake_hash(), b_entry->session->handshake_hash());
  EXPECT_EQ(a.node->pending_handshakes()->size(), 0u);
  EXPECT_TRUE(b.node->sessions().peers->contains(a.node->node_id()));

  send(*rt, *a.node, b.node->node_id(), "ping");
  auto got = b.inbound->next();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->from, a.node->node_id());
  EXPECT_EQ(text_of(*got), "ping");
  send(*rt, *b.node, a.node->node_id(), "pong");
  got = a.inbound->next();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(text_of(*got), "pong");

  shutdown_all(*rt, {&a, &b});
  // After shutdown every session is retired: sends skip it and its frames are refused.
  EXPECT_TRUE(a.node->sessions().session_of(b.node->node_id())->retired.load());
  EXPECT_FALSE(a.node->sessions().session_of(b.node->node_id())->open.load());
  auto after = rt->block_on(send_subprotocol_frame(*a.node->control_egress(), b.node->node_id(),
                                                   0x0A01, Bytes{1}));
  ASSERT_TRUE(after.ok());
  ASSERT_FALSE(after->ok());
  EXPECT_EQ(after->error().message(), "connection error: unknown peer");
}

// C reaches A through B: B forwards C's message 1 by routing header, and
// A's answer comes back through B.
TEST(Connect, ThirdNodeConnectsThroughASecond) {
  auto rt = make_runtime();
  Peer a = start_peer(*rt);
  Peer b = start_peer(*rt);
  Peer c = start_peer(*rt);
  ASSERT_TRUE(a.node && b.node && c.node);
  ASSERT_TRUE(connect(*rt, *a.node, *b.node).ok());
  ASSERT_TRUE(connect(*rt, *c.node, *b.node).ok());

  const PeerAddr via_b = PeerAddr::udp(b.node->local_addr());
  auto r = connect(*rt, *c.node, via_b, *a.node);
  ASSERT_TRUE(r.ok()) << r.error().message();

  auto c_to_a = c.node->sessions().get_by_node(a.node->node_id());
  ASSERT_TRUE(c_to_a.has_value());
  EXPECT_EQ(c_to_a->path, PeerPath::forwarded(b.node->node_id(), via_b, true));
  auto a_to_c = a.node->sessions().get_by_node(c.node->node_id());
  ASSERT_TRUE(a_to_c.has_value());
  EXPECT_EQ(a_to_c->path,
            PeerPath::forwarded(b.node->node_id(), PeerAddr::udp(b.node->local_addr()), true));
  EXPECT_EQ(c_to_a->session->session_id(), a_to_c->session->session_id());
  // B's own session with C is untouched.
  EXPECT_TRUE(c.node->sessions().get_by_node(b.node->node_id()).has_value());

  send(*rt, *c.node, a.node->node_id(), "through b");
  auto got = a.inbound->next();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->from, c.node->node_id());
  EXPECT_EQ(text_of(*got), "through b");
  send(*rt, *a.node, c.node->node_id(), "and back");
  got = c.inbound->next();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(text_of(*got), "and back");
  shutdown_all(*rt, {&a, &b, &c});
}

// B still hears A when A connects again: A proves its entity on the new
// session, so B must answer identity proofs (its tap is on another id).
TEST(Connect, DisplacementRetiresTheEarlierSession) {
  auto rt = make_runtime();
  constexpr SubprotocolId kTap = zori_test::kUntappedProofsSubprotocol;
  Peer a = start_peer(*rt, loopback_config(), {}, kTap);
  Peer b = start_peer(*rt, loopback_config(), {}, kTap);
  ASSERT_TRUE(a.node && b.node);
  ASSERT_TRUE(connect(*rt, *a.node, *b.node).ok());
  auto first = a.node->sessions().session_of(b.node->node_id());
  auto first_b = b.node->sessions().session_of(a.node->node_id());
  ASSERT_TRUE(first && first_b);

  // The address is now known to be B's own: still no next hop.
  ASSERT_EQ(a.node->sessions().addr_owners->get(PeerAddr::udp(b.node->local_addr())),
            b.node->node_id());
  ASSERT_TRUE(connect(*rt, *a.node, *b.node).ok());
  EXPECT_EQ(a.node->sessions().get_by_node(b.node->node_id())->path,
            PeerPath::forwarded(std::nullopt, PeerAddr::udp(b.node->local_addr()), false));
  auto second = a.node->sessions().session_of(b.node->node_id());
  ASSERT_NE(second->session_id(), first->session_id());
  EXPECT_FALSE(a.node->sessions().session_index->contains(first->session_id()));
  EXPECT_TRUE(a.node->sessions().session_index->contains(second->session_id()));
  auto registry = protected_call_registry(a.node->instance());
  EXPECT_TRUE(registry->is_retired(
      {b.node->node_id(), first->session_id(), first->handshake_hash()}));

  // A packet sealed under the displaced session finds no session on B.
  auto r = rt->block_on(zori_test::send_sealed_with(*a.node, *first,
                                                    PeerAddr::udp(b.node->local_addr()),
                                                    std::nullopt, kTap, {Bytes{1}}));
  ASSERT_TRUE(r.ok() && r->ok());
  send(*rt, *a.node, b.node->node_id(), "current", kTap);
  auto got = b.inbound->next();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(text_of(*got), "current");
  EXPECT_FALSE(b.inbound->next(std::chrono::milliseconds(200)).has_value());
  shutdown_all(*rt, {&a, &b});
}

// A UDP socket that receives and never answers: the peer that does not
// exist. It hands the first message 1 it sees to the test.
class SilentPeer {
 public:
  explicit SilentPeer(Runtime& rt) : socket_(rt.io_context()) {
    socket_.open(asio::ip::udp::v4());
    socket_.bind(asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port_ = socket_.local_endpoint().port();
  }
  PeerAddr addr() const { return PeerAddr::udp(SocketAddr::v4_loopback(port_)); }
  // Waits (real time) for one datagram from a socket of this process; another
  // test process's node may still be sending to this port.
  Bytes receive() {
    for (;;) {
      Bytes buf(2048);
      asio::ip::udp::endpoint from;
      size_t n = socket_.receive_from(asio::buffer(buf), from);
      if (!testing::udp_port_is_ours(from.port())) continue;
      buf.resize(n);
      return buf;
    }
  }

 private:
  asio::ip::udp::socket socket_;
  uint16_t port_ = 0;
};

ZoriNodeConfig config_with(uint64_t attempts) {
  ZoriNodeConfig c = loopback_config();
  c.handshake_attempts = attempts;
  return c;
}

// A node on its own runtime whose timers wait on a manual clock.
struct ClockedNode {
  std::unique_ptr<Runtime> rt = make_runtime();
  ManualClock clock;
  std::shared_ptr<ZoriNode> node;

  explicit ClockedNode(uint64_t attempts) {
    NodeEnvironment env;
    env.clock = &clock;
    node = build_node(*rt, config_with(attempts), std::move(env));
  }
};

// What a finished attempt failed with; a success or a runtime failure reads
// as a text no test expects.
template <typename Outcome>
std::string failure_of(const Outcome& r) {
  if (!r.ok()) return "runtime failed: " + r.error().message;
  if (r->ok()) return "connected";
  return r->error().message();
}

// Runs connect_via on the runtime and hands back the handle.
JoinHandle<Result<NodeId, AdapterError>> spawn_connect(Runtime& rt, std::shared_ptr<ZoriNode> node,
                                                       PeerAddr path, ByteArray<32> key,
                                                       NodeId peer) {
  return spawn(rt, [node, path, key, peer]() -> asio::awaitable<Result<NodeId, AdapterError>> {
    co_return co_await node->connect_via(path, key, peer);
  });
}

TEST(Connect, RetriesWithWarningsThenGivesUp) {
  ClockedNode t(3);
  ASSERT_TRUE(t.node);
  auto& [rt, clock, node] = t;
  SilentPeer silent(*rt);
  LogCapture capture;

  auto h = spawn_connect(*rt, node, silent.addr(), ByteArray<32>{9}, 0x77);
  // Attempt 1 waits 5 s, backoff 100 ms, attempt 2 waits 5 s, backoff 200 ms,
  // attempt 3 waits 5 s.
  const Duration steps[] = {std::chrono::seconds(5), std::chrono::milliseconds(100),
                            std::chrono::seconds(5), std::chrono::milliseconds(200),
                            std::chrono::seconds(5)};
  for (Duration d : steps) {
    ASSERT_TRUE(clock.wait_for_sleepers(1, std::chrono::seconds(10)));
    EXPECT_FALSE(h.is_finished());
    clock.advance(d - std::chrono::nanoseconds(1));
    EXPECT_FALSE(h.is_finished());
    // advance() takes the due sleeper off at once; the next wait is a new one.
    clock.advance(std::chrono::nanoseconds(1));
  }
  auto r = h.blocking_join();
  EXPECT_EQ(failure_of(r), "connection error: handshake timeout");
  auto warnings = capture.records();
  std::vector<std::string> attempts;
  for (const auto& w : warnings) {
    if (w.message != "zori routed handshake failed, retrying") continue;
    EXPECT_EQ(w.level, LogLevel::Warn);
    EXPECT_EQ(w.field("error"), "connection error: handshake timeout");
    attempts.push_back(*w.field("attempt"));
  }
  EXPECT_EQ(attempts, (std::vector<std::string>{"1", "2"}));
  // Three message 1 datagrams reached the silent peer, each 142 bytes.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(silent.receive().size(), 142u);
  EXPECT_EQ(node->pending_handshakes()->size(), 0u);
}

TEST(Connect, SingleAttemptHasNoWarningAndSendFailures) {
  ClockedNode t(0);
  ASSERT_TRUE(t.node);
  auto& [rt, clock, node] = t;
  LogCapture capture;
  // An IPv4 socket cannot send to an IPv6 address: the send fails at once.
  PeerAddr v6 = PeerAddr::udp(SocketAddr::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 9));
  auto r = rt->block_on(node->connect_via(v6, ByteArray<32>{9}, 0x77));
  ASSERT_TRUE(r.ok());
  ASSERT_FALSE(r->ok());
  EXPECT_EQ(r->error().kind, AdapterError::Kind::Connection);
  EXPECT_EQ(r->error().text.rfind("send failed: ", 0), 0u) << r->error().text;
  // The operating system's error with its number, as the socket's texts read.
  EXPECT_NE(r->error().text.find(" (os error "), std::string::npos) << r->error().text;
  EXPECT_EQ(capture.count("zori routed handshake failed, retrying"), 0u);
  EXPECT_EQ(node->pending_handshakes()->size(), 0u);
}

// Message 1 to a peer behind a blind relay goes to the relay as a data
// frame: type 16, the channel big-endian, then the datagram.
TEST(Connect, RelayedPathSendsARelayDataFrame) {
  ClockedNode t(1);
  ASSERT_TRUE(t.node);
  auto& [rt, clock, node] = t;
  SilentPeer relay(*rt);
  const PeerAddr path = PeerAddr::relayed(relay.addr().socket_addr(), 0x01020304);
  auto h = spawn_connect(*rt, node, path, ByteArray<32>{9}, 0x99);
  Bytes frame = relay.receive();
  ASSERT_EQ(frame.size(), 5u + 142u);
  EXPECT_EQ(frame[0], 16);
  EXPECT_EQ((Bytes{frame.begin() + 1, frame.begin() + 5}), (Bytes{1, 2, 3, 4}));
  auto rh = RoutingHeader::read(ByteSpan(frame).subspan(5));
  ASSERT_TRUE(rh.has_value());
  EXPECT_EQ(rh->destination, 0x99u);
  h.abort();
  (void)h.blocking_join();
  EXPECT_EQ(node->pending_handshakes()->size(), 0u);
}

// Takes the next frame off a tunnel queue, waiting (real time) for it.
std::optional<Bytes> next_frame(BoundedReceiver<Bytes>& tunnel) {
  std::optional<Bytes> frame;
  zori_test::eventually([&] {
    auto r = tunnel.try_recv();
    if (r.ok()) frame = std::move(*r);
    return frame.has_value();
  });
  return frame;
}

// A peer reachable only through an open relay tunnel: message 1 goes into
// the tunnel's queue as a relay data frame, nothing leaves by UDP, and the
// send counts as a tunnel send.
TEST(Connect, HandshakeToATunnelOnlyPeerGoesIntoTheTunnel) {
  ClockedNode t(1);
  ASSERT_TRUE(t.node);
  auto& [rt, clock, node] = t;
  // The node's IPv4 socket cannot send to this IPv6 relay by UDP: the tunnel
  // is the only way there.
  const SocketAddr relay = SocketAddr::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 9);
  const Transport& transport = node->egress()->transport;
  auto tunnel = bounded_channel<Bytes>(4);
  transport.tunnels()->insert(relay, tunnel.sender);
  const uint64_t udp_before = transport.counters().udp_sent.load();

  auto h = spawn_connect(*rt, node, PeerAddr::relayed(relay, 0x01020304), ByteArray<32>{9}, 0x99);
  std::optional<Bytes> frame = next_frame(tunnel.receiver);
  ASSERT_TRUE(frame.has_value());
  ASSERT_EQ(frame->size(), 5u + 142u);
  EXPECT_EQ(hex_encode(ByteSpan(*frame).first(5)), "1001020304");
  auto rh = RoutingHeader::read(ByteSpan(*frame).subspan(5));
  ASSERT_TRUE(rh.has_value());
  EXPECT_EQ(rh->destination, 0x99u);
  // The sender counts after its push returns, so the frame can be seen first.
  EXPECT_TRUE(zori_test::eventually([&] { return transport.counters().tunnel_sent.load() == 1u; }));
  EXPECT_EQ(transport.counters().tunnel_sent.load(), 1u);
  EXPECT_EQ(transport.counters().udp_sent.load(), udp_before);

  // Sent: the attempt now waits for message 2 under its handshake timeout.
  ASSERT_TRUE(clock.wait_for_sleepers(1, std::chrono::seconds(10)));
  clock.advance(std::chrono::seconds(5));
  EXPECT_EQ(failure_of(h.blocking_join()), "connection error: handshake timeout");
  EXPECT_EQ(node->pending_handshakes()->size(), 0u);
  transport.tunnels()->remove(relay);
}

// Message 1 waits for room in a full tunnel without the datagram deadline,
// and the handshake timeout starts only once it is in.
TEST(Connect, HandshakeWaitsForRoomInAFullTunnel) {
  ClockedNode t(1);
  ASSERT_TRUE(t.node);
  auto& [rt, clock, node] = t;
  const SocketAddr relay = SocketAddr::v4_loopback(9);
  const Transport& transport = node->egress()->transport;
  auto tunnel = bounded_channel<Bytes>(1);
  ASSERT_TRUE(tunnel.sender.try_send(Bytes{0xEE}).ok());  // the queue is full
  transport.tunnels()->insert(relay, tunnel.sender);

  auto h = spawn_connect(*rt, node, PeerAddr::relayed(relay, 7), ByteArray<32>{9}, 0x99);
  ASSERT_TRUE(zori_test::eventually([&] { return node->pending_handshakes()->size() == 1; }));
  // No timer runs while the send waits: neither a send deadline nor the
  // handshake timeout.
  EXPECT_FALSE(clock.wait_for_sleepers(1, std::chrono::milliseconds(300)));
  clock.advance(std::chrono::seconds(60));
  EXPECT_FALSE(h.is_finished());

  // Room appears: message 1 follows the frame that was queued first.
  std::optional<Bytes> first = next_frame(tunnel.receiver);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, Bytes{0xEE});
  std::optional<Bytes> frame = next_frame(tunnel.receiver);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->size(), 5u + 142u);
  ASSERT_TRUE(clock.wait_for_sleepers(1, std::chrono::seconds(10)));
  EXPECT_FALSE(h.is_finished());
  clock.advance(std::chrono::seconds(5));
  EXPECT_EQ(failure_of(h.blocking_join()), "connection error: handshake timeout");
  transport.tunnels()->remove(relay);
}

// Drops the first datagram and passes the rest, noting where each went.
class DropFirstSend final : public SendFaults {
 public:
  Action decide(const SocketAddr& target, ByteSpan datagram) override {
    std::lock_guard lock(mu);
    seen.emplace_back(target, datagram.size());
    return seen.size() == 1 ? Action{Action::Kind::Drop, {}} : Action{};
  }
  std::mutex mu;
  std::vector<std::pair<SocketAddr, size_t>> seen;
};

// Handshakes pass the transport's injected faults and counters like every
// other send: the first message 1 is dropped, the retry's arrives.
TEST(Connect, HandshakesAreCountedAndFaultInjected) {
  ClockedNode t(2);
  ASSERT_TRUE(t.node);
  auto& [rt, clock, node] = t;
  SilentPeer silent(*rt);
  Transport& transport = node->egress()->transport;
  auto faults = std::make_shared<DropFirstSend>();
  transport.set_faults(faults);
  const uint64_t udp_before = transport.counters().udp_sent.load();

  auto h = spawn_connect(*rt, node, silent.addr(), ByteArray<32>{9}, 0x77);
  // Attempt 1 (dropped) times out after 5 s, backs off 100 ms, attempt 2
  // goes out.
  for (Duration d : {Duration(std::chrono::seconds(5)), Duration(std::chrono::milliseconds(100))}) {
    ASSERT_TRUE(clock.wait_for_sleepers(1, std::chrono::seconds(10)));
    clock.advance(d);
  }
  EXPECT_EQ(silent.receive().size(), 142u);
  EXPECT_EQ(transport.counters().fault_dropped.load(), 1u);
  EXPECT_TRUE(zori_test::eventually(
      [&] { return transport.counters().udp_sent.load() == udp_before + 1; }));
  {
    std::lock_guard lock(faults->mu);
    ASSERT_EQ(faults->seen.size(), 2u);
    for (const auto& [target, size] : faults->seen) {
      EXPECT_EQ(target, silent.addr().socket_addr());
      EXPECT_EQ(size, 142u);
    }
  }
  ASSERT_TRUE(clock.wait_for_sleepers(1, std::chrono::seconds(10)));
  clock.advance(std::chrono::seconds(5));
  EXPECT_EQ(failure_of(h.blocking_join()), "connection error: handshake timeout");
  transport.set_faults(nullptr);
}

TEST(Connect, InFlightGuard) {
  ClockedNode t(1);
  ASSERT_TRUE(t.node);
  auto& [rt, clock, node] = t;
  SilentPeer silent(*rt);

  const NodeId first_peer = 0x10000002a;
  auto waiting = spawn_connect(*rt, node, silent.addr(), ByteArray<32>{9}, first_peer);
  ASSERT_TRUE(clock.wait_for_sleepers(1, std::chrono::seconds(10)));
  ASSERT_TRUE(node->pending_handshakes()->contains(0x2a));

  struct Case {
    NodeId peer;
    const char* text;
  };
  const Case cases[] = {
      {first_peer, "connection error: connect_via: handshake already in flight for peer 0x10000002a"},
      // Another peer whose id shares the low 32 bits: refused, named in full.
      {0x20000002a, "connection error: connect_via: handshake already in flight for peer 0x20000002a"},
  };
  for (const auto& c : cases) {
    auto r = rt->block_on(node->connect_via(silent.addr(), ByteArray<32>{9}, c.peer));
    EXPECT_EQ(failure_of(r), c.text);
  }
  // The refused attempts removed nothing: the first one still waits.
  EXPECT_TRUE(node->pending_handshakes()->contains(0x2a));
  EXPECT_FALSE(waiting.is_finished());

  // Abandoning the waiting attempt removes its entry.
  waiting.abort();
  (void)waiting.blocking_join();
  EXPECT_FALSE(node->pending_handshakes()->contains(0x2a));
}

// A datagram that only names the peer's id must not end the attempt; the
// real message 2 still completes it.
TEST(Connect, ForgedReplyDoesNotAbortTheAttempt) {
  ClockedNode t(1);
  ASSERT_TRUE(t.node);
  auto& [rt, clock, node] = t;
  SilentPeer silent(*rt);
  const auto responder_static = generate_noise_keypair();
  const NodeId peer = 0xABCDEF01;

  auto h = spawn_connect(*rt, node, silent.addr(), responder_static.public_key, peer);
  Bytes dgram = silent.receive();
  ASSERT_EQ(dgram.size(), 142u);
  auto rh = RoutingHeader::read(dgram);
  ASSERT_TRUE(rh.has_value());
  EXPECT_EQ(rh->destination, peer);
  EXPECT_EQ(rh->source_id, static_cast<uint32_t>(node->node_id()));
  EXPECT_EQ(rh->ttl, 16);
  EXPECT_EQ(rh->hop_count, 0);
  ByteSpan msg1 = ByteSpan(dgram).subspan(kRoutingHeaderSize + kPacketHeaderSize);
  ASSERT_EQ(msg1.size(), 56u);
  ASSERT_TRUE(clock.wait_for_sleepers(1, std::chrono::seconds(10)));

  auto& pending = *node->pending_handshakes();
  const uint32_t key = static_cast<uint32_t>(peer);
  Bytes forged(48, 0x55);
  EXPECT_EQ(pending.complete(key, 0, forged), PendingHandshakes::Completion::ReadFailed);
  EXPECT_EQ(pending.complete(key + 1, 0, forged), PendingHandshakes::Completion::NoEntry);
  EXPECT_TRUE(pending.contains(key));
  EXPECT_FALSE(h.is_finished());

  // The genuine responder answers; the reply arrived after one forwarding hop.
  auto prologue = handshake_prologue(node->node_id(), peer);
  auto res = NoiseHandshake::responder(*node->psk(), responder_static.secret, prologue).value();
  ASSERT_TRUE(res.read_message(msg1).ok());
  Bytes m2 = res.write_message({}).value();
  auto res_keys = std::move(res).into_session_keys().value();
  EXPECT_EQ(pending.complete(key, 1, m2), PendingHandshakes::Completion::Delivered);
  // A replay of the same reply finds nothing.
  EXPECT_EQ(pending.complete(key, 1, m2), PendingHandshakes::Completion::NoEntry);

  auto r = h.blocking_join();
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->ok()) << r->error().message();
  auto entry = node->sessions().get_by_node(peer);
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->session->session_id(), res_keys.session_id);
  // Hop count 1 on the reply: packets to the peer carry a routing header.
  EXPECT_EQ(entry->path, PeerPath::forwarded(std::nullopt, silent.addr(), true));
}

TEST(Connect, WrongPeerKeyFailsWithoutInstalling) {
  auto rt = make_runtime();
  Peer b = start_peer(*rt);
  ManualClock clock;
  NodeEnvironment env;
  env.clock = &clock;
  // C only initiates: built, not started, so the attempt is the one task
  // that sleeps on its clock.
  Peer c;
  c.node = build_node(*rt, config_with(1), std::move(env));
  ASSERT_TRUE(b.node && c.node);
  // B cannot read a message 1 made for another static key and never answers.
  auto other = generate_noise_keypair();
  auto h = spawn_connect(*rt, c.node, PeerAddr::udp(b.node->local_addr()), other.public_key,
                         b.node->node_id());
  ASSERT_TRUE(clock.wait_for_sleepers(1, std::chrono::seconds(10)));
  clock.advance(std::chrono::seconds(5));
  auto r = h.blocking_join();
  EXPECT_EQ(failure_of(r), "connection error: handshake timeout");
  EXPECT_FALSE(c.node->sessions().get_by_node(b.node->node_id()).has_value());
  EXPECT_FALSE(b.node->sessions().get_by_node(c.node->node_id()).has_value());
  shutdown_all(*rt, {&b, &c});
}

TEST(Connect, PeerRouteCallbacks) {
  auto rt = make_runtime();
  auto node = build_node(*rt, loopback_config());
  ASSERT_TRUE(node);
  EXPECT_FALSE(node->peer_route_lookup(5).has_value());
  const PeerAddr addr = PeerAddr::udp(SocketAddr::v4_loopback(4000));
  install_session(node->sessions(), 5, PeerPath::forwarded(std::nullopt, addr, false),
                  zori_test::keys_with_id(0x55), std::nullopt, std::nullopt);
  auto info = node->peer_route_lookup(5);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->session_id, 0x55u);
  EXPECT_EQ(info->addr, addr);
  EXPECT_FALSE(info->direct_addr.has_value());

  std::weak_ptr<SessionLayer> routing = node->session_layer();
  EXPECT_FALSE(route_via_check(routing, 5, 9));  // the install's route names no next hop
  node->sessions().routes->offer_route_candidate(5, addr, NodeId{9}, 0);
  EXPECT_TRUE(route_via_check(routing, 5, 9));
  EXPECT_FALSE(route_via_check(routing, 5, 8));
  EXPECT_FALSE(route_via_check(routing, 6, 9));
  node.reset();
  EXPECT_FALSE(route_via_check(routing, 5, 9));
}

}  // namespace
}  // namespace zev

namespace zev {
namespace {

// A started node with the given entity and no tap: it answers identity proofs.
std::shared_ptr<ZoriNode> start_with_key(Runtime& rt, EntityKeypair key) {
  auto built = rt.block_on(ZoriNode::build(std::move(key), loopback_config()));
  if (!built.ok() || !built->ok()) {
    ADD_FAILURE() << "build failed";
    return nullptr;
  }
  auto node = std::move(*built).value();
  auto started = rt.block_on([&]() -> asio::awaitable<Status<AdapterError>> {
    co_return ZoriNode::start_task(node);
  });
  EXPECT_TRUE(started.ok() && started->ok());
  return node;
}

// Node a re-handshakes with b while b still hears a: b holds the new
// session aside until a proves its entity on it, then takes it. A node that
// only claims a's id (it lacks a's signing key) never gets past the aside.
TEST(Connect, ReHandshakeToALivePeerProvesItsEntityOthersCannotTakeItsId) {
  auto rt = make_runtime();
  EntityKeypair a_key = EntityKeypair::generate();
  const EntityId a_id = a_key.entity_id();
  auto a = start_with_key(*rt, std::move(a_key));
  auto b = start_with_key(*rt, EntityKeypair::generate());
  ASSERT_TRUE(a && b);
  const NodeId a_node = a->node_id();

  auto first = rt->block_on(a->connect_via(PeerAddr::udp(b->local_addr()), b->noise_public_key(),
                                           b->node_id()));
  ASSERT_TRUE(first.ok() && first->ok());
  const SessionId s1 = b->sessions().get_by_node(a_node)->session->session_id();
  EXPECT_FALSE(b->session_layer()->identity_pins->pinned_entities.get(a_node));

  auto second = rt->block_on(a->connect_via(PeerAddr::udp(b->local_addr()), b->noise_public_key(),
                                            b->node_id()));
  ASSERT_TRUE(second.ok());
  ASSERT_TRUE(second->ok()) << second->error().message();
  const SessionId s2 = a->sessions().get_by_node(b->node_id())->session->session_id();
  EXPECT_NE(s1, s2);
  auto b_entry = b->sessions().get_by_node(a_node);
  ASSERT_TRUE(b_entry);
  EXPECT_EQ(b_entry->session->session_id(), s2);
  EXPECT_EQ(b->session_layer()->identity_pins->pinned_entities.get(a_node), a_id);
  EXPECT_TRUE(b->session_layer()->held->empty());

  // The impostor: a's id from a's public key alone, its own socket.
  auto impostor = start_with_key(*rt, EntityKeypair::from_public(a_id));
  ASSERT_TRUE(impostor);
  ASSERT_EQ(impostor->node_id(), a_node);
  auto taken = rt->block_on(impostor->connect_via(PeerAddr::udp(b->local_addr()),
                                                  b->noise_public_key(), b->node_id()));
  ASSERT_TRUE(taken.ok() && taken->ok());  // it got its message 2
  b_entry = b->sessions().get_by_node(a_node);
  ASSERT_TRUE(b_entry);
  EXPECT_EQ(b_entry->session->session_id(), s2);
  EXPECT_EQ(b_entry->path.addr(), PeerAddr::udp(a->local_addr()));
  EXPECT_EQ(b->sessions().peer_addrs->get(a_node), PeerAddr::udp(a->local_addr()));
  EXPECT_EQ(b->session_layer()->held->size(), 1u);

  for (auto* n : {&impostor, &a, &b}) zori_test::shutdown_node(*rt, *n);
}

}  // namespace
}  // namespace zev
