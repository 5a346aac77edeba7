// Nodes on loopback with the inbound path on real sockets.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "core/identity/identity_prover.h"
#include "core/zori/inbound/keepalive_observers.h"
#include "core/zori/inbound/receive_loops.h"
#include "core/zori/session_tables.h"
#include "core/zori/transport.h"
#include "live_node_support.h"
#include "platform/log.h"
#include "platform/random.h"

namespace zev {
namespace {

using namespace inbound_test;

// The refusal of a message 1 that does not read under this node's key.
constexpr char kWrongKeyText[] =
    "routed handshake: read_message failed (msg1 tampered or wrong PSK, or meant for another "
    "process under this node's identity)";

// A plain UDP socket on loopback.
struct Client {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  Client() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~Client() { ::close(fd); }
  SocketAddr addr() const {
    sockaddr_storage sa;
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    return *SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&sa), len);
  }
  void send(const SocketAddr& to, ByteSpan b) {
    sockaddr_storage sa;
    unsigned len = to.to_sockaddr(sa);
    ASSERT_EQ(::sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&sa), len),
              static_cast<ssize_t>(b.size()));
  }
};

struct RecordingInbox final : RelayClientInbox {
  std::atomic<int> control{0};
  bool offer_message(BlindRelayMessage) override { return ++control, true; }
  bool offer_splice_token(const RelaySpliceToken&) override { return true; }
};

struct Mesh : LiveMeshTest {
  LiveNode& add() { return add_node(); }
  Result<NodeId, AdapterError> connect(LiveNode& from, LiveNode& to, std::optional<PeerAddr> via = {}) {
    return connect_live_node(*rt, from, to, via);
  }
};

TEST_F(Mesh, ReceiveLoopRoutesUnwrapsSurvivesErrorsAndStops) {
  LiveNode& n = add();
  Client client;
  const SocketAddr node_addr = n.node->local_addr();

  // A keep-alive straight from the client completes the observer armed for it.
  auto direct = n.dispatch.keepalives->arm(PeerAddr::udp(client.addr()), 77);
  client.send(node_addr, RendezvousKeepAlive{77, 1}.encode());
  ASSERT_TRUE(eventually([&] { return direct.try_recv().ok(); }));

  // The client as a registered relay: a data frame on channel 9 arrives from
  // the relayed address; other relay messages go to the relay client.
  auto inbox = std::make_shared<RecordingInbox>();
  n.dispatch.relays->insert(client.addr(), inbox);
  auto relayed = n.dispatch.keepalives->arm(PeerAddr::relayed(client.addr(), 9), 78);
  auto k = RendezvousKeepAlive{78, 2}.encode();
  Bytes frame(5 + k.size(), 0);
  frame[0] = 16;
  frame[4] = 9;
  std::memcpy(frame.data() + 5, k.data(), k.size());
  client.send(node_addr, frame);
  Bytes registered(19, 0);
  registered[0] = 4;
  client.send(node_addr, registered);
  // Each awaited on its own: a receive takes the keep-alive out of the
  // observer, so it must not be polled again while the other lags.
  ASSERT_TRUE(eventually([&] { return relayed.try_recv().ok(); }));
  ASSERT_TRUE(eventually([&] { return inbox->control == 1; }));
  n.dispatch.relays->remove(client.addr());

  // A receive error (an ICMP refusal reported on the socket) is logged and
  // the next datagram is received as usual.
  int on = 1;
  ASSERT_EQ(::setsockopt(n.node->transport()->native_handle(), IPPROTO_IP, IP_RECVERR, &on, sizeof on), 0);
  LogCapture logs;
  SocketAddr closed;
  {
    Client gone;
    closed = gone.addr();
  }
  ASSERT_TRUE(n.egress->try_send_to_peer(Bytes(8, 1), PeerAddr::udp(closed)).ok());
  ASSERT_TRUE(eventually([&] { return logs.count("zori receive error") >= 1; }));
  auto after = n.dispatch.keepalives->arm(PeerAddr::udp(client.addr()), 79);
  client.send(node_addr, RendezvousKeepAlive{79, 3}.encode());
  ASSERT_TRUE(eventually([&] { return after.try_recv().ok(); }));

  // Shutdown ends the loop while it waits for a datagram: no task is left
  // behind.
  LogCapture stopping;
  stop_live_node(*rt, n);
  EXPECT_TRUE(n.node->kept_tasks().empty());
  EXPECT_EQ(stopping.count(
                "shutdown: a background task did not exit and could not be cancelled; it is "
                "wedged in a non-cancellable section and shutdown is proceeding without it"),
            0u);
}

TEST_F(Mesh, RelayQueueLoopRoutesUntilTheQueueCloses) {
  LiveNode& n = add();
  auto ch = bounded_channel<InboundDatagram>(4);
  auto shutdown = std::make_shared<ShutdownSignal>();
  auto loop = spawn(*rt, relay_receive_loop(n.dispatch, std::move(ch.receiver), shutdown));
  const SocketAddr relay = SocketAddr::v4_loopback(4500);
  auto obs = n.dispatch.keepalives->arm(PeerAddr::udp(relay), 5);
  auto k = RendezvousKeepAlive{5, 0}.encode();
  ASSERT_TRUE(ch.sender.try_send(InboundDatagram{Bytes(k.begin(), k.end()), PeerAddr::udp(relay)}).ok());
  ASSERT_TRUE(eventually([&] { return obs.try_recv().ok(); }));
  ch.sender.close();
  EXPECT_TRUE(loop.blocking_join().ok());
}

TEST_F(Mesh, TwoNodesHandshakeAndExchangeFrames) {
  LiveNode& a = add();
  LiveNode& b = add();
  auto r = connect(b, a);
  ASSERT_TRUE(r.ok()) << r.error().message();
  // A answered as responder: both tables hold the same session.
  auto at_a = a.node->sessions().get_by_node(b.id());
  auto at_b = b.node->sessions().get_by_node(a.id());
  ASSERT_TRUE(at_a && at_b);
  EXPECT_EQ(at_a->session->session_id(), at_b->session->session_id());
  EXPECT_EQ(at_a->path.addr(), b.addr());

  ASSERT_TRUE(send_frame(*rt, b, a.id(), 0x0000, {Bytes{1, 2, 3}}).ok());
  ASSERT_TRUE(send_frame(*rt, a, b.id(), 0x0500, {Bytes{4}}).ok());
  ASSERT_TRUE(eventually([&] { return a.arm->size() == 1 && b.arm->size() == 1; }));
  auto fa = a.arm->frames()[0];
  EXPECT_EQ(fa.from, b.id());
  EXPECT_EQ(fa.events.at(0), (Bytes{1, 2, 3}));
  EXPECT_EQ(fa.source, b.addr());
  EXPECT_EQ(b.arm->frames()[0].events.at(0), Bytes{4});
  // Authenticated packets refreshed the senders' liveness.
  auto heard = a.egress_node->detector->entry(b.id());
  ASSERT_TRUE(heard);
  EXPECT_EQ(heard->addr, b.addr());
  EXPECT_EQ(heard->session_id, at_a->session->session_id());
}

TEST_F(Mesh, TwoNodesWithDifferentKeysNeverConnect) {
  LiveNode& a = add();
  nodes.push_back(start_live_node(*rt, 0x11, [](ZoriNodeConfig& c) {
    c.handshake_attempts = 1;
    c.handshake_timeout = WideDuration::from_millis(300);
  }));
  LiveNode& other = *nodes.back();
  LogCapture logs;
  auto r = connect(other, a);
  EXPECT_FALSE(r.ok());
  // A's receive loop may reach the message after the attempt gave up.
  EXPECT_TRUE(eventually([&] {
    return logs.count(kWrongKeyText) >= 1;
  }));
  EXPECT_FALSE(a.node->sessions().get_by_node(other.id()));
}

// A proves its entity to B over their live session.
struct ProverEnv final : IdentityProver::Env {
  ZoriNode& node;
  explicit ProverEnv(ZoriNode& n) : node(n) {}
  std::optional<SessionId> peer_session(NodeId peer) override {
    auto s = node.sessions().session_of(peer);
    if (!s) return std::nullopt;
    return s->session_id();
  }
  uint64_t next_nonce() override {
    uint64_t n;
    random_bytes(MutableByteSpan(reinterpret_cast<uint8_t*>(&n), 8), "FATAL: test nonce");
    return n;
  }
};

TEST_F(Mesh, IdentityProofBetweenTwoLiveNodes) {
  LiveNode& a = add();
  LiveNode& b = add();
  ASSERT_TRUE(connect(a, b).ok());
  ProverEnv env(*a.node);
  IdentityProver prover(*a.node->keypair(), b.id(), IdentityProofConfig{}, env);

  auto reply = std::make_shared<std::optional<IdentityProofMessage>>();
  auto mu = std::make_shared<std::mutex>();
  IdentityProver::Step step = prover.start();
  for (int guard = 0; guard < 10; ++guard) {
    if (step.kind == IdentityProver::Step::Kind::Succeeded || step.kind == IdentityProver::Step::Kind::Failed) break;
    if (step.kind == IdentityProver::Step::Kind::NewLeg) {
      a.node->prover_tables()->pending_proof_legs.insert(
          step.nonce, PendingProofLeg{b.id(), [reply, mu](const IdentityProofMessage& m) {
                                        std::lock_guard lock(*mu);
                                        *reply = m;
                                        return true;
                                      }});
    }
    a.egress->spawn_control_frame(b.id(), 0x0A01, step.message);
    bool got = eventually([&] {
      std::lock_guard lock(*mu);
      return reply->has_value();
    });
    if (!got) {
      step = prover.on_timeout();
      continue;
    }
    IdentityProofMessage m;
    {
      std::lock_guard lock(*mu);
      m = **reply;
      reply->reset();
    }
    step = prover.on_reply(m);
  }
  ASSERT_EQ(step.kind, IdentityProver::Step::Kind::Succeeded) << step.failure;
  const SessionId s = a.node->sessions().session_of(b.id())->session_id();
  EXPECT_EQ(step.session, s);
  auto& pins = *b.node->session_layer()->identity_pins;
  EXPECT_EQ(pins.pinned_entities.get(a.id()), a.node->keypair()->entity_id());
  EXPECT_EQ(pins.proven_sessions.get(a.id()), s);
  auto snap = b.node->sessions().org_routing.snapshot();
  ASSERT_EQ(snap->pool.count(a.node->keypair()->entity_id()), 1u);
}

TEST_F(Mesh, ThreeNodesRouteHandshakeAndTrafficThroughTheMiddle) {
  LiveNode& a = add();
  LiveNode& b = add();
  LiveNode& c = add();
  ASSERT_TRUE(connect(a, b).ok());
  ASSERT_TRUE(connect(b, c).ok());
  // B's session install taught its routes where C is.
  ASSERT_TRUE(b.egress_node->routes->next_hop(c.id()).has_value());
  // A opens a session with C by sending message 1 to B, addressed to C.
  auto r = connect(a, c, b.addr());
  ASSERT_TRUE(r.ok()) << r.error().message();

  auto c_at_a = a.node->sessions().get_by_node(c.id());
  auto a_at_c = c.node->sessions().get_by_node(a.id());
  ASSERT_TRUE(c_at_a && a_at_c);
  EXPECT_EQ(c_at_a->session->session_id(), a_at_c->session->session_id());
  // A reaches C through B with a routing header; C knows A behind B.
  EXPECT_EQ(c_at_a->path, PeerPath::forwarded(b.id(), b.addr(), true));
  EXPECT_EQ(a_at_c->path, PeerPath::forwarded(b.id(), b.addr(), true));
  EXPECT_FALSE(b.node->sessions().get_by_node(a.id())->session->session_id() ==
               c_at_a->session->session_id());
  const uint64_t relayed_before = b.udp_sent();

  ASSERT_TRUE(send_frame(*rt, a, c.id(), 0x0000, {Bytes{7, 7}}).ok());
  ASSERT_TRUE(send_frame(*rt, c, a.id(), 0x0000, {Bytes{8}}).ok());
  ASSERT_TRUE(eventually([&] { return c.arm->size() == 1 && a.arm->size() == 1; }));
  EXPECT_EQ(c.arm->frames()[0].from, a.id());
  EXPECT_EQ(c.arm->frames()[0].events.at(0), (Bytes{7, 7}));
  EXPECT_EQ(c.arm->frames()[0].source, b.addr());
  EXPECT_EQ(a.arm->frames()[0].from, c.id());
  // B counts a datagram once its send returned, which may be after C read it.
  EXPECT_TRUE(eventually([&] { return b.udp_sent() >= relayed_before + 2; }));
  EXPECT_EQ(b.arm->size(), 0u);  // B never opened the traffic it carried

  // A full packet behind a routing header is a datagram of more than 8192
  // bytes on both legs; it arrives whole.
  Bytes full(kMaxChunk, 0x5C);
  ASSERT_TRUE(send_frame(*rt, a, c.id(), 0x0000, {full}).ok());
  ASSERT_TRUE(eventually([&] { return c.arm->size() == 2; }));
  EXPECT_EQ(c.arm->frames()[1].events.at(0), full);
}

}  // namespace
}  // namespace zev
