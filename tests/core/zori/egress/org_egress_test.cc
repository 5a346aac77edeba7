#include "core/zori/egress/org_egress.h"

#include <gtest/gtest.h>

#include <chrono>

#include "core/zori/peer_session.h"
#include "core/zori/zori_test_support.h"
#include "egress_test_support.h"
#include "mesh_support.h"
#include "platform/log.h"

namespace zev {
namespace {

using namespace std::chrono_literals;
using egress_test::bind_loopback;
using egress_test::eventually;
using egress_test::local_addr;
using egress_test::Mesh;
using egress_test::receive;

SharedBytes datagram(uint8_t tag) {
  uint8_t b[1] = {tag};
  return SharedBytes::copy_of(ByteSpan(b, 1));
}

struct OrgFixture {
  Mesh m{2};
  OrderedOrgEgress slot;
  std::shared_ptr<OrgEgressCounters> counters = std::make_shared<OrgEgressCounters>();
  std::shared_ptr<asio::ip::udp::socket> relay;
  BoundedChannel<Bytes> tunnel = bounded_channel<Bytes>(1);
  static constexpr NodeId kStuck = 50;

  OrgFixture() {
    m.link(1, 2);
    // Peer 50 is behind a relay whose tunnel is full: its sends wait.
    relay = bind_loopback(*m.rt);
    EXPECT_TRUE(tunnel.sender.try_send(Bytes{0}).ok());
    EgressNode& n = *m.node(1).egress;
    n.transport.tunnels()->insert(local_addr(*relay), tunnel.sender);
    auto keys = zori_test::handshake_keys(1, kStuck);
    const PeerAddr stuck = PeerAddr::relayed(local_addr(*relay), 7);
    n.sessions->peers->insert(kStuck, PeerEntry{PeerPath::direct(stuck),
                                                PeerSession::create(keys.initiator, stuck, 2, false),
                                                kStuck, {}, std::nullopt});
  }
  ~OrgFixture() {
    auto r = m.rt->block_on(drain_ordered_org_egress(slot, m.clock));
    (void)r;
  }
  bool enqueue(NodeId peer, uint8_t tag) {
    return ordered_org_egress_enqueue(m.node(1).egress, slot, peer, datagram(tag), counters);
  }
};

TEST(OrgEgress, SendsInOrderOneAtATime) {
  OrgFixture f;
  for (uint8_t i = 0; i < 5; ++i) ASSERT_TRUE(f.enqueue(2, i));
  for (uint8_t i = 0; i < 5; ++i) {
    auto d = receive(*f.m.node(2).socket);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->bytes.at(0), i);
  }
  EXPECT_TRUE(eventually([&] { return f.counters->sent.load() == 5; }));
}

TEST(OrgEgress, FullLaneEvictsTheOldestAndStuckSendsRetireAtTheDeadline) {
  OrgFixture f;
  ASSERT_TRUE(f.enqueue(OrgFixture::kStuck, 200));  // taken and stuck in flight
  ASSERT_TRUE(f.m.clock.wait_for_sleepers(1, 10s));
  for (int i = 0; i < 129; ++i) ASSERT_TRUE(f.enqueue(2, static_cast<uint8_t>(i)));
  auto lane = f.slot.lane();
  {
    std::lock_guard lock(lane->queue_mu);
    EXPECT_TRUE(lane->in_flight);
    EXPECT_EQ(lane->queue.size(), 128u);
    EXPECT_EQ(lane->queue.front().datagram[0], 1);  // item 0 was evicted
    EXPECT_EQ(lane->queue.back().datagram[0], 128);
  }
  EXPECT_EQ(f.counters->evicted.load(), 1u);

  LogCapture logs;
  f.m.clock.advance(5s);
  // The stuck datagram is retired; the next ones go at once after it.
  auto first = receive(*f.m.node(2).socket);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->bytes.at(0), 1);
  EXPECT_EQ(f.counters->retired.load(), 1u);
  ASSERT_EQ(logs.count("ordered organization egress: datagram retired without being sent; the "
                       "transition's frame is dropped exactly as a lost UDP datagram is"),
            1u);
  auto rec = logs.records().at(0);
  EXPECT_EQ(rec.field("error"), "send to relay:" + local_addr(*f.relay).to_string() +
                                    "#7 exceeded the 5s datagram deadline");
  // The abandoned datagram never reaches the tunnel later.
  EXPECT_EQ(*f.tunnel.receiver.try_recv(), Bytes{0});
  EXPECT_FALSE(f.tunnel.receiver.try_recv().ok());
}

// A queued datagram holds its stream credit: sent, the credit stays spent;
// evicted, refused or retired, it comes back. The drain task says when it
// has ended.
TEST(OrgEgress, StreamCreditFollowsTheDatagram) {
  OrgFixture f;
  auto session = f.m.node(1).egress->sessions->session_of(2);
  ASSERT_TRUE(session);
  const auto& streams = session->streams_handle();
  constexpr StreamId kStream = 9;
  streams->open_stream(kStream, 1, 1, 1000);
  auto credit = [&] { return streams->get(kStream)->credit.load(); };
  auto reserve = [&](uint32_t len) {
    auto r = reserve_send(streams, kStream, len);
    EXPECT_TRUE(r.ok());
    return std::move(r->guard);
  };
  const PeerAddr to_b = PeerAddr::udp(local_addr(*f.m.node(2).socket));

  // Sent along the path it was given.
  ASSERT_TRUE(ordered_org_egress_enqueue(f.m.node(1).egress, f.slot, 2, datagram(1), f.counters,
                                         to_b, reserve(100)));
  ASSERT_TRUE(receive(*f.m.node(2).socket));
  ASSERT_TRUE(eventually([&] { return f.counters->sent.load() == 1; }));
  EXPECT_EQ(credit(), 900u);

  // Retired (no path to an unknown peer): the credit comes back.
  ASSERT_TRUE(ordered_org_egress_enqueue(f.m.node(1).egress, f.slot, 77, datagram(2), f.counters,
                                         std::nullopt, reserve(200)));
  ASSERT_TRUE(eventually([&] { return f.counters->retired.load() == 1; }));
  EXPECT_TRUE(eventually([&] { return credit() == 900u; }));  // the item goes after the count

  // Left in the lane at shutdown, dropped: the credit comes back; the drain
  // task has ended.
  ASSERT_TRUE(f.enqueue(OrgFixture::kStuck, 3));  // holds the drain in flight
  ASSERT_TRUE(f.m.clock.wait_for_sleepers(1, 10s));
  ASSERT_TRUE(ordered_org_egress_enqueue(f.m.node(1).egress, f.slot, 2, datagram(4), f.counters,
                                         to_b, reserve(300)));
  EXPECT_EQ(credit(), 600u);
  EXPECT_FALSE(f.counters->finished.load());
  auto stopping = spawn(*f.m.rt, drain_ordered_org_egress(f.slot, f.m.clock));
  // The stuck send and the 1 s grace; nothing else runs on this clock.
  ASSERT_TRUE(f.m.clock.wait_for_sleepers(2, 10s));
  EXPECT_EQ(f.m.clock.sleepers(), 2u);
  f.m.clock.advance(1s);
  ASSERT_TRUE(stopping.blocking_join().ok());
  EXPECT_EQ(credit(), 900u);
  EXPECT_TRUE(eventually([&] { return f.counters->finished.load(); }));

  // Refused after the lane closed: the credit comes back at once.
  EXPECT_FALSE(ordered_org_egress_enqueue(f.m.node(1).egress, f.slot, 2, datagram(5), f.counters,
                                          to_b, reserve(50)));
  EXPECT_EQ(credit(), 900u);
}

TEST(OrgEgress, RefusedAfterShutdown) {
  OrgFixture f;
  LogCapture logs;
  // Never created, then shut down: the terminal line.
  ASSERT_TRUE(f.m.rt->block_on(drain_ordered_org_egress(f.slot, f.m.clock)).ok());
  EXPECT_FALSE(f.enqueue(2, 1));
  EXPECT_EQ(logs.count("ordered organization egress is terminal; the transition's frame is not sent"),
            1u);
  // A lane that exists but was closed under the enqueue: the closed line.
  OrderedOrgEgress other;
  auto lane = other.lane_for_enqueue();
  {
    std::lock_guard lock(lane->queue_mu);
    lane->closed = true;
  }
  EXPECT_FALSE(ordered_org_egress_enqueue(f.m.node(1).egress, other, 2, datagram(1), f.counters));
  EXPECT_EQ(f.counters->refused_closed.load(), 1u);
  EXPECT_EQ(logs.count("ordered organization egress closed; the transition's frame is not sent"), 1u);
  auto r = f.m.rt->block_on(drain_ordered_org_egress(other, f.m.clock));
  (void)r;
}

}  // namespace
}  // namespace zev
