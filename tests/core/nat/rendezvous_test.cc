#include "core/nat/rendezvous.h"

#include <gtest/gtest.h>

#include <mutex>

#include "nat_test_support.h"
#include "platform/log_capture.h"
#include "support/runtime_support.h"
#include "support/addr.h"

namespace zev {
namespace rendezvous_test {
namespace {

using nat_test::NatFixture;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::eventually;

using testing::addr;

// Records the datagrams a train sends, with the clock's time since start.
struct SendLog {
  std::mutex mu;
  std::vector<Duration> at;
  Clock* clock = nullptr;
  Instant start{};
  size_t size() {
    std::lock_guard lock(mu);
    return at.size();
  }
};

asio::awaitable<Status<std::string>> record(std::shared_ptr<SendLog> log) {
  std::lock_guard lock(log->mu);
  log->at.push_back(log->clock->now() - log->start);
  co_return Status<std::string>();
}

DatagramSend recording(std::shared_ptr<SendLog> log) {
  return [log](SocketAddr, Bytes) { return record(log); };
}

struct RendezvousFixture : ::testing::Test {
  std::unique_ptr<Runtime> rt = testing::make_runtime(2);
  NatFixture f{*rt, 1, addr("10.0.0.2:4000")};
  LogCapture logs;
  void TearDown() override { rt->stop(); }
};

TEST_F(RendezvousFixture, TrainOfTwentyTwoDatagrams) {
  struct Case {
    const char* what;
    Duration delay;
    size_t datagrams;
  };
  // Openers at the delay, +100 ms and +250 ms, then one every 250 ms until
  // 5 s after the start; a delay at the deadline leaves only the openers.
  const Case cases[] = {{"fire now", Duration::zero(), 22}, {"fire at the deadline", seconds(5), 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto log = std::make_shared<SendLog>();
    log->clock = &f.clock;
    log->start = f.clock.now();
    const std::array<Duration, 3> offsets{c.delay, c.delay + milliseconds(100),
                                          c.delay + milliseconds(250)};
    const size_t base = testing::settled_sleepers(f.clock);
    auto h = spawn(*rt, rendezvous_keepalive_burst(offsets, seconds(5), addr("203.0.113.9:1"),
                                                   Bytes(14, 0), f.clock, recording(log)));
    while (!h.is_finished()) {
      ASSERT_TRUE(eventually([&] { return f.clock.sleepers() > base || h.is_finished(); }));
      if (h.is_finished()) break;
      f.clock.advance(milliseconds(50));
    }
    ASSERT_EQ(log->size(), c.datagrams);
    EXPECT_EQ(log->at[0], c.delay);
    EXPECT_EQ(log->at[1], c.delay + milliseconds(100));
    EXPECT_EQ(log->at[2], c.delay + milliseconds(250));
    if (c.datagrams == 22) {
      EXPECT_EQ(log->at[3], milliseconds(500));
      EXPECT_EQ(log->at[21], seconds(5));
    }
    EXPECT_EQ(logs.count("rendezvous: keep-alive opener burst complete"), 1u);
    logs.clear();
  }
}

TEST_F(RendezvousFixture, FireAtMilliseconds) {
  const WallTime epoch{};
  EXPECT_EQ(fire_at_ms(epoch + seconds(1) + std::chrono::nanoseconds(999'999), milliseconds(500)),
            1500u);
  EXPECT_EQ(fire_at_ms(epoch - seconds(1), milliseconds(500)), std::nullopt);
}

// The coordinator's budget: four requests per requester and window.
TEST_F(RendezvousFixture, FifthRequestIsRateLimited) {
  const NodeId requester = 2, target = 3;
  f.add_peer(requester, addr("198.51.100.7:5000"));
  f.add_peer(target, addr("192.0.2.10:6000"));
  f.announce(target, {"nat:cone"}, addr("192.0.2.10:6000"));
  const PunchRequest r{target, 1, addr("198.51.100.7:5001")};
  for (int i = 0; i < 4; ++i) handle_punch_request(f.node, requester, r);
  EXPECT_EQ(logs.count("rendezvous: mediating punch, introducing both ends"), 4u);
  handle_punch_request(f.node, requester, r);
  EXPECT_EQ(logs.count("rendezvous: PunchRequest over per-requester budget; rejecting"), 1u);
  f.clock.advance(seconds(10));
  handle_punch_request(f.node, requester, r);
  EXPECT_EQ(logs.count("rendezvous: mediating punch, introducing both ends"), 5u);
}

TEST_F(RendezvousFixture, RequestRefusals) {
  const NodeId requester = 2, target = 3, silent = 4;
  f.add_peer(requester, addr("198.51.100.7:5000"));
  f.add_peer(target, addr("192.0.2.10:6000"));
  f.announce(target, {}, addr("192.0.2.10:6000"));
  f.announce(silent, {}, addr("192.0.2.11:6000"));  // announced, but no session
  struct Case {
    const char* what;
    PunchRequest r;
    const char* line;
  };
  const Case cases[] = {
      {"target without a reflex", {requester, 1, addr("198.51.100.7:1")},
       "rendezvous: no cached reflex for target; rejecting PunchRequest"},
      {"another IP", {target, 1, addr("198.51.100.8:5000")},
       "rendezvous: PunchRequest self_reflex IP != session source; rejecting (anti-reflection)"},
      {"IPv6 for an IPv4 session", {target, 1, addr("[2001:db8::1]:5000")},
       "rendezvous: PunchRequest self_reflex IP != session source; rejecting (anti-reflection)"},
      {"target without a session", {silent, 1, addr("198.51.100.7:1")},
       "rendezvous: target peer not directly connected; rejecting"},
      {"another port passes", {target, 1, addr("198.51.100.7:9")},
       "rendezvous: mediating punch, introducing both ends"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    logs.clear();
    f.clock.advance(seconds(10));  // a fresh request budget
    handle_punch_request(f.node, requester, c.r);
    EXPECT_EQ(logs.count(c.line), 1u);
  }
  // A requester without an entry is dropped without a line. The last row's
  // introductions log as they end, on the runtime: they are waited for first.
  ASSERT_TRUE(eventually([&] { return rt->live_tasks() == 0; }));
  logs.clear();
  handle_punch_request(f.node, 99, cases[4].r);
  EXPECT_EQ(logs.size(), 0u);
}

TEST_F(RendezvousFixture, UnsolicitedIntroductionsAreGated) {
  // Coordinators 10..19 (two introductions each), counterparts 100..
  for (NodeId c = 10; c < 20; ++c) f.add_peer(c, addr("10.1.0.1:1000"));
  // Each counterpart at its own port: one observer per address.
  auto intro = [](NodeId p) {
    return PunchIntroduce{p, SocketAddr::v4({198, 51, 100, 7}, static_cast<uint16_t>(4000 + p)), 0};
  };
  // Anti-reflection: a counterpart that announced another IP, or none at all.
  f.announce(100, {}, addr("203.0.113.9:4000"));
  handle_punch_introduce(f.node, 10, intro(100));
  handle_punch_introduce(f.node, 10, intro(101));
  EXPECT_EQ(logs.count("rendezvous: unsolicited PunchIntroduce peer_reflex IP != announced reflex; "
                       "dropping (anti-reflection, Finding 4)"),
            2u);
  EXPECT_EQ(f.node.nat->active_trains.load(), 0u);

  // Eight trains run at once; the ninth is over the ceiling.
  for (NodeId p = 200; p < 210; ++p) f.announce(p, {}, addr("198.51.100.7:9"));
  for (NodeId i = 0; i < 8; ++i) handle_punch_introduce(f.node, 11 + i / 2, intro(200 + i));
  EXPECT_EQ(f.node.nat->active_trains.load(), 8u);
  handle_punch_introduce(f.node, 19, intro(208));
  EXPECT_EQ(logs.count("rendezvous: unsolicited PunchIntroduce over global concurrent-train "
                       "ceiling; dropping"),
            1u);
  // When the observers give up, their slots come back.
  ASSERT_TRUE(eventually([&] { return f.clock.sleepers() >= 16; }));
  f.clock.advance(seconds(5));
  ASSERT_TRUE(eventually([&] { return f.node.nat->active_trains.load() == 0; }));
  handle_punch_introduce(f.node, 19, intro(209));
  EXPECT_EQ(f.node.nat->active_trains.load(), 1u);

  // The per-coordinator budget: four per window, also when refused later.
  logs.clear();
  for (int i = 0; i < 4; ++i) handle_punch_introduce(f.node, 10, intro(200));
  EXPECT_EQ(logs.count("rendezvous: unsolicited PunchIntroduce over per-source train budget; "
                       "dropping"),
            0u);
  handle_punch_introduce(f.node, 10, intro(200));
  EXPECT_EQ(logs.count("rendezvous: unsolicited PunchIntroduce over per-source train budget; "
                       "dropping"),
            1u);
}

TEST_F(RendezvousFixture, SolicitedIntroductionsAndWaiters) {
  const NodeId coordinator = 10, other = 11, target = 50;
  f.add_peer(coordinator, addr("10.1.0.1:1000"));
  f.add_peer(other, addr("10.1.0.2:1000"));
  auto intro_ch = oneshot<PunchOutcome>();
  f.node.nat->punch_waiters.insert(target, PunchWaiter{coordinator, 7, std::move(intro_ch.sender)});
  const PunchIntroduce intro{target, addr("198.51.100.7:4000"), 0};
  // From another peer: dropped, the waiter stays.
  handle_punch_introduce(f.node, other, intro);
  EXPECT_EQ(logs.count("rendezvous: PunchIntroduce from non-coordinator session peer; dropping"), 1u);
  EXPECT_TRUE(f.node.nat->punch_waiters.contains(target));
  // A reject with a stale punch id leaves it too.
  handle_punch_reject(f.node, coordinator, PunchReject{target, 8, PunchRejectReason::RateLimited});
  auto recs = logs.records();
  EXPECT_EQ(recs.back().message,
            "rendezvous: PunchReject with no matching waiter / non-coordinator sender / stale "
            "punch_id; dropping");
  EXPECT_EQ(recs.back().field("reason"), "rate-limited");
  EXPECT_TRUE(f.node.nat->punch_waiters.contains(target));
  // The coordinator's introduction completes it and arms the observer
  // without a train slot.
  handle_punch_introduce(f.node, coordinator, intro);
  auto got = intro_ch.receiver.try_recv();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(std::get<PunchIntroduce>(*got), intro);
  EXPECT_EQ(f.node.nat->active_trains.load(), 0u);
  EXPECT_EQ(f.node.nat->keepalive_observers->armed(), 1u);

  // A matching reject completes a waiter with its reason.
  auto reject_ch = oneshot<PunchOutcome>();
  f.node.nat->punch_waiters.insert(target, PunchWaiter{coordinator, 9, std::move(reject_ch.sender)});
  handle_punch_reject(f.node, coordinator, PunchReject{target, 9, PunchRejectReason::Unspecified});
  auto rejected = reject_ch.receiver.try_recv();
  ASSERT_TRUE(rejected.ok());
  EXPECT_EQ(std::get<PunchRejectReason>(*rejected), PunchRejectReason::Unspecified);

  // Acks for this node: only from the recorded coordinator; without a
  // waiter, silently dropped.
  auto ack_ch = oneshot<PunchAck>();
  f.node.nat->ack_waiters.insert(target, AckWaiter{coordinator, std::move(ack_ch.sender)});
  logs.clear();
  handle_punch_ack(f.node, other, PunchAck{target, f.node.node_id, 0});
  EXPECT_EQ(logs.count("rendezvous: PunchAck not forwarded by recorded coordinator; dropping"), 1u);
  handle_punch_ack(f.node, coordinator, PunchAck{target, f.node.node_id, 0});
  EXPECT_TRUE(ack_ch.receiver.try_recv().ok());
  logs.clear();
  handle_punch_ack(f.node, coordinator, PunchAck{target, f.node.node_id, 0});
  EXPECT_EQ(logs.size(), 0u);
}

TEST_F(RendezvousFixture, AcksArePassedOnOnlyFromTheirSender) {
  const NodeId end = 20, dest = 21;
  f.add_peer(end, addr("10.1.0.1:1000"));
  // Another session peer claims `end` saw its keep-alive: a forgery.
  handle_punch_ack(f.node, 99, PunchAck{end, dest, 0});
  EXPECT_EQ(logs.count("rendezvous: PunchAck from a session peer other than its from; dropping"), 1u);
  // From its own sender, for a node without a session.
  handle_punch_ack(f.node, end, PunchAck{end, dest, 0});
  EXPECT_EQ(logs.count("rendezvous: no session with PunchAck.to_peer; dropping"), 1u);
}

}  // namespace
}  // namespace rendezvous_test
}  // namespace zev
