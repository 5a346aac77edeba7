#include "core/zori/egress/liveness.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>

#include "core/zori/inbound/inbound_test_support.h"
#include "core/zori/inbound/routed_registration.h"
#include "core/zori/peer_session.h"
#include "core/zori/zori_test_support.h"
#include "egress_test_support.h"
#include "platform/log.h"
#include "wire/session.h"

namespace zev {
namespace {

using namespace std::chrono_literals;
using egress_test::bind_loopback;
using egress_test::local_addr;
using egress_test::receive;

// The sessions' stamps: monotonic nanoseconds.
uint64_t mono_ns(const ManualClock& c) {
  return static_cast<uint64_t>(c.now().time_since_epoch().count());
}

struct LivenessPeer {
  NodeId id;
  std::shared_ptr<asio::ip::udp::socket> socket;
  std::unique_ptr<WireSession> remote;  // the peer's end, to check what arrives
  std::shared_ptr<PeerSession> session;  // this node's end
};

struct LivenessFixture {
  ManualClock clock;
  std::unique_ptr<Runtime> rt = egress_test::make_runtime();
  std::shared_ptr<asio::ip::udp::socket> socket = bind_loopback(*rt);
  std::shared_ptr<LivenessContext> ctx = std::make_shared<LivenessContext>();
  std::deque<LivenessPeer> peers;  // stable references

  LivenessFixture() {
    ctx->sessions = zori_test::make_layer(clock, 1, 1);
    ctx->transport = Transport(socket, std::make_shared<RelayTunnels>(), clock);
    ctx->partitioned = std::make_shared<PartitionedPeers>();
    ctx->routes = std::make_shared<RouteTable>(clock);
    ProximitySettings ps;
    ps.own_identity = proximity_id_of(1);
    ctx->proximity = std::make_shared<ProximityGraph>(ps);
    ctx->detector = std::make_shared<FailureDetector>(FailureDetector::Config{}, clock);
    ctx->peer_marks = std::make_shared<PeerMarks>();
    ctx->clock = &clock;
  }

  LivenessPeer& add_peer(NodeId id) {
    auto keys = zori_test::handshake_keys(1, id);
    LivenessPeer p{id, bind_loopback(*rt), std::make_unique<WireSession>(keys.responder, 2, false, clock),
           nullptr};
    const PeerAddr addr = PeerAddr::udp(local_addr(*p.socket));
    p.session = PeerSession::create(keys.initiator, addr, 2, false, clock);
    ctx->sessions->peers->insert(id, PeerEntry{PeerPath::direct(addr), p.session, id, {}, std::nullopt});
    ctx->sessions->session_index->insert(p.session->session_id(), id);
    ctx->sessions->addr_owners->insert(addr, id);
    peers.push_back(std::move(p));
    return peers.back();
  }

  void pass() { ASSERT_TRUE(rt->block_on(run_liveness_pass(ctx)).ok()); }
};

TEST(Liveness, EachReachablePeerGetsAHeartbeatThenAPingwave) {
  LivenessFixture f;
  for (NodeId id : {2, 3, 4}) f.add_peer(id);
  f.ctx->partitioned->insert(PeerAddr::udp(local_addr(*f.peers[2].socket)), Unit{});
  f.pass();
  for (size_t i = 0; i < 2; ++i) {
    auto hb = receive(*f.peers[i].socket);
    ASSERT_TRUE(hb);
    ASSERT_EQ(hb->bytes.size(), 84u);
    EXPECT_EQ(hb->bytes[3], 0x20);
    EXPECT_TRUE(f.peers[i].remote->verify_heartbeat(hb->bytes));
    auto pw = receive(*f.peers[i].socket);
    ASSERT_TRUE(pw);
    ASSERT_EQ(pw->bytes.size(), 72u);
    EXPECT_EQ(Pingwave::decode(pw->bytes).origin_node_id(), 1u);
    EXPECT_EQ(Pingwave::decode(pw->bytes).sequence, 0u);  // one wave per pass, shared
  }
  EXPECT_FALSE(receive(*f.peers[2].socket, 100ms));  // partitioned: nothing
  EXPECT_EQ(f.ctx->counters->heartbeats_sent.load(), 2u);
  EXPECT_EQ(f.ctx->counters->pingwaves_sent.load(), 2u);
  // The next pass's heartbeat draws the session's next nonce.
  f.pass();
  auto hb2 = receive(*f.peers[0].socket);
  ASSERT_TRUE(hb2);
  EXPECT_TRUE(f.peers[0].remote->verify_heartbeat(hb2->bytes));
  EXPECT_EQ(Pingwave::decode(receive(*f.peers[0].socket)->bytes).sequence, 1u);
}

TEST(Liveness, FullRelayTunnelDoesNotHoldUpThePass) {
  LivenessFixture f;
  auto relay = bind_loopback(*f.rt);
  auto tunnel = bounded_channel<Bytes>(1);
  ASSERT_TRUE(tunnel.sender.try_send(Bytes{0}).ok());  // stuck full
  f.ctx->transport.tunnels()->insert(local_addr(*relay), tunnel.sender);
  auto keys = zori_test::handshake_keys(1, 9);
  const PeerAddr stuck = PeerAddr::relayed(local_addr(*relay), 3);
  auto session = PeerSession::create(keys.initiator, stuck, 2, false, f.clock);
  f.ctx->sessions->peers->insert(9,
                                 PeerEntry{PeerPath::direct(stuck), session, 9, {}, std::nullopt});
  LivenessPeer& ok = f.add_peer(2);
  f.pass();  // would wait forever on the tunnel if sends waited for room
  EXPECT_TRUE(receive(*ok.socket));
  EXPECT_EQ(f.ctx->transport.counters().dropped_full.load(), 2u);  // heartbeat and pingwave
}

TEST(Liveness, PeerMarksExpireAtFortySeconds) {
  LivenessFixture f;
  const Instant t0 = f.clock.now();
  f.ctx->peer_marks->insert(1, PeerMark{7, t0});
  f.ctx->peer_marks->insert(2, PeerMark{7, t0 + 100ms});
  f.ctx->peer_marks->insert(3, PeerMark{7, t0 + 3600s});  // in the future
  f.clock.advance(40s);
  f.pass();
  EXPECT_FALSE(f.ctx->peer_marks->contains(1));  // 40.0 s
  EXPECT_TRUE(f.ctx->peer_marks->contains(2));   // 39.9 s
  EXPECT_TRUE(f.ctx->peer_marks->contains(3));
}

TEST(Liveness, RouteSlotsExpireAfterThreeSessionTimeouts) {
  LivenessFixture f;
  const PeerAddr via = PeerAddr::udp(SocketAddr::v4_loopback(7));
  f.ctx->routes->offer_route_candidate_by_addr(50, via, 2);
  f.clock.advance(90s);
  f.pass();
  EXPECT_TRUE(f.ctx->routes->entry(50));
  f.clock.advance(1ns);
  f.pass();
  EXPECT_FALSE(f.ctx->routes->entry(50));
}

// Graph nodes are heard of through pingwaves; `at` is when.
void hear_of(ProximityGraph& g, NodeId origin, Instant at) {
  Pingwave w;
  w.origin = proximity_id_of(origin);
  w.sequence = static_cast<uint64_t>(at.time_since_epoch().count());
  g.ingest(w, proximity_id_of(2), PeerAddr::udp(SocketAddr::v4_loopback(7)), at, 0);
}

TEST(Liveness, ProximityNodesExpireAfterThreeSessionTimeouts) {
  LivenessFixture f;
  ProximityGraph& g = *f.ctx->proximity;
  hear_of(g, 50, f.clock.now());
  hear_of(g, 60, f.clock.now() + 30s);
  ASSERT_EQ(g.node_count(), 2u);
  f.clock.advance(90s);
  f.pass();
  EXPECT_EQ(g.node_count(), 2u);  // exactly 90 s is not older than the cutoff
  f.clock.advance(1ns);
  f.pass();
  EXPECT_FALSE(g.node(proximity_id_of(50)));
  EXPECT_TRUE(g.node(proximity_id_of(60)));
  EXPECT_EQ(g.node_count(), 1u);
  // Heard of again, a node stays as long again.
  hear_of(g, 60, f.clock.now());
  f.clock.advance(90s);
  f.pass();
  EXPECT_TRUE(g.node(proximity_id_of(60)));
  f.clock.advance(1ns);
  f.pass();
  EXPECT_EQ(g.node_count(), 0u);
}

TEST(Liveness, ProximityNodesStayWhileTheCutoffHasNotBegun) {
  struct Case {
    const char* name;
    Duration session_timeout;
    Duration clock_at;  // since the monotonic clock's origin, at the pass
  };
  // The node was heard of 1 s after the origin.
  const Case cases[] = {
      {"clock younger than three timeouts", 30s, 60s},
      {"timeout product saturated", Duration::max() / 2, 48h},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock(Instant{} + c.clock_at, WallTime{} + 1'700'000'000s);
    LivenessFixture f;
    f.ctx->clock = &clock;
    f.ctx->settings.session_timeout = c.session_timeout;
    ProximityGraph& g = *f.ctx->proximity;
    hear_of(g, 50, Instant{} + 1s);
    f.pass();
    EXPECT_TRUE(g.node(proximity_id_of(50)));
    EXPECT_EQ(g.node_count(), 1u);
  }
}

// Silence is measured on the monotonic clock: a step of the wall clock, as
// large as it may be, evicts nobody.
TEST(Liveness, DeadPeersAreEvictedAfterNineHundredSecondsOfSilence) {
  LivenessFixture f;
  LivenessPeer& gone = f.add_peer(2);
  LivenessPeer& back = f.add_peer(3);
  std::vector<LivenessEvent> failed;
  f.ctx->detector->set_on_failure([&](const LivenessEvent& e) { failed.push_back(e); });
  const uint64_t start_ns = mono_ns(f.clock);
  for (LivenessPeer* p : {&gone, &back}) {
    f.ctx->detector->record_heartbeat(p->id, p->session->addr(), p->session->session_id());
    p->session->last_activity_ns.store(start_ns);
  }
  f.ctx->peer_marks->insert(2, PeerMark{1, f.clock.now()});

  f.clock.advance(90s);
  f.pass();
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(f.ctx->detector->state(2), PeerLiveness::Dead);
  f.clock.set_wall(f.clock.wall_now() + 24h);
  f.pass();
  EXPECT_TRUE(f.ctx->sessions->peers->contains(2));
  EXPECT_TRUE(f.ctx->sessions->peers->contains(3));

  // LivenessPeer 3 re-registers with a new session before its eviction.
  auto keys = zori_test::handshake_keys(1, 3);
  auto fresh = PeerSession::create(keys.initiator, back.session->addr(), 2, false, f.clock);
  fresh->last_activity_ns.store(start_ns + 850ull * 1'000'000'000);  // heard recently
  f.ctx->sessions->peers->insert(3, PeerEntry{PeerPath::direct(back.session->addr()), fresh, 3, {},
                                              std::nullopt});
  f.ctx->sessions->session_index->insert(fresh->session_id(), 3);

  LogCapture logs;
  f.clock.advance(810s);  // exactly 900 s
  f.pass();
  EXPECT_TRUE(f.ctx->sessions->peers->contains(2));
  EXPECT_EQ(logs.count("evicted permanently-dead peer from peer map"), 0u);

  f.clock.advance(1ns);
  f.pass();
  EXPECT_FALSE(f.ctx->sessions->peers->contains(2));
  EXPECT_FALSE(f.ctx->sessions->session_index->contains(gone.session->session_id()));
  EXPECT_FALSE(f.ctx->sessions->addr_owners->contains(gone.session->addr()));
  EXPECT_FALSE(f.ctx->peer_marks->contains(2));
  EXPECT_FALSE(f.ctx->detector->entry(2));
  EXPECT_TRUE(gone.session->retired.load());
  ASSERT_EQ(logs.count("evicted permanently-dead peer from peer map"), 1u);
  EXPECT_EQ(logs.records().at(0).field("node_id"), "0x2");
  // The peer with a newer session keeps its entry and its index record.
  EXPECT_TRUE(f.ctx->sessions->peers->contains(3));
  EXPECT_TRUE(f.ctx->sessions->session_index->contains(fresh->session_id()));
  EXPECT_EQ(f.ctx->counters->evicted.load(), 1u);
}

// Nodes the detector still watches once they have no peer entry: one whose
// entry went another way, one evicted under a session the detector never
// heard. Neither may stay in the detector, the route addresses or the
// ack-range cache for good; a peer heard on its new session keeps all three.
TEST(Liveness, DepartedNodesLeaveTheDetectorAndTheirRecords) {
  LivenessFixture f;
  f.ctx->ack_ranges = std::make_shared<AckRangeSupport>([](NodeId) { return true; }, f.clock);
  const uint64_t start_ns = mono_ns(f.clock);
  LivenessPeer& left = f.add_peer(2);
  LivenessPeer& moved = f.add_peer(3);
  LivenessPeer& stays = f.add_peer(4);
  for (LivenessPeer* p : {&left, &moved, &stays}) {
    p->session->last_activity_ns.store(start_ns);
    f.ctx->routes->update_direct_adjacency_routes(p->id, p->session->addr());
    f.ctx->ack_ranges->node_supports(p->id);
  }
  f.ctx->detector->record_heartbeat(2, left.session->addr(), left.session->session_id());
  f.ctx->detector->record_heartbeat(3, moved.session->addr(), 0xE1DE);  // an older session
  f.ctx->detector->record_heartbeat(4, stays.session->addr(), 0xE1DF);
  f.ctx->sessions->peers->remove(2);
  ASSERT_EQ(f.ctx->detector->tracked_peers(), 3u);

  // Dead, but not yet silent past the bound.
  f.clock.advance(900s);
  stays.session->last_activity_ns.store(start_ns + 899ull * 1'000'000'000);
  f.pass();
  for (NodeId n : {2, 3, 4}) {
    EXPECT_EQ(f.ctx->detector->state(n), PeerLiveness::Dead) << n;
    EXPECT_TRUE(f.ctx->routes->get(n)) << n;
  }
  EXPECT_EQ(f.ctx->ack_ranges->cached_nodes(), 3u);

  f.clock.advance(1s);
  f.pass();
  EXPECT_FALSE(f.ctx->sessions->peers->contains(3));
  for (NodeId n : {2, 3}) {
    EXPECT_FALSE(f.ctx->detector->entry(n)) << n;
    EXPECT_FALSE(f.ctx->routes->get(n)) << n;
  }
  EXPECT_EQ(f.ctx->detector->tracked_peers(), 1u);
  EXPECT_EQ(f.ctx->detector->state(4), PeerLiveness::Dead);
  EXPECT_TRUE(f.ctx->routes->get(4));
  EXPECT_EQ(f.ctx->ack_ranges->cached_nodes(), 1u);
}

// Given-up peers wait for the eviction silence with their sessions, but
// those may hold only the byte budget in total: past it the longest silent
// leave at once, and a live peer is never counted.
TEST(Liveness, GivenUpPeersPastTheByteBudgetLeaveLongestSilentFirst) {
  LivenessFixture f;
  const uint64_t start_ns = mono_ns(f.clock);
  for (NodeId id : {2, 3, 4, 5}) {
    LivenessPeer& p = f.add_peer(id);
    f.ctx->detector->record_heartbeat(id, p.session->addr(), p.session->session_id());
    p.session->last_activity_ns.store(start_ns + id);  // 2 the longest silent
  }
  const uint64_t each = session_footprint_bytes(*f.peers.front().session);
  ASSERT_GT(each, 2 * kMaxPacket);  // two builders each
  f.ctx->settings.given_up_peer_bytes = 2 * each;

  f.clock.advance(60s);  // suspect, not yet given up
  f.pass();
  EXPECT_EQ(f.ctx->sessions->peers->size(), 4u);

  f.clock.advance(30s);  // 5 keeps answering
  f.ctx->detector->record_heartbeat(5, f.peers.back().session->addr(), f.peers.back().session->session_id());
  f.pass();
  EXPECT_FALSE(f.ctx->sessions->peers->contains(2));
  for (NodeId id : {3, 4, 5}) EXPECT_TRUE(f.ctx->sessions->peers->contains(id)) << id;
  EXPECT_FALSE(f.ctx->detector->entry(2));
  EXPECT_FALSE(f.ctx->sessions->session_index->contains(f.peers.front().session->session_id()));
  EXPECT_TRUE(f.peers.front().session->retired.load());
  EXPECT_EQ(f.ctx->counters->shed.load(), 1u);

  // Within the budget nothing more goes.
  f.clock.advance(5s);
  f.pass();
  EXPECT_EQ(f.ctx->sessions->peers->size(), 3u);
  EXPECT_EQ(f.ctx->counters->shed.load(), 1u);
}

TEST(Liveness, LoopRunsOnePassPerIntervalUntilShutdown) {
  LivenessFixture f;
  f.ctx->settings.heartbeat_interval = 5s;
  auto shutdown = std::make_shared<ShutdownSignal>();
  auto task = spawn(*f.rt, heartbeat_loop(f.ctx, shutdown));
  ASSERT_TRUE(f.clock.wait_for_sleepers(1, 10s));
  EXPECT_EQ(f.ctx->counters->passes.load(), 0u);  // the first pass waits one interval
  f.clock.advance(4999ms);
  EXPECT_EQ(f.ctx->counters->passes.load(), 0u);
  f.clock.advance(1ms);
  ASSERT_TRUE(egress_test::eventually([&] { return f.ctx->counters->passes.load() == 1; }));
  ASSERT_TRUE(f.clock.wait_for_sleepers(1, 10s));
  shutdown->set();
  EXPECT_TRUE(task.blocking_join().ok());
  EXPECT_EQ(f.ctx->counters->passes.load(), 1u);
}

TEST(Liveness, SaturatingProducts) {
  EXPECT_EQ(saturating_mul(30s, 3), 90s);
  EXPECT_EQ(saturating_mul(Duration::max() / 2, 3), Duration::max());
  LivenessSettings s;
  EXPECT_EQ(s.route_expiry(), 90s);
  EXPECT_EQ(s.eviction_silence(), 900s);
}

}  // namespace
}  // namespace zev

namespace zev {
namespace {

// A flood of message 1s with fresh ids between two passes leaves the node
// at its session cap, and the heartbeat loop keeps sending the existing
// peer its heartbeat once per interval on the injected clock.
TEST(Liveness, HeartbeatsKeepTheirIntervalThroughAMessageOneFlood) {
  LivenessFixture f;
  f.ctx->settings.heartbeat_interval = 5s;
  LivenessPeer& peer = f.add_peer(2);
  auto egress = std::make_shared<inbound_test::RecordingEgress>();
  DispatchContext node = inbound_test::make_context(egress);
  node.sessions = f.ctx->sessions;
  node.clock = &f.clock;
  node.settings.max_sessions = 64;
  auto shutdown = std::make_shared<ShutdownSignal>();
  auto task = spawn(*f.rt, heartbeat_loop(f.ctx, shutdown));

  uint32_t next = 0;
  for (int interval = 0; interval < 3; ++interval) {
    SCOPED_TRACE(interval);
    ASSERT_TRUE(f.clock.wait_for_sleepers(1, 10s));
    for (int i = 0; i < 1000; ++i, ++next) {
      SessionKeys keys = zori_test::keys_with_id(0x5E55000000000000ULL + next);
      RoutedRegistration r;
      r.peer = 0x100000 + next;
      r.initiator_ephemeral[0] = static_cast<uint8_t>(next);
      r.initiator_ephemeral[1] = static_cast<uint8_t>(next >> 8);
      r.keys = &keys;
      r.from = PeerAddr::udp(SocketAddr::v4_loopback(static_cast<uint16_t>(20000 + next % 4096)));
      r.header = RoutingHeader::originate(r.peer, 1, kHandshakeTtl);
      auto g = register_routed_session(node, r);
      if (g) g->disarm();
    }
    EXPECT_LE(f.ctx->sessions->peers->size(), 64u);
    const uint64_t passes = f.ctx->counters->passes.load();
    f.clock.advance(5s);
    ASSERT_TRUE(egress_test::eventually(
        [&] { return f.ctx->counters->passes.load() == passes + 1; }));
    auto hb = receive(*peer.socket);  // then the pass's pingwave
    ASSERT_TRUE(hb);
    EXPECT_TRUE(peer.remote->verify_heartbeat(hb->bytes));
    auto pw = receive(*peer.socket);
    ASSERT_TRUE(pw);
    EXPECT_EQ(pw->bytes.size(), 72u);
  }
  EXPECT_EQ(f.ctx->sessions->peers->size(), 64u);
  EXPECT_EQ(f.ctx->sessions->refused.session_cap.load(), 3000u - 63u);
  shutdown->set();
  EXPECT_TRUE(task.blocking_join().ok());
}

}  // namespace
}  // namespace zev
