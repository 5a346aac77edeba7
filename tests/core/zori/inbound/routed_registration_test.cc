#include "core/zori/inbound/routed_registration.h"

#include <gtest/gtest.h>

#include "core/zori/egress/failure_detector.h"
#include "core/zori/install.h"
#include "core/zori/protected_calls.h"
#include "core/zori/zori_test_support.h"
#include "inbound_test_support.h"
#include "platform/log.h"

namespace zev {
namespace routed_registration_test {
namespace {

using namespace inbound_test;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr NodeId kPeer = 0x7001, kVia = 0x7777;
const PeerAddr kFrom = udp_addr(6001);

// The sessions' stamps: monotonic nanoseconds of the injected clock.
uint64_t mono_ns(const ManualClock& c) {
  return static_cast<uint64_t>(c.now().time_since_epoch().count());
}

struct Fixture {
  ManualClock clock;
  std::shared_ptr<RecordingEgress> egress = std::make_shared<RecordingEgress>();
  DispatchContext node = make_context(egress);
  Fixture() {
    node.clock = &clock;
    node.sessions->clock = &clock;
    node.settings.session_timeout = WideDuration::from_secs(30);
  }
  // Long enough that the peer's session counts as silent.
  void pass_session_timeout() { clock.advance(seconds(31)); }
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

// A neighbour that registers again straight from another address (its
// relay's) takes along the sessions routed through it at the old one.
TEST(RoutedRegistration, ANeighbourBackOnAnotherPathTakesAlongWhatWentThroughIt) {
  Fixture f;
  constexpr NodeId kBeyond = 0x9001;
  const PeerAddr relayed = PeerAddr::relayed(SocketAddr::v4_loopback(6100), 3);
  auto first = f.attempt(1);
  auto g1 = register_routed_session(f.node, first->req);
  ASSERT_TRUE(g1);
  ASSERT_TRUE(install_session(*f.node.sessions, kBeyond, PeerPath::forwarded(kPeer, kFrom, true),
                              zori_test::keys_with_id(0x9900), std::nullopt, std::nullopt)
                  .installed);
  f.pass_session_timeout();
  auto again = f.attempt(2, 0, 0, relayed);
  auto g2 = register_routed_session(f.node, again->req);
  ASSERT_TRUE(g2);
  EXPECT_EQ(f.entry()->path, PeerPath::forwarded(std::nullopt, relayed, false));
  EXPECT_EQ(f.node.sessions->get_by_node(kBeyond)->path, PeerPath::forwarded(kPeer, relayed, true));
  EXPECT_EQ(f.node.sessions->peer_addrs->get(kBeyond), relayed);
  EXPECT_EQ(f.node.sessions->routes->next_hop(kBeyond), relayed);
  g1->disarm();
  g2->disarm();
}

// A registration routed through a neighbour that then moved leaves no
// address behind when it is undone.
TEST(RoutedRegistration, AnUndoneRegistrationThatMovedWithItsNeighbourLeavesNoAddress) {
  Fixture f;
  constexpr NodeId kNeighbour = 0x7777;
  const PeerAddr relayed = PeerAddr::relayed(SocketAddr::v4_loopback(6100), 3);
  ASSERT_TRUE(install_session(*f.node.sessions, kNeighbour, PeerPath::forwarded(std::nullopt, kFrom, false),
                              zori_test::keys_with_id(0x7700), std::nullopt, std::nullopt)
                  .installed);
  auto routed = f.attempt(1, 0, 2);
  auto guard = register_routed_session(f.node, routed->req);
  ASSERT_TRUE(guard);
  ASSERT_EQ(f.entry()->path, PeerPath::forwarded(kNeighbour, kFrom, true));
  ASSERT_TRUE(install_session(*f.node.sessions, kNeighbour, PeerPath::forwarded(std::nullopt, relayed, false),
                              zori_test::keys_with_id(0x7701), std::nullopt, std::nullopt)
                  .installed);
  ASSERT_EQ(f.node.sessions->peer_addrs->get(kPeer), relayed);
  guard.reset();
  EXPECT_FALSE(f.entry());
  EXPECT_FALSE(f.node.sessions->peer_addrs->get(kPeer));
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
  // A new ephemeral from the same peer, once the session went silent,
  // replaces it (nothing busy).
  f.pass_session_timeout();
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
  const uint64_t t = mono_ns(f.clock);
  // Nothing received for longer than session_timeout; only what was sent
  // lately keeps the rotation gate shut.
  session->last_rx_ns.store(t - 31'000'000'000);
  struct Case {
    uint64_t silent_ns;
    bool installs;
  };
  LogCapture logs;
  for (Case c : {Case{29'000'000'000, false}, Case{30'000'000'000, false},
                 Case{30'000'000'001, true}}) {
    session->last_activity_ns.store(t - c.silent_ns);
    auto other = f.attempt(3, 0xBB);  // another remote static
    auto r = register_routed_session(f.node, other->req);
    EXPECT_EQ(r.has_value(), c.installs) << c.silent_ns;
    if (r) {
      r->disarm();
      // The displaced incarnation is retired like an initiator's.
      EXPECT_TRUE(protected_call_registry(f.node.sessions->node_instance)
                      ->is_retired({kPeer, session->session_id(), session->handshake_hash()}));
    }
  }
  // Both refusals came within one interval of the session: one line.
  ASSERT_EQ(logs.records().size(), 1u);
  EXPECT_EQ(logs.records()[0].field("peer_node_id"), "0x7001");
  EXPECT_EQ(logs.records()[0].level, LogLevel::Warn);
}

TEST(RoutedRegistration, LateUnregistrationLeavesANewerRegistrationAlone) {
  Fixture f;
  auto first = f.attempt(1);
  auto g1 = register_routed_session(f.node, first->req);
  ASSERT_TRUE(g1);
  f.pass_session_timeout();
  auto second = f.attempt(2);
  auto g2 = register_routed_session(f.node, second->req);
  ASSERT_TRUE(g2);
  ASSERT_FALSE(g2->held());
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
}  // namespace routed_registration_test
}  // namespace zev

namespace zev {
namespace routed_registration_test {
namespace {

TEST(RoutedRegistration, BusyGateDefersRotationWhileDataIsLive) {
  Fixture f;
  f.node.settings.stream_idle_timeout = WideDuration::from_secs(300);
  auto first = f.attempt(1);
  auto g = register_routed_session(f.node, first->req);
  ASSERT_TRUE(g);
  g->disarm();
  auto session = f.entry()->session;
  session->streams().peer_stream(0x2000000000000007ULL, true);  // a data stream
  // A call waits on the session for its answer.
  const SessionId busy_session = session->session_id();
  f.node.session_work->add([busy_session](NodeId peer, SessionId s) { return peer == kPeer && s == busy_session; });
  const uint64_t t = mono_ns(f.clock);
  // Silent past session_timeout, but not yet for the idle timeout.
  session->last_rx_ns.store(t - 40'000'000'000);

  LogCapture logs;
  auto again = f.attempt(2);
  EXPECT_FALSE(register_routed_session(f.node, again->req));
  EXPECT_EQ(logs.records().at(0).level, LogLevel::Info);
  EXPECT_TRUE(logs.records().at(0).message.starts_with("routed handshake: deferring key rotation"));

  // Once the session has been quiet for the idle timeout it is replaced.
  session->last_rx_ns.store(t - 300'000'000'001);
  auto later = f.attempt(3);
  auto g2 = register_routed_session(f.node, later->req);
  ASSERT_TRUE(g2);
  g2->disarm();
  EXPECT_EQ(f.entry()->session->session_id(), later->keys.session_id);

  // A session whose data stream is open with nothing waiting on it is no
  // longer busy: it is replaced as soon as it is quiet past session_timeout.
  auto idle = f.entry()->session;
  idle->streams().peer_stream(0x2000000000000007ULL, true);
  idle->last_rx_ns.store(mono_ns(f.clock) - 40'000'000'000);
  auto next = f.attempt(4);
  auto g3 = register_routed_session(f.node, next->req);
  ASSERT_TRUE(g3);
  g3->disarm();
  EXPECT_EQ(f.entry()->session->session_id(), next->keys.session_id);
}

// A peer that crashed with a call waiting comes back under the same
// identity: only a session whose peer still answers keeps it out, and the
// deferral is reported once per interval, however often the peer retries.
TEST(RoutedRegistration, ABusySessionDefersOnlyWhileItsPeerAnswers) {
  struct Case {
    const char* name;
    uint64_t quiet_s;  // since the old session last received
    std::optional<PeerLiveness> detector;
    bool new_key;  // the entry records a static key the newcomer does not send
    bool installs;
  };
  const Case cases[] = {
      {"alive, quiet past session_timeout", 40, PeerLiveness::Alive, false, false},
      {"no detector record, quiet under the suspicion window", 59, std::nullopt, false, false},
      {"detector suspects", 40, PeerLiveness::Suspect, false, true},
      {"detector gave up", 40, PeerLiveness::Dead, false, true},
      {"no detector record, quiet past the suspicion window", 61, std::nullopt, false, true},
      {"new key, alive and active", 40, PeerLiveness::Alive, true, false},
      {"new key, detector gave up", 40, PeerLiveness::Dead, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.node.settings.stream_idle_timeout = WideDuration::from_secs(300);
    f.node.settings.suspicion_window = WideDuration::from_secs(60);
    auto first = f.attempt(1, c.new_key ? 0xAA : 0);
    auto g = register_routed_session(f.node, first->req);
    ASSERT_TRUE(g);
    g->disarm();
    auto session = f.entry()->session;
    session->streams().peer_stream(0x2000000000000007ULL, true);  // the subscription
    // A call waits on it: what makes it busy.
    const SessionId busy_session = session->session_id();
    f.node.session_work->add([busy_session](NodeId peer, SessionId s) { return peer == kPeer && s == busy_session; });
    const uint64_t t = mono_ns(f.clock);
    session->last_rx_ns.store(t - c.quiet_s * 1'000'000'000);
    // The node still publishes to it.
    session->last_activity_ns.store(t - 1'000'000'000);
    f.egress->liveness = c.detector;

    LogCapture logs;
    auto again = f.attempt(2);
    auto r = register_routed_session(f.node, again->req);
    EXPECT_EQ(r.has_value(), c.installs);
    if (r) {
      r->disarm();
      EXPECT_EQ(f.entry()->session->session_id(), again->keys.session_id);
      continue;
    }
    EXPECT_EQ(f.entry()->session->session_id(), first->keys.session_id);
    ASSERT_EQ(logs.records().size(), 1u);
    EXPECT_EQ(logs.records()[0].level, c.new_key ? LogLevel::Warn : LogLevel::Info);
    EXPECT_EQ(logs.records()[0].field("peer_node_id"), "0x7001");
    // Retries within the interval log nothing more; the next interval's do.
    for (uint8_t e = 3; e < 8; ++e) {
      auto retry = f.attempt(e);
      EXPECT_FALSE(register_routed_session(f.node, retry->req));
    }
    EXPECT_EQ(logs.records().size(), 1u);
    f.clock.advance(seconds(30));
    session->last_rx_ns.store(mono_ns(f.clock) - c.quiet_s * 1'000'000'000);
    session->last_activity_ns.store(mono_ns(f.clock) - 1'000'000'000);
    auto later = f.attempt(9);
    EXPECT_FALSE(register_routed_session(f.node, later->req));
    EXPECT_EQ(logs.records().size(), 2u);
  }
}

}  // namespace
}  // namespace routed_registration_test
}  // namespace zev

namespace zev {
namespace routed_registration_test {
namespace {

// Any holder of the mesh key can send a message 1 naming a peer's NodeId.
// While that peer was heard from within session_timeout, or is pinned, the
// newcomer must not take its session, address or route.
TEST(RoutedRegistration, SecondMessageOneNeverDisplacesAPeerHeardFromRecently) {
  for (bool pinned : {false, true}) {
    SCOPED_TRACE(pinned ? "pinned" : "not pinned");
    Fixture f;
    auto first = f.attempt(1);
    auto g = register_routed_session(f.node, first->req);
    ASSERT_TRUE(g);
    g->disarm();
    if (pinned) f.node.sessions->identity_pins->pinned_entities.insert(kPeer, EntityId{});
    f.clock.advance(seconds(5));
    const size_t routes = f.egress->direct_routes.size();

    auto intruder = f.attempt(2, 0, 0, udp_addr(6099));
    auto r = register_routed_session(f.node, intruder->req);
    if (r) r->disarm();
    auto e = f.entry();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->session->session_id(), first->keys.session_id);
    EXPECT_EQ(e->path.addr(), kFrom);
    EXPECT_EQ(f.node.sessions->peer_addrs->get(kPeer), kFrom);
    EXPECT_EQ(f.node.sessions->session_index->get(first->keys.session_id), kPeer);
    EXPECT_FALSE(f.node.sessions->session_index->get(intruder->keys.session_id));
    EXPECT_EQ(f.egress->direct_routes.size(), routes);
    // It got its message 2, but waits aside: found only by its own id.
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->held());
    auto held = f.node.sessions->find_held(intruder->keys.session_id, mono_ns(f.clock));
    ASSERT_TRUE(held);
    EXPECT_EQ(held->first, kPeer);
    EXPECT_FALSE(f.node.sessions->find_session(intruder->keys.session_id));
  }
}

}  // namespace
}  // namespace routed_registration_test
}  // namespace zev

namespace zev {
namespace routed_registration_test {
namespace {

struct HeldFixture : Fixture {
  std::unique_ptr<Attempt> first = attempt(1);
  HeldFixture() {
    auto g = register_routed_session(node, first->req);
    EXPECT_TRUE(g && !g->held());
    if (g) g->disarm();
    clock.advance(seconds(1));
  }
  std::optional<RoutedSessionGuard> hold(std::unique_ptr<Attempt>& a) {
    auto g = register_routed_session(node, a->req);
    if (g) g->disarm();
    return g;
  }
};

// A held-aside session has identity_proof_timeout x identity_proof_attempts
// (6 s by default) to prove itself; then it is gone, by lookup at once and
// from the table at the next sweep, and the peer may try again.
TEST(RoutedRegistration, HeldSessionThatNeverProvesIsDroppedOnTheClock) {
  HeldFixture f;
  SessionLayer& layer = *f.node.sessions;
  auto a = f.attempt(2, 0, 0, udp_addr(6099));
  auto g = f.hold(a);
  ASSERT_TRUE(g && g->held());
  auto session = layer.find_held(a->keys.session_id, mono_ns(f.clock));
  ASSERT_TRUE(session);

  f.clock.advance(seconds(6) - nanoseconds(1));
  EXPECT_TRUE(layer.find_held(a->keys.session_id, mono_ns(f.clock)));
  EXPECT_EQ(layer.sweep_held(mono_ns(f.clock)), 0u);
  f.clock.advance(nanoseconds(1));
  EXPECT_FALSE(layer.find_held(a->keys.session_id, mono_ns(f.clock)));
  EXPECT_EQ(layer.sweep_held(mono_ns(f.clock)), 1u);
  EXPECT_TRUE(layer.held->empty());
  EXPECT_TRUE(layer.held_index->empty());
  EXPECT_TRUE(session->second->retired.load());
  // It never touched the peer.
  EXPECT_EQ(f.entry()->session->session_id(), f.first->keys.session_id);
  EXPECT_EQ(layer.peer_addrs->get(kPeer), kFrom);

  auto again = f.attempt(3, 0, 0, udp_addr(6099));
  auto g2 = f.hold(again);
  ASSERT_TRUE(g2 && g2->held());
}

TEST(RoutedRegistration, SecondHeldAsideAttemptForTheSamePeerIsRefused) {
  HeldFixture f;
  SessionLayer& layer = *f.node.sessions;
  auto a = f.attempt(2, 0, 0, udp_addr(6099));
  ASSERT_TRUE(f.hold(a));
  LogCapture logs;
  auto b = f.attempt(3, 0, 0, udp_addr(6098));
  EXPECT_FALSE(f.hold(b));
  EXPECT_EQ(logs.count("routed handshake: refusing msg1 — another new session for this peer is "
                       "already waiting to prove the peer's identity"),
            1u);
  EXPECT_TRUE(layer.find_held(a->keys.session_id, mono_ns(f.clock)));
  EXPECT_FALSE(layer.find_held(b->keys.session_id, mono_ns(f.clock)));
  EXPECT_EQ(layer.held->size(), 1u);
  // Once the first one's time ran out, the next may wait in its place.
  f.clock.advance(seconds(6));
  auto c = f.attempt(4, 0, 0, udp_addr(6097));
  auto g = f.hold(c);
  ASSERT_TRUE(g && g->held());
  EXPECT_FALSE(layer.find_held(a->keys.session_id, mono_ns(f.clock)));
  EXPECT_TRUE(layer.find_held(c->keys.session_id, mono_ns(f.clock)));
}

// A proven held-aside session replaces the old one by the install steps; a
// failed message 2 send drops a held one without touching the peer.
TEST(RoutedRegistration, ProvenHeldSessionReplacesTheOldOne) {
  HeldFixture f;
  SessionLayer& layer = *f.node.sessions;
  const PeerAddr moved = udp_addr(6099);
  auto a = f.attempt(2, 0, 0, moved);
  ASSERT_TRUE(f.hold(a));
  auto old = f.entry()->session;
  const uint64_t notices = layer.org_notifier->notices();
  {
    std::lock_guard install(layer.install_lock);
    EXPECT_FALSE(promote_held_session_locked(layer, kPeer, 0xBAD, mono_ns(f.clock)));
    EXPECT_TRUE(promote_held_session_locked(layer, kPeer, a->keys.session_id, mono_ns(f.clock)));
  }
  auto e = f.entry();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->session->session_id(), a->keys.session_id);
  EXPECT_EQ(e->path, PeerPath::forwarded(std::nullopt, moved, false));
  EXPECT_EQ(layer.peer_addrs->get(kPeer), moved);
  EXPECT_EQ(layer.addr_owners->get(moved), kPeer);
  EXPECT_FALSE(layer.addr_owners->get(kFrom));
  EXPECT_EQ(layer.session_index->get(a->keys.session_id), kPeer);
  EXPECT_FALSE(layer.session_index->get(old->session_id()));
  EXPECT_TRUE(protected_call_registry(layer.node_instance)
                  ->is_retired({kPeer, old->session_id(), old->handshake_hash()}));
  EXPECT_TRUE(layer.held->empty());
  EXPECT_TRUE(layer.held_index->empty());
  EXPECT_EQ(layer.org_notifier->notices(), notices);  // the verifier notifies after the lock

  // A held session whose message 2 could not be sent goes; the peer stays.
  f.clock.advance(seconds(1));
  auto b = f.attempt(3, 0, 0, udp_addr(6098));
  auto g = register_routed_session(f.node, b->req);
  ASSERT_TRUE(g && g->held());
  g.reset();
  EXPECT_TRUE(layer.held->empty());
  EXPECT_EQ(f.entry()->session->session_id(), a->keys.session_id);
  EXPECT_EQ(layer.peer_addrs->get(kPeer), moved);
}

// A peer nothing authenticated came from for session_timeout is displaced
// at registration, as before; a pinned one never is.
TEST(RoutedRegistration, SilentPeerIsDisplacedUnlessPinned) {
  for (bool pinned : {false, true}) {
    SCOPED_TRACE(pinned ? "pinned" : "not pinned");
    HeldFixture f;
    if (pinned) f.node.sessions->identity_pins->pinned_entities.insert(kPeer, EntityId{});
    auto session = f.entry()->session;
    // Sending alone does not keep a peer live.
    f.clock.advance(seconds(30));
    session->last_activity_ns.store(mono_ns(f.clock));
    auto a = f.attempt(2, 0, 0, udp_addr(6099));
    auto g = f.hold(a);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->held(), pinned);
    EXPECT_EQ(f.entry()->session->session_id(),
              pinned ? f.first->keys.session_id : a->keys.session_id);
  }
}

}  // namespace
}  // namespace routed_registration_test
}  // namespace zev

namespace zev {
namespace routed_registration_test {
namespace {

// The gates measure silence on the monotonic clock: stepping the wall clock
// an hour ahead opens neither the rotation gate nor the displacement of a
// peer just heard from.
TEST(RoutedRegistration, WallClockStepOpensNoGate) {
  Fixture f;
  auto first = f.attempt(1, 0xAA);
  auto g = register_routed_session(f.node, first->req);
  ASSERT_TRUE(g);
  g->disarm();
  auto session = f.entry()->session;
  session->last_rx_ns.store(f.node.stamp_now_ns());
  session->last_activity_ns.store(f.node.stamp_now_ns());
  f.clock.set_wall(f.clock.wall_now() + std::chrono::hours(1));
  for (uint8_t remote_static : {0xAA, 0xBB}) {
    SCOPED_TRACE(remote_static);
    auto other = f.attempt(static_cast<uint8_t>(remote_static + 1), remote_static);
    auto r = register_routed_session(f.node, other->req);
    if (r) r->disarm();
    EXPECT_EQ(f.entry()->session->session_id(), first->keys.session_id);
    f.node.sessions->held->clear();
    f.node.sessions->held_index->clear();
  }
}

}  // namespace
}  // namespace routed_registration_test
}  // namespace zev

namespace zev {
namespace routed_registration_test {
namespace {

// A flood of message 1s, each naming a fresh NodeId, installs no more than
// the caps allow: the session cap over all, and per source address for the
// ones that came straight from it. A routed message 1 arrives from its
// forwarding neighbour's address and is not counted against it.
TEST(RoutedRegistration, FreshIdFloodsStayWithinTheCaps) {
  struct Case {
    const char* name;
    uint64_t max_sessions;
    uint64_t per_addr;
    bool one_addr;
    uint8_t hops;
    size_t installed;
    uint64_t session_refusals;
    uint64_t addr_refusals;
  };
  const Case cases[] = {
      {"many addresses, session cap", 16, 4, false, 0, 16, 84, 0},
      {"one address, straight", 4096, 4, true, 0, 4, 0, 96},
      {"one neighbour, routed", 4096, 4, true, 2, 100, 0, 0},
      {"one neighbour, routed, session cap", 16, 4, true, 2, 16, 84, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.node.settings.max_sessions = c.max_sessions;
    f.node.settings.max_sessions_per_addr = c.per_addr;
    SessionLayer& layer = *f.node.sessions;
    LogCapture logs;
    for (uint32_t i = 0; i < 100; ++i) {
      const PeerAddr from = c.one_addr ? kFrom : udp_addr(static_cast<uint16_t>(7000 + i));
      auto a = f.attempt(1, 0, c.hops, from);
      a->req.peer = 0x100000 + i;
      a->req.initiator_ephemeral[0] = static_cast<uint8_t>(i);
      a->req.initiator_ephemeral[1] = static_cast<uint8_t>(i >> 8);
      a->keys = zori_test::handshake_keys(a->req.peer, kOwnId).responder;
      a->req.keys = &a->keys;
      auto g = register_routed_session(f.node, a->req);
      if (g) g->disarm();
    }
    EXPECT_EQ(layer.peers->size(), c.installed);
    EXPECT_EQ(layer.session_index->size(), c.installed);
    EXPECT_EQ(layer.refused.session_cap.load(), c.session_refusals);
    EXPECT_EQ(layer.refused.addr_cap.load(), c.addr_refusals);
    const uint64_t refusals = c.session_refusals + c.addr_refusals;
    // One log line per power of two of the refusals, not one per message.
    size_t lines = 0;
    for (uint64_t n = 1; n <= refusals; n *= 2) ++lines;
    EXPECT_EQ(logs.count("routed handshake: refusing msg1 — session cap reached") +
                  logs.count("routed handshake: refusing msg1 — sessions from this address at "
                             "their cap"),
              lines);
    EXPECT_EQ(layer.sessions_from(kFrom), c.one_addr && c.hops == 0 ? c.installed : 0u);
  }
}

// The per-address count follows the entries: a peer re-registering from its
// own address replaces its own, and one that leaves frees its place.
TEST(RoutedRegistration, AddressCountFollowsTheEntries) {
  Fixture f;
  f.node.settings.max_sessions_per_addr = 1;
  SessionLayer& layer = *f.node.sessions;
  auto first = f.attempt(1);
  auto g1 = register_routed_session(f.node, first->req);
  ASSERT_TRUE(g1);
  g1->disarm();
  EXPECT_EQ(layer.sessions_from(kFrom), 1u);
  f.pass_session_timeout();
  auto again = f.attempt(2);  // the same peer, the same address
  auto g2 = register_routed_session(f.node, again->req);
  ASSERT_TRUE(g2);
  EXPECT_EQ(layer.sessions_from(kFrom), 1u);
  g2.reset();  // message 2 failed: the entry goes, and its count
  EXPECT_EQ(layer.sessions_from(kFrom), 0u);
  EXPECT_TRUE(layer.addr_sessions->empty());
}

}  // namespace
}  // namespace routed_registration_test
}  // namespace zev
