/*
 * Exercises install_session, which puts a peer's new session into the layer's tables, and the
 * pieces that move with it: routes, address ownership, the session index, org routing and
 * protected calls. Most tests build a fresh layer, install sessions for small peer numbers and
 * then read the tables back directly. The ProtectedCalls tests drive a registry by itself, while
 * the install tests reach theirs through the layer's instance number. The last test goes through
 * NodeIdentityHost, where a pin and its routing update share the install lock and the notice
 * follows afterwards.
 */
#include "core/zori/install.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/zori/egress/liveness.h"
#include "core/zori/identity_host.h"
#include "core/zori/protected_calls.h"
#include "platform/log.h"
#include "zori_test_support.h"

namespace zev {
namespace {

using zori_test::keys_with_id;
using zori_test::make_layer;

// Protected call registries are looked up by instance number, so two layers sharing a number would
// share retired sessions and active calls. Counting up from 1,000,000 keeps the numbers distinct
// and clear of the fixed 4242 used by the identity host test.
std::atomic<uint64_t> g_instance{1'000'000};
uint64_t fresh_instance() { return g_instance.fetch_add(1); }

const PeerAddr kAddrA = PeerAddr::udp(SocketAddr::v4_loopback(7001));
const PeerAddr kAddrB = PeerAddr::udp(SocketAddr::v4_loopback(7002));

// The shape an install treats as coming straight from the peer: no next hop and no routing header.
// Passing true as the last argument instead makes it a routed answer, which claims no address.
PeerPath direct_answer(const PeerAddr& a) { return PeerPath::forwarded(std::nullopt, a, false); }

// With no expected session the install is unconditional. The test then walks through each table
// that has to agree on peer 5, session 0xAA and kAddrA.
TEST(InstallSession, FirstInstallFillsEveryTable) {
  auto layer = make_layer(SystemClock::instance(), 1, fresh_instance());
  // Set before the install so that the new session's streams carry it; 3 seconds reads back as
  // 3,000,000,000 ns below.
  layer->shut_window_reopen_after = std::chrono::seconds(3);
  auto keys = keys_with_id(0xAA);
  auto out = install_session(*layer, 5, direct_answer(kAddrA), keys, keys.handshake_hash,
                             std::nullopt);
  EXPECT_TRUE(out.installed);
  EXPECT_EQ(out.session_id, 0xAAu);
  // Two route writes: the route through the address, then the peer's own.
  EXPECT_EQ(out.route_generation, 2u);

  auto entry = layer->get_by_node(5);
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->node_id, 5u);
  EXPECT_EQ(entry->path, direct_answer(kAddrA));
  EXPECT_EQ(entry->remote_static_pub, keys.remote_static);
  EXPECT_FALSE(entry->initiator_ephemeral.has_value());
  EXPECT_EQ(entry->session->session_id(), 0xAAu);
  EXPECT_EQ(entry->session->handshake_hash(), keys.handshake_hash);
  EXPECT_EQ(entry->session->addr(), kAddrA);
  EXPECT_EQ(entry->session->streams().shut_window_reopen_ns(), 3'000'000'000u);
  EXPECT_EQ(layer->session_index->get(0xAA), NodeId{5});
  EXPECT_EQ(layer->peer_addrs->get(5), kAddrA);
  EXPECT_EQ(layer->addr_owners->get(kAddrA), NodeId{5});
  // The entry has two slots: the first holds the route by address, the second the peer itself as a
  // neighbour. A direct answer fills both, which accounts for the two route writes above.
  auto route = layer->routes->entry(5);
  ASSERT_TRUE(route.has_value());
  EXPECT_EQ(route->first.kind, SlotKind::ByAddr);
  EXPECT_EQ(route->first.next_hop, kAddrA);
  // The peer answered from its own address: it is a neighbour, known by id.
  EXPECT_EQ(route->second.kind, SlotKind::ByNode);
  EXPECT_EQ(route->second.next_hop_node, 5u);
  EXPECT_EQ(route->second.next_hop, kAddrA);
  // This lookup answers because the neighbour slot is filled. For a routed peer, whose second slot
  // is empty, the same call gives nothing.
  EXPECT_EQ(layer->routes->get(5), kAddrA);
  EXPECT_EQ(layer->find_session(0xAA)->first, 5u);
  // One install makes one notice and one generation step; the refused install in the next test
  // makes neither.
  EXPECT_EQ(layer->org_notifier->notices(), 1u);
  EXPECT_EQ(layer->org_routing.generation(), 1u);
}

// The last argument turns the install into a compare and replace: it goes ahead only if the peer
// currently holds that session. A missing peer holds none, so even an expectation equal to the
// offered id is refused.
TEST(InstallSession, ExpectedSessionOnAMissingPeerChangesNothing) {
  auto layer = make_layer(SystemClock::instance(), 1, fresh_instance());
  auto out = install_session(*layer, 5, direct_answer(kAddrA), keys_with_id(0xAA), std::nullopt,
                             SessionId{0xAA});
  EXPECT_FALSE(out.installed);
  // The refusal still reports a session id. Offered and expected ids are both 0xAA here, so this
  // check does not tell which of the two is returned.
  EXPECT_EQ(out.session_id, 0xAAu);
  EXPECT_TRUE(layer->peers->empty());
  EXPECT_TRUE(layer->session_index->empty());
  EXPECT_TRUE(layer->peer_addrs->empty());
  EXPECT_TRUE(layer->addr_owners->empty());
  // A refused install must leave no trace, not even a route or a generation step, or readers would
  // act on a peer that has no session.
  EXPECT_EQ(layer->routes->entry_count(), 0u);
  EXPECT_EQ(layer->org_notifier->notices(), 0u);
  EXPECT_EQ(layer->org_routing.generation(), 0u);
}

// Replacing a session has to end what was bound to the old one and nothing else, so each check on
// something that goes is paired with a neighbour that must stay.
TEST(InstallSession, DisplacementRetiresTheOldIncarnation) {
  const uint64_t instance = fresh_instance();
  auto layer = make_layer(SystemClock::instance(), 1, instance);
  auto first = keys_with_id(0x100);
  ASSERT_TRUE(install_session(*layer, 5, direct_answer(kAddrA), first, first.handshake_hash,
                              std::nullopt)
                  .installed);
  // This reference is kept across the replacement, so the displaced session can still be read at
  // the end of the test.
  std::shared_ptr<PeerSession> old = layer->session_of(5);
  auto registry = protected_call_registry(instance);
  // Starts at a reason this test does not expect, so a callback that never ran cannot pass for
  // SessionRetired.
  CallEndReason ended = CallEndReason::NodeTeardown;
  int ends = 0;
  uint64_t bound = registry->register_call(
      {5, 0x100, first.handshake_hash}, [&](CallEndReason r) {
        ended = r;
        ++ends;
      });
  // Same peer but another session id: retiring 0x100 must not end this call.
  uint64_t other = registry->register_call({5, 0x999, std::nullopt});
  // Cleanup entries are keyed by peer first. Replacing peer 5's session clears the entry under 5
  // and leaves the one under 6.
  layer->peer_cleanup->insert({5, 1}, {});
  layer->peer_cleanup->insert({6, 1}, {});

  // A stale expectation leaves the installed session alone.
  auto stale = install_session(*layer, 5, direct_answer(kAddrB), keys_with_id(0x200),
                               std::nullopt, SessionId{0x123});
  EXPECT_FALSE(stale.installed);
  EXPECT_EQ(layer->session_of(5), old);
  // The expected 0x123 does not match the installed 0x100, and the refusal retires nothing: the
  // bound call has not been told of any end.
  EXPECT_EQ(ends, 0);

  // This time the expectation names 0x100, the session really installed, so the replacement goes
  // ahead.
  auto second = keys_with_id(0x200);
  auto out = install_session(*layer, 5, direct_answer(kAddrB), second, second.handshake_hash,
                             SessionId{0x100});
  ASSERT_TRUE(out.installed);
  EXPECT_EQ(layer->session_of(5)->session_id(), 0x200u);
  EXPECT_FALSE(layer->session_index->contains(0x100));
  EXPECT_EQ(layer->session_index->get(0x200), NodeId{5});
  EXPECT_FALSE(layer->find_session(0x100).has_value());
  EXPECT_EQ(layer->peer_addrs->get(5), kAddrB);
  EXPECT_TRUE(registry->is_retired({5, 0x100, first.handshake_hash}));
  // The handshake hash is part of an incarnation's identity. The same peer and session id without
  // the hash count as a different one, which was never retired.
  EXPECT_FALSE(registry->is_retired({5, 0x100, std::nullopt}));
  EXPECT_EQ(ends, 1);
  EXPECT_EQ(ended, CallEndReason::SessionRetired);
  EXPECT_FALSE(registry->is_active(bound));
  EXPECT_TRUE(registry->is_active(other));
  EXPECT_FALSE(layer->peer_cleanup->contains({5, 1}));
  EXPECT_TRUE(layer->peer_cleanup->contains({6, 1}));
  EXPECT_GT(out.route_generation, 1u);
  // In-flight holders keep the displaced session alive.
  EXPECT_EQ(old->session_id(), 0x100u);
  // The registry is found by instance number and not through the layer, so the test removes it
  // explicitly.
  remove_protected_call_registry(instance);
}

TEST(InstallSession, SessionIndexKeepsAnotherPeersClaim) {
  auto layer = make_layer(SystemClock::instance(), 1, fresh_instance());
  ASSERT_TRUE(install_session(*layer, 5, direct_answer(kAddrA), keys_with_id(0x300), std::nullopt,
                              std::nullopt)
                  .installed);
  // The old id is claimed by another peer meanwhile: replacing peer 5's
  // session must not take that claim away.
  layer->session_index->insert(0x300, 9);
  ASSERT_TRUE(install_session(*layer, 5, direct_answer(kAddrA), keys_with_id(0x301), std::nullopt,
                              std::nullopt)
                  .installed);
  // Peer 5 went from 0x300 to 0x301. Dropping the old index entry has to depend on it still naming
  // peer 5; an unconditional erase would make peer 9's session unfindable by id.
  EXPECT_EQ(layer->session_index->get(0x300), NodeId{9});
}

// An address reached through a relay belongs to the relaying node. If a routed peer took ownership
// of it, the real neighbour's claim would be lost.
TEST(InstallSession, RoutedAnswersDoNotClaimTheAddress) {
  auto layer = make_layer(SystemClock::instance(), 1, fresh_instance());
  // Node 3 owns the address before peer 5 answers through it, so an overwrite would show up as
  // owner 5.
  layer->addr_owners->insert(kAddrA, 3);
  ASSERT_TRUE(install_session(*layer, 5, PeerPath::forwarded(NodeId{3}, kAddrA, true),
                              keys_with_id(1), std::nullopt, std::nullopt)
                  .installed);
  EXPECT_EQ(layer->addr_owners->get(kAddrA), NodeId{3});
  ASSERT_TRUE(install_session(*layer, 6, PeerPath::forwarded(std::nullopt, kAddrB, true),
                              keys_with_id(2), std::nullopt, std::nullopt)
                  .installed);
  // Even an address nobody owned stays unclaimed when the answer was routed.
  EXPECT_FALSE(layer->addr_owners->contains(kAddrB));
  // Routed answers route through the address alone: no neighbour is named.
  for (NodeId peer : {5, 6}) {
    auto route = layer->routes->entry(peer);
    ASSERT_TRUE(route.has_value());
    EXPECT_EQ(route->first.kind, SlotKind::ByAddr);
    EXPECT_TRUE(route->second.empty());
    EXPECT_FALSE(layer->routes->get(peer).has_value());
  }
}

// A neighbour that comes back on another path (its relay's, once its direct
// path stopped answering) takes along the sessions and routes that went
// through it; a path through yet another node, or an address it does not
// own, moves nothing.
TEST(InstallSession, ANeighboursNewPathTakesAlongWhatWentThroughIt) {
  const PeerAddr relayed = PeerAddr::relayed(SocketAddr::v4_loopback(7100), 7);
  const PeerAddr elsewhere = PeerAddr::udp(SocketAddr::v4_loopback(7003));
  // One return of neighbour 5: the path it comes back on, who holds its old address by then, and
  // whether what went through kAddrA should follow it.
  struct Case {
    const char* name;
    PeerPath new_path;
    std::optional<NodeId> owner_of_old;  // who owns kAddrA when the neighbour returns
    bool moves;
  };
  const Case cases[] = {
      {"straight from the relay", direct_answer(relayed), std::nullopt, true},
      {"straight from another address", direct_answer(elsewhere), std::nullopt, true},
      {"routed through another node", PeerPath::forwarded(std::nullopt, elsewhere, true), std::nullopt, false},
      {"the old address is another node's", direct_answer(relayed), NodeId{4}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto layer = make_layer(SystemClock::instance(), 1, fresh_instance());
    ASSERT_TRUE(install_session(*layer, 5, direct_answer(kAddrA), keys_with_id(0x500), std::nullopt,
                                std::nullopt)
                    .installed);
    // A session routed through the neighbour, and a node learned through it.
    ASSERT_TRUE(install_session(*layer, 8, PeerPath::forwarded(std::nullopt, kAddrA, true), keys_with_id(0x800),
                                std::nullopt, std::nullopt)
                    .installed);
    // Node 9 has no session here, only a route that names 5 as its next hop, so routes are shown
    // to move without a peer entry.
    layer->routes->offer_route_candidate(9, kAddrA, NodeId{5}, 2);
    // A node reached straight at its own address stays where it is.
    ASSERT_TRUE(install_session(*layer, 6, direct_answer(kAddrB), keys_with_id(0x600), std::nullopt,
                                std::nullopt)
                    .installed);
    // Read before the neighbour returns, so the comparison below can tell a redirected route from
    // one that was replaced.
    const uint64_t learned_token = layer->routes->entry(9)->token;
    // Has to come after peer 5's first install, which claims kAddrA for 5. The second install then
    // finds node 4 as the owner and must not move traffic that may be node 4's.
    if (c.owner_of_old) layer->addr_owners->insert(kAddrA, *c.owner_of_old);

    ASSERT_TRUE(install_session(*layer, 5, c.new_path, keys_with_id(0x501), std::nullopt, std::nullopt).installed);
    // In the first case everything behind 5 goes from port 7001 to the relayed address at port
    // 7100. In the third the new path is itself routed, so it all stays at 7001.
    const PeerAddr want = c.moves ? c.new_path.addr() : kAddrA;
    // Only the address inside the path changes; peer 8 remains a routed peer with no named next
    // hop.
    EXPECT_EQ(layer->get_by_node(8)->path, PeerPath::forwarded(std::nullopt, want, true));
    EXPECT_EQ(layer->peer_addrs->get(8), want);
    EXPECT_EQ(layer->routes->next_hop(8), want);
    EXPECT_EQ(layer->routes->next_hop(9), want);
    EXPECT_EQ(layer->routes->entry(9)->token, learned_token);
    EXPECT_EQ(layer->get_by_node(6)->path, direct_answer(kAddrB));
    EXPECT_EQ(layer->routes->next_hop(6), kAddrB);
  }
}

// The same when the neighbour's entry went first (its session end, an
// eviction) and it came back later on a new path: what went through it,
// named by it or only by its address, follows it there once; a path through
// another node, an address another node took meanwhile, or a departure
// pushed out of the bounded record moves nothing.
TEST(InstallSession, ANeighbourWhoseEntryWentTakesAlongWhatWentThroughIt) {
  const PeerAddr relayed = PeerAddr::relayed(SocketAddr::v4_loopback(7100), 7);
  const PeerAddr elsewhere = PeerAddr::udp(SocketAddr::v4_loopback(7003));
  // Capacity of the departure record, worked out from its byte budget so that the cases below stay
  // on the boundary if either constant changes.
  constexpr size_t kRecorded =
      SessionLayer::kDepartedNeighbourBytes / SessionLayer::kDepartedNeighbourEntryBytes;
  struct Case {
    const char* name;
    PeerPath new_path;
    std::optional<NodeId> owner_of_old;  // who answers at kAddrA when it returns
    size_t others_departed;              // neighbours gone after it
    bool moves;
  };
  // The two large counts sit on either side of the limit. Peer 5 plus kRecorded - 1 others fill
  // the record exactly and 5 is still in it; one more departure pushes out the oldest, which is 5.
  const Case cases[] = {
      {"straight from the relay", direct_answer(relayed), std::nullopt, 0, true},
      {"straight from another address", direct_answer(elsewhere), std::nullopt, 0, true},
      {"many others gone, within the record", direct_answer(relayed), std::nullopt, kRecorded - 1, true},
      {"routed through another node", PeerPath::forwarded(std::nullopt, elsewhere, true), std::nullopt, 0, false},
      {"the old address is another node's now", direct_answer(relayed), NodeId{4}, 0, false},
      {"pushed out of the record", direct_answer(relayed), std::nullopt, kRecorded, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<SessionLayer> layer = make_layer(SystemClock::instance(), 1, fresh_instance());
    LivenessContext liveness;
    liveness.sessions = layer;
    // Must be the layer's own route table, so that removing a peer and installing one act on the
    // same routes.
    liveness.routes = layer->routes;
    ASSERT_TRUE(install_session(*layer, 5, direct_answer(kAddrA), keys_with_id(0x500), std::nullopt,
                                std::nullopt)
                    .installed);
    // Sessions routed through the neighbour, named as next hop and by its
    // address alone, and a node learned through it.
    ASSERT_TRUE(install_session(*layer, 7, PeerPath::forwarded(NodeId{5}, kAddrA, true),
                                keys_with_id(0x700), std::nullopt, std::nullopt)
                    .installed);
    ASSERT_TRUE(install_session(*layer, 8, PeerPath::forwarded(std::nullopt, kAddrA, true),
                                keys_with_id(0x800), std::nullopt, std::nullopt)
                    .installed);
    layer->routes->offer_route_candidate(9, kAddrA, NodeId{5}, 2);
    ASSERT_TRUE(install_session(*layer, 6, direct_answer(kAddrB), keys_with_id(0x600), std::nullopt,
                                std::nullopt)
                    .installed);

    // The entry is removed by peer and session id together. From here on, only the departure
    // record links node 5 to kAddrA.
    ASSERT_TRUE(remove_peer_entry(liveness, 5, 0x500));
    ASSERT_FALSE(layer->get_by_node(5).has_value());
    for (size_t i = 0; i < c.others_departed; ++i) {
      // Peer numbers from 1000, ports from 20000 and session ids from 0x10000 keep these fillers
      // apart from the peers under test. The cast to a 16-bit port holds as long as no case asks
      // for more than 45,536 of them.
      const NodeId other = 1000 + i;
      const PeerAddr at = PeerAddr::udp(SocketAddr::v4_loopback(static_cast<uint16_t>(20000 + i)));
      ASSERT_TRUE(install_session(*layer, other, direct_answer(at), keys_with_id(0x10000 + i),
                                  std::nullopt, std::nullopt)
                      .installed);
      // Each filler leaves before the next one arrives, so departures are recorded in order and
      // peer 5's stays the oldest.
      ASSERT_TRUE(remove_peer_entry(liveness, other, 0x10000 + i));
    }
    // Done after the departures and before the return, so node 4 holds the address at the moment
    // peer 5 comes back.
    if (c.owner_of_old) layer->addr_owners->insert(kAddrA, *c.owner_of_old);

    // No session is displaced this time, so the old address cannot be read from a current entry as
    // in the previous test.
    ASSERT_TRUE(install_session(*layer, 5, c.new_path, keys_with_id(0x501), std::nullopt, std::nullopt).installed);
    const PeerAddr want = c.moves ? c.new_path.addr() : kAddrA;
    // Peer 7 named 5 as its next hop and keeps that name; just the address behind it follows.
    EXPECT_EQ(layer->get_by_node(7)->path, PeerPath::forwarded(NodeId{5}, want, true));
    EXPECT_EQ(layer->get_by_node(8)->path, PeerPath::forwarded(std::nullopt, want, true));
    EXPECT_EQ(layer->peer_addrs->get(8), want);
    EXPECT_EQ(layer->routes->next_hop(8), want);
    EXPECT_EQ(layer->routes->next_hop(9), want);
    EXPECT_EQ(layer->get_by_node(6)->path, direct_answer(kAddrB));
    // A direct return uses the departure up; a routed one leaves it for a
    // direct path later.
    EXPECT_EQ(layer->departed_neighbours.contains(5),
              !c.new_path.forwarded_part()->next_hop && c.new_path.forwarded_part()->routing_header &&
                  c.others_departed < kRecorded);
  }
}

// Org routing maps a pinned entity to the one peer that holds it. An entity pinned to two peers
// with sessions has no single answer and is left out of the pool.
TEST(InstallSession, OrgRoutingPublishesPinnedPeers) {
  auto layer = make_layer(SystemClock::instance(), 1, fresh_instance());
  EntityId e1(ByteArray<32>{1});
  EntityId e2(ByteArray<32>{2});
  // Pinned before the installs, so the snapshot each install publishes can already take the pins
  // into account.
  layer->identity_pins->pinned_entities.insert(5, e1);
  layer->identity_pins->pinned_entities.insert(6, e2);
  layer->identity_pins->pinned_entities.insert(7, e2);  // pinned to two nodes: ambiguous
  ASSERT_TRUE(install_session(*layer, 5, direct_answer(kAddrA), keys_with_id(0x50), std::nullopt,
                              std::nullopt)
                  .installed);
  ASSERT_TRUE(install_session(*layer, 6, direct_answer(kAddrB), keys_with_id(0x60), std::nullopt,
                              std::nullopt)
                  .installed);
  ASSERT_TRUE(install_session(*layer, 7, PeerPath::forwarded(NodeId{6}, kAddrB, true),
                              keys_with_id(0x70), std::nullopt, std::nullopt)
                  .installed);
  auto snap = layer->org_routing.snapshot();
  EXPECT_EQ(snap->generation, 3u);
  // Three sessions but one pool entry: e1 is held by peer 5 alone, while e2 is claimed by both 6
  // and 7 and neither is chosen.
  ASSERT_EQ(snap->pool.size(), 1u);
  EXPECT_EQ(snap->pool.at(e1), (RoutingPoolEntry{true, 5, 0x50}));
  EXPECT_EQ(layer->org_notifier->latest().get(), 3u);
}

// A generation must not wrap, since a reused number would make an old snapshot look current. At
// the top the counter stays put and sessions continue to install.
TEST(InstallSession, GenerationSpaceIsFencedOnce) {
  auto layer = make_layer(SystemClock::instance(), 1, fresh_instance());
  // One step below the maximum: the first install reaches UINT64_MAX, and the next two must stay
  // there where a plain increment would give 0.
  layer->org_routing.set_generation(UINT64_MAX - 1);
  LogCapture capture;
  constexpr const char* kExhausted =
      "org routing: session generation space exhausted; routing pools are fenced rather than "
      "reusing a session identity";
  for (int i = 0; i < 3; ++i) {
    auto out = install_session(*layer, 5, direct_answer(kAddrA), keys_with_id(0x10 + i),
                               std::nullopt, std::nullopt);
    EXPECT_TRUE(out.installed);
    EXPECT_EQ(layer->org_routing.generation(), UINT64_MAX);
    EXPECT_EQ(layer->org_notifier->latest().get(), UINT64_MAX);
  }
  // Three installs, one log line: the exhaustion is reported once and not again on each later
  // install, although all three still send a notice.
  EXPECT_EQ(capture.count(kExhausted), 1u);
  EXPECT_EQ(layer->org_notifier->notices(), 3u);
}

// The memory of retired sessions is bounded and drops the oldest first. Of 1,025 retirements
// session 1 is forgotten, and 2 through 1025 fill the 1,024 places.
TEST(ProtectedCalls, RetiredMemoryKeepsTheLatest1024) {
  ProtectedCallRegistry r;
  for (SessionId s = 1; s <= 1025; ++s) r.retire_previous({7, s, std::nullopt});
  EXPECT_EQ(r.retired_count(), 1024u);
  EXPECT_FALSE(r.is_retired({7, 1, std::nullopt}));
  EXPECT_TRUE(r.is_retired({7, 2, std::nullopt}));
  EXPECT_TRUE(r.is_retired({7, 1025, std::nullopt}));
  // Retiring a known incarnation again does not push the oldest out.
  r.retire_previous({7, 2, std::nullopt});
  // Session 2 is the oldest one left, so it is the one a needless eviction would have taken.
  EXPECT_TRUE(r.is_retired({7, 2, std::nullopt}));
  EXPECT_EQ(r.retired_count(), 1024u);
}

// Ending a call has to be idempotent, because a release and a drain can both reach it. Call a is
// ended by the first release and call b by the first drain; the repeats find nothing, so the
// callback runs twice in total.
TEST(ProtectedCalls, DrainEndsEveryActiveCallOnce) {
  ProtectedCallRegistry r;
  int ends = 0;
  auto count = [&](CallEndReason why) {
    EXPECT_EQ(why, CallEndReason::NodeTeardown);
    ++ends;
  };
  uint64_t a = r.register_call({1, 1, std::nullopt}, count);
  uint64_t b = r.register_call({2, 2, std::nullopt}, count);
  r.release_active_call(a, CallEndReason::NodeTeardown);
  r.release_active_call(a, CallEndReason::NodeTeardown);
  r.drain_active_calls(CallEndReason::NodeTeardown);
  r.drain_active_calls(CallEndReason::NodeTeardown);
  EXPECT_EQ(ends, 2);
  EXPECT_FALSE(r.is_active(b));
}

// Ended calls leave the registry, however they end: a long-lived node does
// not keep one entry per call it ever made.
TEST(ProtectedCalls, EndedCallsAreForgotten) {
  ProtectedCallRegistry r;
  const SessionIncarnation retired{7, 70, std::nullopt};
  std::vector<uint64_t> calls;
  for (int i = 0; i < 100; ++i) calls.push_back(r.register_call({1, 1, std::nullopt}));
  // These calls are registered while their session is still current, and their ids are not kept:
  // the retirement below has to find them by incarnation.
  for (int i = 0; i < 100; ++i) r.register_call(retired);
  const uint64_t kept = r.register_call({2, 2, std::nullopt});
  // 100 calls on the first session, 100 on the one to be retired and 1 to keep.
  EXPECT_EQ(r.active_calls(), 201u);
  for (uint64_t c : calls) r.release_active_call(c, CallEndReason::NodeTeardown);
  EXPECT_EQ(r.active_calls(), 101u);
  r.retire_previous(retired);
  // Retiring the session ends its 100 calls together and leaves the call on the other session
  // alone.
  EXPECT_EQ(r.active_calls(), 1u);
  EXPECT_TRUE(r.is_active(kept));
  r.drain_active_calls(CallEndReason::NodeTeardown);
  EXPECT_EQ(r.active_calls(), 0u);
}

// Installs for one peer from many threads: every install lands, the index
// ends with exactly the peer's current session.
TEST(InstallSession, ConcurrentInstallsForOnePeer) {
  auto layer = make_layer(SystemClock::instance(), 1, fresh_instance());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // The thread number fills the upper 32 bits and the round the lower ones, starting at 1.
        // All 200 ids are therefore distinct and none is zero.
        SessionId id = (uint64_t(t) << 32) | uint64_t(i + 1);
        // No session is expected, so an install cannot be refused because another thread got in
        // first.
        EXPECT_TRUE(install_session(*layer, 5, direct_answer(kAddrA), keys_with_id(id),
                                    std::nullopt, std::nullopt)
                        .installed);
      }
    });
  }
  for (auto& th : threads) th.join();
  // Which thread installs last depends on scheduling, so the test asks for the current session and
  // checks the index against it.
  auto current = layer->session_of(5)->session_id();
  // A leftover entry here would mean that one install missed the session another had just put in.
  EXPECT_EQ(layer->session_index->size(), 1u);
  EXPECT_EQ(layer->session_index->get(current), NodeId{5});
  EXPECT_EQ(layer->org_routing.generation(), 200u);
  // 4 threads times 50 installs make 200 sessions. The first displaces nothing, so 199 are
  // retired, well under the 1,024 the registry remembers.
  EXPECT_EQ(protected_call_registry(layer->node_instance)->retired_count(), 199u);
  remove_protected_call_registry(layer->node_instance);
}

}  // namespace
}  // namespace zev

namespace zev {
namespace {

// A pin and the routing snapshot that reflects it have to change as one step with respect to
// installs; otherwise an install could publish a snapshot between the two.
TEST(IdentityHost, PinsPublishUnderTheInstallLock) {
  ManualClock clock;
  // The host shares ownership of the layer, so the pointer from make_layer is released into a
  // shared one.
  auto layer = std::shared_ptr<SessionLayer>(zori_test::make_layer(clock, 1, 4242).release());
  NodeIdentityHost host(layer, nullptr, nullptr, clock);
  EXPECT_FALSE(host.peer_session(5).has_value());
  install_session(*layer, 5, PeerPath::forwarded(std::nullopt, kAddrA, false),
                  zori_test::keys_with_id(0x77), std::nullopt, std::nullopt);
  EXPECT_EQ(host.peer_session(5), SessionId{0x77});

  EntityId e(ByteArray<32>{9});
  std::optional<uint64_t> g;
  host.with_install_lock([&] {
    // The verifier pins while it holds the lock: no install can run meanwhile.
    EXPECT_FALSE(layer->install_lock.try_lock());
    layer->identity_pins->pinned_entities.insert(5, e);
    // Called after the pin and still under the lock, so the new snapshot holds the entity. Session
    // 0x77 was installed before the pin existed, so its install could not have published it.
    g = host.org_routing_session_change();
  });
  ASSERT_TRUE(g.has_value());
  // The notice goes out once the lock is released and carries the generation obtained under it, so
  // listeners are pointed at a snapshot that is already published.
  host.org_routing_notify(g);
  EXPECT_EQ(layer->org_notifier->latest().get(), *g);
  EXPECT_EQ(layer->org_routing.snapshot()->pool.at(e), (RoutingPoolEntry{true, 5, 0x77}));
  const uint64_t t0 = host.now_ns();
  clock.advance(std::chrono::milliseconds(3));
  // Only the difference is checked, so the host's starting time does not matter: 3 ms on the
  // manual clock is 3,000,000 ns.
  EXPECT_EQ(host.now_ns() - t0, 3'000'000u);
  remove_protected_call_registry(4242);
}

}  // namespace
}  // namespace zev
