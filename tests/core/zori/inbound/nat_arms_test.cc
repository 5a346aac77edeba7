#include "core/zori/inbound/nat_arms.h"

#include <gtest/gtest.h>

#include "core/capabilities/capability_fold.h"
#include "core/nat/classify.h"
#include "core/nat/reflex.h"
#include "core/nat/rendezvous.h"
#include "core/zori/egress/send_packet.h"
#include "core/zori/subprotocol_table.h"
#include "live_node_support.h"
#include "platform/log_capture.h"

namespace zev {
namespace nat_arms_test {
namespace {

using inbound_test::LiveMeshTest;
using inbound_test::LiveNode;
using testing::eventually;

struct NatArmsTest : LiveMeshTest {
  NatArmsTest() : LiveMeshTest(4) {}
  LiveNode& add() { return add_node(); }
  NatNode nat_of(LiveNode& n) {
    return rt->block_on([&]() -> asio::awaitable<NatNode> { co_return nat_node_of(*n.node); })
        .value();
  }
  // `at` holds an announcement of `of` with this reflex.
  void announce(LiveNode& at, LiveNode& of, std::optional<SocketAddr> reflex) {
    CapabilityPayload p;
    p.attributes.reflex_addr = reflex;
    p.attributes.is_signed = true;
    p.publisher = of.id();
    p.generation = 1;
    p.ttl_secs = 3600;
    ASSERT_TRUE(at.node->folds().capability->apply_payload(std::move(p)).ok());
  }
};

// A probe over a live session comes back with the address the peer sees.
TEST_F(NatArmsTest, ProbeAndReply) {
  LiveNode& a = add();
  LiveNode& b = add();
  connect(a, b);
  const NatNode na = nat_of(a);
  auto seen = rt->block_on([&]() -> asio::awaitable<Result<SocketAddr, std::string>> {
    co_return co_await probe_peer_reflex(na, b.id());
  });
  ASSERT_TRUE(seen.ok());
  ASSERT_TRUE(seen->ok()) << seen->error();
  EXPECT_EQ(**seen, a.node->local_addr());
  EXPECT_EQ(a.node->nat()->reflex_probe_waiters.size(), 0u);

  // Probes from a relayed, routed or unknown peer get no answer: b would
  // report nothing true. Here a probe to a node without a session fails at once.
  auto none = rt->block_on([&]() -> asio::awaitable<Result<SocketAddr, std::string>> {
    co_return co_await probe_peer_reflex(na, 12345);
  });
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->ok());
}

TEST_F(NatArmsTest, ClassificationWithTwoAndThreePeers) {
  LiveNode& n = add();
  LogCapture logs;
  for (int peers = 2; peers <= 3; ++peers) {
    SCOPED_TRACE(peers);
    LiveNode& p = add();
    connect(n, p);
    if (peers == 2) {
      LiveNode& q = add();
      connect(n, q);
    }
    logs.clear();
    const NatNode nn = nat_of(n);
    ASSERT_TRUE(rt->block_on([&]() -> asio::awaitable<void> { co_await classify_nat_sweep(nn); })
                    .ok());
    // Every peer sees the bound loopback address itself.
    EXPECT_EQ(n.node->nat()->state.local_class(), NatClass::Open);
    EXPECT_EQ(n.node->nat()->state.reflex(), n.node->local_addr());
    ASSERT_EQ(logs.count("nat-traversal: reclassified"), 1u);
  }
}

// Three nodes: c coordinates, a asks for a punch toward b; both ends send
// their keep-alive trains, each sees the other's, acks travel through c.
TEST_F(NatArmsTest, ThreeNodeRendezvous) {
  LiveNode& a = add();
  LiveNode& b = add();
  LiveNode& c = add();
  connect(a, c);
  connect(b, c);
  // c knows b's reflex; b knows a's (the unsolicited introduction's check).
  announce(c, b, b.node->local_addr());
  announce(b, a, a.node->local_addr());

  auto intro = oneshot<PunchOutcome>();
  auto ack = oneshot<PunchAck>();
  a.node->nat()->punch_waiters.insert(b.id(), PunchWaiter{c.id(), 42, std::move(intro.sender)});
  a.node->nat()->ack_waiters.insert(b.id(), AckWaiter{c.id(), std::move(ack.sender)});
  LogCapture logs;
  const Bytes request =
      RendezvousMessage{PunchRequest{b.id(), 42, a.node->local_addr()}}.encode();
  auto sent = rt->block_on([&]() -> asio::awaitable<Result<SendOutcome, AdapterError>> {
    co_return co_await send_packet(a.egress_node, c.id(), subprotocol::kRendezvous, request);
  });
  ASSERT_TRUE(sent.ok() && sent->ok());

  auto introduced = rt->block_on([&]() -> asio::awaitable<Result<PunchOutcome, OneshotClosed>> {
    co_return co_await intro.receiver.recv();
  });
  ASSERT_TRUE(introduced.ok() && introduced->ok());
  const auto& i = std::get<PunchIntroduce>(**introduced);
  EXPECT_EQ(i.peer, b.id());
  EXPECT_EQ(i.peer_reflex, b.node->local_addr());

  // b's keep-alive reached a, a acked to c, c passed it on; and the other way.
  auto acked = rt->block_on([&]() -> asio::awaitable<Result<PunchAck, OneshotClosed>> {
    co_return co_await ack.receiver.recv();
  });
  ASSERT_TRUE(acked.ok() && acked->ok());
  EXPECT_EQ((**acked).from, b.id());
  EXPECT_EQ((**acked).to_peer, a.id());
  EXPECT_EQ((**acked).punch_id, 0u);
  EXPECT_TRUE(eventually([&] {
    return logs.count("rendezvous: observer fired — counterpart's keep-alive arrived, sending ack") ==
           2;
  }));
  EXPECT_EQ(logs.count("rendezvous: mediating punch, introducing both ends"), 1u);
  EXPECT_TRUE(eventually([&] { return b.node->nat()->active_trains.load() == 0; }));
}

}  // namespace
}  // namespace nat_arms_test
}  // namespace zev
