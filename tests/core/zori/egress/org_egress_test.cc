#include "core/zori/egress/org_egress.h"

#include <gtest/gtest.h>

#include <chrono>

#include "core/zori/node.h"
#include "core/zori/peer_session.h"
#include "core/zori/zori_test_support.h"
#include "egress_test_support.h"
#include "mesh_support.h"
#include "platform/log.h"
#include "platform/runtime.h"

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
    auto session = PeerSession::create(keys.initiator, stuck, 2, false, m.clock);
    n.sessions->peers->insert(
        kStuck, PeerEntry{PeerPath::direct(stuck), session, kStuck, {}, std::nullopt});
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

namespace zev {
namespace {

// The slot and its teardown, on lanes whose drain task the test plays.

using zori_test::make_runtime;

constexpr const char* kDidNotDrain =
    "ordered organization egress did not drain within the shutdown grace window; the remaining "
    "datagrams are dropped";
constexpr const char* kOwnedByShutdown =
    "ordered organization egress teardown is owned by an in-flight shutdown; the destructor "
    "closed the queue and left the join to it";

void enqueue(OrderedEgressLane& lane, int n) {
  std::lock_guard lock(lane.queue_mu);
  for (int i = 0; i < n; ++i) lane.queue.push_back({static_cast<NodeId>(i), SharedBytes()});
}

// A drain task that sends everything queued and ends once the queue is
// closed and empty.
asio::awaitable<void> polite_drain(std::shared_ptr<OrderedEgressLane> lane,
                                   std::shared_ptr<std::atomic<int>> sent) {
  for (;;) {
    uint64_t epoch = lane->wake.epoch();
    {
      std::lock_guard lock(lane->queue_mu);
      while (!lane->queue.empty()) {
        lane->queue.pop_front();
        sent->fetch_add(1);
      }
      if (lane->closed) co_return;
    }
    co_await lane->wake.wait_since(epoch);
  }
}

// A drain task stuck on a send that never completes: one datagram in flight.
asio::awaitable<void> stuck_drain(std::shared_ptr<OrderedEgressLane> lane,
                                  std::shared_ptr<Notify> never) {
  {
    std::lock_guard lock(lane->queue_mu);
    lane->in_flight = true;
  }
  co_await never->wait();
}

// Gives the lane a drain stuck on its first send; true once that send is in
// flight.
bool start_stuck_drain(Runtime& rt, const std::shared_ptr<OrderedEgressLane>& lane) {
  lane->drain_task = spawn(rt, stuck_drain(lane, std::make_shared<Notify>()));
  return zori_test::eventually([&] {
    std::lock_guard lock(lane->queue_mu);
    return lane->in_flight;
  });
}

TEST(OrderedEgress, NoLaneMeansNothingToDrain) {
  auto rt = make_runtime();
  ManualClock clock;
  OrderedOrgEgress slot;
  LogCapture capture;
  ASSERT_TRUE(rt->block_on(drain_ordered_org_egress(slot, clock)).ok());
  EXPECT_TRUE(slot.closing());
  EXPECT_EQ(slot.lane_for_enqueue(), nullptr);  // enqueues are refused from now on
  EXPECT_EQ(capture.size(), 0u);
}

TEST(OrderedEgress, ADrainThatFinishesInTimeLeavesNoWarning) {
  auto rt = make_runtime();
  ManualClock clock;
  OrderedOrgEgress slot;
  auto lane = slot.lane_for_enqueue();
  ASSERT_TRUE(lane);
  EXPECT_EQ(slot.lane_for_enqueue(), lane);
  auto sent = std::make_shared<std::atomic<int>>(0);
  lane->drain_task = spawn(*rt, polite_drain(lane, sent));
  enqueue(*lane, 5);
  lane->wake.notify_waiters();
  LogCapture capture;
  ASSERT_TRUE(rt->block_on(drain_ordered_org_egress(slot, clock)).ok());
  EXPECT_EQ(sent->load(), 5);
  EXPECT_EQ(capture.size(), 0u);
  EXPECT_TRUE(lane->terminal.load());
  EXPECT_TRUE(lane->status_closed.load());
  EXPECT_EQ(lane->dropped.load(), 0u);
  EXPECT_FALSE(lane->drain_task.has_value());

  // A terminal lane is left as it is by a second teardown.
  enqueue(*lane, 2);
  ASSERT_TRUE(rt->block_on(drain_ordered_org_egress(slot, clock)).ok());
  EXPECT_EQ(capture.size(), 0u);
  EXPECT_EQ(lane->dropped.load(), 0u);
}

TEST(OrderedEgress, AStuckDrainIsCancelledAndItsDatagramsCounted) {
  auto rt = make_runtime();
  ManualClock clock;
  OrderedOrgEgress slot;
  auto lane = slot.lane_for_enqueue();
  ASSERT_TRUE(start_stuck_drain(*rt, lane));
  enqueue(*lane, 3);
  LogCapture capture;
  auto teardown = spawn(*rt, drain_ordered_org_egress(slot, clock));
  ASSERT_TRUE(clock.wait_for_sleepers(1, std::chrono::seconds(10)));
  clock.advance(std::chrono::milliseconds(999));
  EXPECT_FALSE(teardown.is_finished());
  clock.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(teardown.blocking_join().ok());

  auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, kDidNotDrain);
  EXPECT_EQ(records[0].field("outstanding"), "4");
  EXPECT_EQ(records[1].message,
            "ordered organization egress released 4 undelivered datagram(s) at teardown");
  EXPECT_EQ(records[1].field("forced"), "4");
  EXPECT_EQ(lane->dropped.load(), 4u);
  EXPECT_TRUE(lane->terminal.load());
  std::lock_guard lock(lane->queue_mu);
  EXPECT_TRUE(lane->queue.empty());
  EXPECT_FALSE(lane->in_flight);
}

TEST(OrderedEgress, DestructorPath) {
  auto rt = make_runtime();
  ManualClock clock;
  LogCapture capture;
  {
    // Nobody holds the lane: the drain task is cancelled, the queue dropped.
    OrderedOrgEgress slot;
    auto lane = slot.lane_for_enqueue();
    ASSERT_TRUE(start_stuck_drain(*rt, lane));
    enqueue(*lane, 2);
    drop_ordered_org_egress(slot);
    EXPECT_EQ(capture.count("ordered organization egress dropped 3 undelivered datagram(s) on the "
                            "destructor path"),
              1u);
    EXPECT_EQ(lane->dropped.load(), 3u);
    EXPECT_TRUE(slot.closing());
  }
  {
    // A shutdown holds the lane's lock: the destructor leaves everything to it.
    OrderedOrgEgress slot;
    auto lane = slot.lane_for_enqueue();
    enqueue(*lane, 2);
    auto held = lane->task_lock.try_lock();
    ASSERT_TRUE(held.has_value());
    drop_ordered_org_egress(slot);
    EXPECT_EQ(capture.count(kOwnedByShutdown), 1u);
    EXPECT_EQ(lane->dropped.load(), 0u);
    std::lock_guard lock(lane->queue_mu);
    EXPECT_EQ(lane->queue.size(), 2u);
    EXPECT_TRUE(lane->closed);
  }
}

TEST(OrderedEgress, NodeShutdownClosesTheSlot) {
  auto rt = make_runtime();
  auto node = zori_test::build_node(*rt, zori_test::loopback_config());
  ASSERT_TRUE(node);
  auto lane = node->org_egress()->lane_for_enqueue();
  enqueue(*lane, 1);
  LogCapture capture;
  zori_test::shutdown_node(*rt, node);
  EXPECT_TRUE(node->org_egress()->closing());
  EXPECT_TRUE(lane->terminal.load());
  EXPECT_EQ(capture.count("ordered organization egress released 1 undelivered datagram(s) at "
                          "teardown"),
            1u);
}

}  // namespace
}  // namespace zev
