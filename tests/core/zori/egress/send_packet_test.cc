#include "core/zori/egress/send_packet.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>

#include "core/zori/egress/frame_send.h"
#include "core/zori/egress/inbound_egress.h"
#include "core/zori/peer_session.h"
#include "core/zori/zori_test_support.h"
#include "egress_test_support.h"
#include "mesh_support.h"
#include "platform/hex.h"
#include "wire/routing_header.h"
#include "wire/stream.h"

namespace zev {
namespace {

using namespace std::chrono_literals;
using egress_test::bind_loopback;
using egress_test::local_addr;
using egress_test::Mesh;
using egress_test::receive;

Result<SendOutcome, AdapterError> send(Mesh& m, NodeId from, NodeId to, SubprotocolId s,
                                       Bytes payload) {
  auto r = m.rt->block_on(send_packet(m.node(from).egress, to, s, std::move(payload)));
  EXPECT_TRUE(r.ok());
  return std::move(r).value();
}

std::shared_ptr<PeerSession> session_to(Mesh& m, NodeId from, NodeId to) {
  return m.node(from).egress->sessions->peers->get(to)->session;
}

TEST(SendPacket, UnknownPeerAndPartitionedPath) {
  Mesh m(2);
  m.link(1, 2);
  auto r = send(m, 1, 9, 0x0C00, Bytes(10));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "connection error: unknown peer");

  m.node(1).egress->partitioned->insert(m.node(2).addr, Unit{});
  auto p = send(m, 1, 2, 0x0C00, Bytes(10));
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p, SendOutcome::Partitioned);
  EXPECT_FALSE(receive(*m.node(2).socket, 100ms));
  EXPECT_FALSE(session_to(m, 1, 2)->streams().get(0x0C00));  // no stream, no sequence
  EXPECT_EQ(m.node(1).egress->transport.counters().partitioned.load(), 1u);
}

TEST(SendPacket, ControlCreditRule) {
  Mesh m(2);
  m.link(1, 2);
  auto s = session_to(m, 1, 2);
  // Not charged: stream control and channel data.
  ASSERT_TRUE(send(m, 1, 2, 0x0B01, Bytes(24)).ok());
  ASSERT_TRUE(send(m, 1, 2, 0x0000, Bytes(24)).ok());
  EXPECT_EQ(s->streams().get(0x0B01)->credit.load(), kControlStreamWindow);
  // 100 bytes on 0x0C00 cost 188.
  ASSERT_TRUE(send(m, 1, 2, 0x0C00, Bytes(100)).ok());
  EXPECT_EQ(s->streams().get(0x0C00)->credit.load(), kControlStreamWindow - 188);
  // A window smaller than the cost: sent anyway, the shortfall is debt.
  StreamRef c = s->streams().get(0x0C00);
  c->credit.store(50);
  ASSERT_TRUE(send(m, 1, 2, 0x0C00, Bytes(100)).ok());
  EXPECT_EQ(c->credit.load(), 0u);
  EXPECT_EQ(c->credit_debt.load(), 138u);
  // What arrives is one packet on the stream of its subprotocol.
  int got = 0;
  while (auto d = receive(*m.node(2).socket, 200ms)) {
    auto h = PacketHeader::parse(d->bytes);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->stream_id, h->subprotocol_id);
    ++got;
  }
  EXPECT_EQ(got, 4);
}

TEST(SendPacket, RoutedPeersGetTheRoutingHeader) {
  Mesh m(2);
  m.link(1, 2);
  // 1 reaches 0xABCD through node 2's address, under a routing header.
  auto keys = zori_test::handshake_keys(1, 0xABCD);
  auto session = PeerSession::create(keys.initiator, m.node(2).addr, 2, false, m.clock);
  m.node(1).egress->sessions->peers->insert(
      0xABCD, PeerEntry{PeerPath::forwarded(NodeId{2}, m.node(2).addr, true), session, 0xABCD,
                        {}, std::nullopt});
  ASSERT_TRUE(send(m, 1, 0xABCD, 0x0C00, Bytes(5, 7)).ok());
  auto d = receive(*m.node(2).socket);
  ASSERT_TRUE(d);
  ASSERT_GT(d->bytes.size(), kRoutingHeaderSize + kPacketHeaderSize);
  EXPECT_EQ(hex_encode(ByteSpan(d->bytes.data(), 18)),
            "5254" "08" "00" "00" "00" "01000000" "cdab000000000000");
  // The sealed packet follows unchanged: it opens with the destination's keys.
  WireSession remote(keys.responder, 2, false, m.clock);
  Bytes inner(d->bytes.begin() + 18, d->bytes.end());
  EXPECT_TRUE(remote.receive_sealed(inner).ok());
}

TEST(SendPacket, FailedSendReturnsItsCreditAndSequence) {
  Mesh m(1);
  auto relay = bind_loopback(*m.rt);
  auto keys = zori_test::handshake_keys(1, 5);
  const PeerAddr via = PeerAddr::relayed(local_addr(*relay), 0x01020304);
  auto session = PeerSession::create(keys.initiator, via, 2, false, m.clock);
  EgressNode& n = *m.node(1).egress;
  n.sessions->peers->insert(5, PeerEntry{PeerPath::direct(via), session, 5, {}, std::nullopt});
  // No tunnel: a UDP datagram to the relay, wrapped for the channel.
  ASSERT_TRUE(send(m, 1, 5, 0x0C00, Bytes(3)).ok());
  auto d = receive(*relay);
  ASSERT_TRUE(d);
  EXPECT_EQ(hex_encode(ByteSpan(d->bytes.data(), 5)), "1001020304");
  StreamRef s = session->streams().get(0x0C00);
  EXPECT_EQ(s->next_send_seq.load(), 1u);
  const uint32_t credit = s->credit.load();
  // A tunnel whose task ended: the send fails, its charge and sequence come back.
  { auto ch = bounded_channel<Bytes>(1); n.transport.tunnels()->insert(local_addr(*relay), ch.sender); }
  auto r = send(m, 1, 5, 0x0C00, Bytes(3));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "connection error: send failed: relay tunnel closed");
  EXPECT_EQ(s->credit.load(), credit);
  EXPECT_EQ(s->next_send_seq.load(), 1u);
  // A partition of the same relay on another channel does not cut this path.
  n.transport.tunnels()->remove(local_addr(*relay));
  n.partitioned->insert(PeerAddr::relayed(local_addr(*relay), 9), Unit{});
  auto ok = send(m, 1, 5, 0x0C00, Bytes(3));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, SendOutcome::Sent);
  EXPECT_EQ(s->next_send_seq.load(), 2u);
}

// A batch to a live peer: each frame its own packet, all of them arriving
// in order on consecutive sequences, opening with the peer's keys, in fewer
// system calls than frames.
TEST(SendPacket, ABatchReachesTheLivePeerFrameByFrameInOrder) {
  Mesh m(2);
  m.link(1, 2);
  int big = 4 << 20;  // the test reads only once the batch is out
  ::setsockopt(m.node(2).socket->native_handle(), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  std::vector<Bytes> payloads;
  uint64_t charged = 0;
  for (size_t i = 0; i < 40; ++i) {
    payloads.push_back(Bytes(i % 5 == 4 ? 300 + i : kMaxChunk - 64, static_cast<uint8_t>(i)));
    charged += payloads.back().size() + 88;
  }
  const std::vector<Bytes> expected = payloads;
  const TransportCounters& c = m.node(1).egress->transport.counters();
  const uint64_t sent0 = c.udp_sent, calls0 = c.udp_batches;
  NodeControlEgress control(m.node(1).egress);
  auto r = m.rt->block_on(send_subprotocol_frames(control, 2, 0x0E00, std::move(payloads)));
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->ok()) << r->error().message();

  auto theirs = session_to(m, 2, 1);
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    auto d = receive(*m.node(2).socket);
    ASSERT_TRUE(d);
    auto opened = theirs->receive_sealed(d->bytes);
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(opened->header.subprotocol_id, 0x0E00);
    EXPECT_EQ(opened->header.stream_seq, i);
    auto events = split_events(opened->plaintext, opened->header.event_count);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(Bytes(events[0].begin(), events[0].end()), expected[i]);
  }
  EXPECT_FALSE(receive(*m.node(2).socket, 100ms));
  StreamRef s = session_to(m, 1, 2)->streams().get(0x0E00);
  EXPECT_EQ(s->bytes_sent.load(), charged);
  EXPECT_EQ(s->next_send_seq.load(), expected.size());
  EXPECT_EQ(c.udp_sent - sent0, expected.size());
  EXPECT_GE(c.udp_batches - calls0, 1u);
  EXPECT_LT(c.udp_batches - calls0, expected.size());
}

TEST(FrameSend, OneHopAtATimeTowardsTheDestination) {
  Mesh m(3);
  m.link(1, 2);
  m.link(1, 3);
  EgressNode& n = *m.node(1).egress;
  // A direct peer is sent to directly even with a route elsewhere.
  n.routes->offer_route_candidate_by_addr(3, m.node(2).addr, 1);
  auto built = build_sensing_packet(n, 3, 0x0C02, 0x0C02, Bytes(4));
  ASSERT_TRUE(built);
  EXPECT_EQ(built->path, m.node(3).addr);
  EXPECT_EQ(built->seq, 0u);
  // Not a peer: sealed for the next hop's session.
  n.routes->offer_route_candidate_by_addr(77, m.node(2).addr, 3);
  auto via = build_sensing_packet(n, 77, 0x0C02, 0x0C02, Bytes(4));
  ASSERT_TRUE(via);
  EXPECT_EQ(via->path, m.node(2).addr);
  EXPECT_EQ(via->session, session_to(m, 1, 2));
  // No usable path: nothing.
  EXPECT_FALSE(build_sensing_packet(n, 78, 0x0C02, 0x0C02, Bytes(4)));
  // The largest payload one packet carries builds; one byte more is refused
  // before a sequence is taken.
  {
    auto full = build_sensing_packet(n, 3, 0x0C04, 0x0C04, Bytes(kMaxChunk));
    ASSERT_TRUE(full);
    EXPECT_EQ(full->datagram.size(), kMaxPacket);
    EXPECT_FALSE(build_sensing_packet(n, 3, 0x0C04, 0x0C04, Bytes(kMaxChunk + 1)));
    EXPECT_EQ(session_to(m, 1, 3)->streams().get(0x0C04)->next_send_seq.load(), 1u);
  }
  // A next hop whose address maps to this node itself: nothing.
  n.sessions->addr_owners->insert(PeerAddr::udp(SocketAddr::v4_loopback(1)), NodeId{1});
  n.routes->offer_route_candidate_by_addr(79, PeerAddr::udp(SocketAddr::v4_loopback(1)), 3);
  EXPECT_FALSE(build_sensing_packet(n, 79, 0x0C02, 0x0C02, Bytes(4)));
  // A failed detached send rolls the stream's sequence back.
  {
    auto doomed = build_sensing_packet(n, 3, 0x0C03, 0x0C03, Bytes(4));
    ASSERT_TRUE(doomed);
    StreamRef s = session_to(m, 1, 3)->streams().get(0x0C03);
    EXPECT_EQ(s->next_send_seq.load(), 1u);
    Transport broken;  // cannot send
    { auto ch = bounded_channel<Bytes>(1); broken.tunnels()->insert(SocketAddr::v4_loopback(9), ch.sender); }
    auto r = m.rt->block_on(detached_peer_send(broken, doomed->datagram,
                                               PeerAddr::relayed(SocketAddr::v4_loopback(9), 1),
                                               std::move(doomed->reservation)));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(s->next_send_seq.load(), 0u);
  }
  // A socket with room takes the frame before the call returns (no task
  // between a relay's intake and its forward), and the sequence stays taken.
  TransportCounters& c = n.transport.counters();
  StreamRef live = session_to(m, 1, 3)->streams().control_stream(0x0C02);
  const uint64_t sent0 = c.udp_sent.load();
  const uint64_t seq0 = live->next_send_seq.load();
  spawn_frame_send(m.node(1).egress, 3, 0x0C02, 0x0C02, Bytes(4));
  EXPECT_EQ(c.udp_sent.load(), sent0 + 1);
  EXPECT_EQ(live->next_send_seq.load(), seq0 + 1);
  auto d = receive(*m.node(3).socket);
  ASSERT_TRUE(d);
  EXPECT_EQ(PacketHeader::parse(d->bytes)->subprotocol_id, 0x0C02);
  // Where the send cannot go at once (here: faults installed), the detached
  // task still delivers it.
  class PassAll : public SendFaults {
   public:
    Action decide(const SocketAddr&, ByteSpan) override { return {}; }
  };
  n.transport.set_faults(std::make_shared<PassAll>());
  spawn_frame_send(m.node(1).egress, 3, 0x0C03, 0x0C03, Bytes(4));
  auto later = receive(*m.node(3).socket);
  ASSERT_TRUE(later);
  EXPECT_EQ(PacketHeader::parse(later->bytes)->subprotocol_id, 0x0C03);
  n.transport.set_faults(nullptr);
}

TEST(InboundEgress, PathRefreshStampsTheOwnRouteAtMostOncePerSecond) {
  Mesh m(2);
  m.link(1, 2);
  NodeInboundEgress in(m.node(1).egress);
  auto& routes = *m.node(1).egress->routes;
  const Instant installed = routes.entry(2)->second.instant;
  in.refresh_peer_route(2);
  EXPECT_EQ(routes.entry(2)->second.instant, installed);
  m.clock.advance(1s);
  const uint64_t token = routes.entry(2)->token;
  in.refresh_peer_route(2);
  EXPECT_EQ(routes.entry(2)->second.instant, m.clock.now());
  EXPECT_EQ(routes.entry(2)->token, token);
  // Undoing a registration checks that its route is still the one installed.
  in.withdraw_direct_route(2, token + 1);
  EXPECT_TRUE(in.next_hop(2));
  in.withdraw_direct_route(2, token);
  EXPECT_FALSE(in.next_hop(2));
}

}  // namespace
}  // namespace zev
