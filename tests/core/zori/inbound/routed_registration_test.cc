#include "core/zori/inbound/routed_registration.h"

#include <gtest/gtest.h>

#include "core/zori/protected_calls.h"
#include "core/zori/zori_test_support.h"
#include "inbound_test_support.h"
#include "platform/log.h"

namespace zev {
namespace {

using namespace inbound_test;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr NodeId kPeer = 0x7001, kVia = 0x7777;
const PeerAddr kFrom = udp_addr(6001);

uint64_t wall_ns(const ManualClock& c) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<nanoseconds>(c.wall_now().time_since_epoch()).count());
}

struct Fixture {
  ManualClock clock;
  std::shared_ptr<RecordingEgress> egress = std::make_shared<RecordingEgress>();
  DispatchContext node = make_context(egress);
  Fixture() {
    node.clock = &clock;
    node.settings.session_timeout = NodeDuration::from_secs(30);
  }
  struct Attempt {
    SessionKeys keys;
    RoutedRegistration req;
  };
  std::unique_ptr<Attempt> attempt(uint8_t ephemeral, uint8_t remote_static = 0, uint8_t hops = 0,
                                   PeerAddr from = kFrom) {
    auto a = std::make_unique<Attempt>();
    a->keys = zori_test::handshake_keys(kPeer, kOwnId).responder;
    a->req.peer = kPeer;
    a->req.remote_static.fill(remote_static);
    a->req.initiator_ephemeral.fill(ephemeral);
    a->req.keys = &a->keys;
    a->req.handshake_hash = a->keys.handshake_hash;
    a->req.from = from;
    a->req.header = RoutingHeader::originate(kPeer, kOwnId, kHandshakeTtl);
    a->req.header.hop_count = hops;
    return a;
  }
  std::optional<PeerEntry> entry() { return node.sessions->get_by_node(kPeer); }
};

TEST(RoutedRegistration, NewPeerIsInstalledWithEveryRecord) {
  Fixture f;
  auto a = f.attempt(1);
  const uint64_t notices = f.node.sessions->org_notifier->notices();
  auto guard = register_routed_session(f.node, a->req);
  ASSERT_TRUE(guard);
  EXPECT_TRUE(guard->armed());
  auto e = f.entry();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->session->session_id(), a->keys.session_id);
  EXPECT_EQ(guard->session_id(), a->keys.session_id);
  EXPECT_EQ(e->path, PeerPath::forwarded(std::nullopt, kFrom, false));
  ASSERT_TRUE(e->initiator_ephemeral);
  EXPECT_EQ((*e->initiator_ephemeral)[0], 1);
  EXPECT_EQ(e->session->handshake_hash(), a->keys.handshake_hash);
  EXPECT_EQ(f.node.sessions->session_index->get(a->keys.session_id), kPeer);
  EXPECT_EQ(f.node.sessions->peer_addrs->get(kPeer), kFrom);
  EXPECT_EQ(f.node.sessions->addr_owners->get(kFrom), kPeer);
  ASSERT_EQ(f.egress->direct_routes.size(), 1u);
  EXPECT_EQ(f.egress->direct_routes[0].second, kFrom);
  EXPECT_EQ(f.node.sessions->org_notifier->notices(), notices + 1);
  guard->disarm();
}

TEST(RoutedRegistration, MessageOneThroughAnotherNodeIsInstalledViaIt) {
  Fixture f;
  f.node.sessions->addr_owners->insert(kFrom, kVia);
  auto a = f.attempt(1, 0, 2);
  auto guard = register_routed_session(f.node, a->req);
  ASSERT_TRUE(guard);
  EXPECT_EQ(f.entry()->path, PeerPath::forwarded(kVia, kFrom, true));
  // The neighbour's address keeps its owner.
  EXPECT_EQ(f.node.sessions->addr_owners->get(kFrom), kVia);
  guard.reset();  // unregisters
  EXPECT_FALSE(f.entry());
  EXPECT_EQ(f.node.sessions->addr_owners->get(kFrom), kVia);
}

TEST(RoutedRegistration, ReplayGuardRefusesTheSameMessageOne) {
  Fixture f;
  auto first = f.attempt(1);
  auto g1 = register_routed_session(f.node, first->req);
  ASSERT_TRUE(g1);
  g1->disarm();
  LogCapture logs;
  auto again = f.attempt(1);  // same static, same ephemeral
  EXPECT_FALSE(register_routed_session(f.node, again->req));
  EXPECT_EQ(logs.count("routed handshake: dropping msg1 — live session already established for "
                       "this peer with matching remote_static_pub AND identical initiator "
                       "ephemeral (replay guard)"),
            1u);
  EXPECT_EQ(f.entry()->session->session_id(), first->keys.session_id);
  // A new ephemeral from the same peer replaces the session (nothing busy).
  auto fresh = f.attempt(2);
  auto g2 = register_routed_session(f.node, fresh->req);
  ASSERT_TRUE(g2);
  g2->disarm();
  EXPECT_EQ(f.entry()->session->session_id(), fresh->keys.session_id);
  EXPECT_FALSE(f.node.sessions->session_index->get(first->keys.session_id));
  // The first message 1 replayed after the peer moved on does not bring its
  // keys back over the live session.
  auto old = f.attempt(1);
  EXPECT_FALSE(register_routed_session(f.node, old->req));
  EXPECT_EQ(f.entry()->session->session_id(), fresh->keys.session_id);
}

TEST(RoutedRegistration, RotationGateWaitsForSessionTimeoutOfSilence) {
  Fixture f;
  auto first = f.attempt(1, 0xAA);
  auto g = register_routed_session(f.node, first->req);
  ASSERT_TRUE(g);
  g->disarm();
  auto session = f.entry()->session;
  const uint64_t t = wall_ns(f.clock);
  struct Case {
    uint64_t silent_ns;
    bool installs;
  };
  for (Case c : {Case{29'000'000'000, false}, Case{30'000'000'000, false},
                 Case{30'000'000'001, true}}) {
    session->last_activity_ns.store(t - c.silent_ns);
    auto other = f.attempt(3, 0xBB);  // another remote static
    LogCapture logs;
    auto r = register_routed_session(f.node, other->req);
    EXPECT_EQ(r.has_value(), c.installs) << c.silent_ns;
    if (r) {
      r->disarm();
      // The displaced incarnation is retired like an initiator's.
      EXPECT_TRUE(protected_call_registry(f.node.sessions->node_instance)
                      ->is_retired({kPeer, session->session_id(), session->handshake_hash()}));
    } else {
      EXPECT_EQ(logs.records().at(0).field("peer_node_id"), "0x7001");
      EXPECT_EQ(logs.records().at(0).level, LogLevel::warn);
    }
  }
}

TEST(RoutedRegistration, LateUnregistrationLeavesANewerRegistrationAlone) {
  Fixture f;
  auto first = f.attempt(1);
  auto g1 = register_routed_session(f.node, first->req);
  ASSERT_TRUE(g1);
  auto second = f.attempt(2);
  auto g2 = register_routed_session(f.node, second->req);
  ASSERT_TRUE(g2);
  g1.reset();  // the first send failed after the peer re-registered
  auto e = f.entry();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->session->session_id(), second->keys.session_id);
  EXPECT_EQ(f.node.sessions->session_index->get(second->keys.session_id), kPeer);
  EXPECT_EQ(f.node.sessions->peer_addrs->get(kPeer), kFrom);
  EXPECT_TRUE(f.egress->withdrawn.empty());

  const uint64_t token = g2->route_token();
  g2.reset();
  EXPECT_FALSE(f.entry());
  EXPECT_FALSE(f.node.sessions->session_index->get(second->keys.session_id));
  EXPECT_FALSE(f.node.sessions->peer_addrs->get(kPeer));
  EXPECT_FALSE(f.node.sessions->addr_owners->get(kFrom));
  ASSERT_EQ(f.egress->withdrawn.size(), 1u);
  EXPECT_EQ(f.egress->withdrawn[0], std::make_pair(kPeer, token));
}

}  // namespace
}  // namespace zev

namespace zev {
namespace {

TEST(RoutedRegistration, BusyGateDefersRotationWhileDataIsLive) {
  Fixture f;
  f.node.settings.stream_idle_timeout = NodeDuration::from_secs(300);
  auto first = f.attempt(1);
  auto g = register_routed_session(f.node, first->req);
  ASSERT_TRUE(g);
  g->disarm();
  auto session = f.entry()->session;
  session->streams().peer_stream(0x2000000000000007ULL, true);  // a data stream
  const uint64_t t = wall_ns(f.clock);
  session->last_rx_ns.store(t - 10'000'000'000);

  LogCapture logs;
  auto again = f.attempt(2);
  EXPECT_FALSE(register_routed_session(f.node, again->req));
  EXPECT_EQ(logs.records().at(0).level, LogLevel::debug);
  EXPECT_TRUE(logs.records().at(0).message.starts_with("routed handshake: deferring key rotation"));

  // Once the session has been quiet for the idle timeout it is replaced.
  session->last_rx_ns.store(t - 300'000'000'001);
  auto later = f.attempt(3);
  auto g2 = register_routed_session(f.node, later->req);
  ASSERT_TRUE(g2);
  g2->disarm();
  EXPECT_EQ(f.entry()->session->session_id(), later->keys.session_id);
}

}  // namespace
}  // namespace zev
