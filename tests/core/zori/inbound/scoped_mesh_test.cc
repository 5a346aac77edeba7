// Org-scoped announcements between live nodes on loopback: A and C belong
// to one org, B (between them) to none.
#include <gtest/gtest.h>

#include "core/announce/announcer.h"
#include "core/capabilities/capability_set.h"
#include "core/org/org_support.h"
#include "core/org/private_discovery.h"
#include "core/org/scoped_expiry_sweep.h"
#include "core/zori/org_routing.h"
#include "core/zori/announce_node.h"
#include "core/zori/inbound/scoped_announcement_arm.h"
#include "core/zori/subprotocol_table.h"
#include "live_node_support.h"

namespace zev {
namespace {

using namespace inbound_test;

struct ScopedMesh : LiveMeshTest {
  OrgKeypair org = testing::org_key(1);
  OwnerAudienceCredential audience = OwnerAudienceCredential::generate(org.org_id());

  LiveNode& add() {
    // Only the announces a test asks for.
    return add_node([](ZoriNodeConfig& c) { c.change_announce_interval = WideDuration::max(); });
  }
  // Makes `n` a member of the org (generation 1) on a floor store of its own.
  RevocationStore::Handle adopt(LiveNode& n) {
    auto cert = OrgMembershipCert::issue(org, n.node->keypair()->entity_id(), 1, 3600);
    EXPECT_TRUE(cert.ok());
    RevocationStore::Handle store = testing::memory_floor_store();
    auto authority = std::make_shared<const NodeAuthority>(
        NodeAuthority{store, NodeAuthorityConfig{1, org.org_id(), *cert, 0}, audience.clone()});
    EXPECT_TRUE(n.node->install_org_authority(authority).ok());
    EXPECT_TRUE(n.node->org().stamp_emission_generation().ok());
    return store;
  }
  // An owner-audience event of `n` offering "zrpc:echo".
  Bytes offer(LiveNode& n, uint8_t hop, uint64_t version) {
    const NodeAuthorityHandle a = n.node->installed_authority();
    CapabilitySet set;
    set.add_tag("zrpc:echo");
    auto sealed = ScopedAnnouncement::seal(*n.node->keypair(), org.org_id(), a->config.owner_cert,
                                           audience.audience_handle, ByteArray<32>{},
                                           audience.audience_key.span(), version,
                                           a->config.owner_cert.not_after, set.encode_compact());
    EXPECT_TRUE(sealed.ok());
    return encode_scoped_event(hop, *sealed);
  }
  AudienceSelector echo() const { return testing::owner_selector(org.org_id(), audience.audience_handle, "zrpc:echo"); }
  // The providers of "zrpc:echo" that `n` knows of.
  std::vector<ScopedProviderView> providers(LiveNode& n) {
    auto lock = n.node->org().scoped->lock();
    return n.node->org().scoped->providers(echo(), 0, nullptr);
  }
  const ScopedIngestCounters& counters(LiveNode& n) {
    return n.node->scoped_announcements()->counters;
  }
};

TEST_F(ScopedMesh, AnOfferReachesItsOrgThroughANodeThatCannotReadIt) {
  LiveNode& a = add();
  LiveNode& b = add();
  LiveNode& c = add();
  connect(a, b);
  connect(b, c);
  adopt(a);
  const RevocationStore::Handle c_floors = adopt(c);

  // A announces an owner-scoped service; the sealed offer is all that
  // names it on the wire.
  a.node->service_registry().record("echo", 1, ServiceScope::OwnerScoped);
  auto announced = rt->block_on([&]() -> asio::awaitable<Status<AdapterError>> {
                       co_return co_await a.node->announcer().announce_capabilities(
                           kDefaultAnnounceTtl, std::nullopt);
                     })
                       .value();
  ASSERT_TRUE(announced.ok()) << announced.error().message();
  ASSERT_TRUE(eventually([&] { return providers(c).size() == 1; }));
  const ScopedProviderView seen = providers(c)[0];
  EXPECT_EQ(seen.provider, a.node->keypair()->entity_id());
  EXPECT_EQ(seen.org, org.org_id());
  // B relayed it without being able to read it.
  {
    auto lock = b.node->org().scoped->lock();
    EXPECT_EQ(b.node->org().scoped->size(), 0u);
  }
  EXPECT_EQ(counters(b).inserted.load(), 0u);
  // B counts a relay once its send completed, which may be after C stored it.
  ASSERT_TRUE(eventually(
      [&] { return b.node->announcements()->scoped_forward_counters->sent.load() >= 1; }));
  // Ingest counts a record after storing it.
  EXPECT_TRUE(eventually([&] { return counters(c).inserted.load() == 1; }));

  // An offer sent twice stops at B the second time; hop 15 (the marker)
  // is taken at B but not passed on.
  const uint64_t v = seen.announcement_version;
  std::atomic<uint64_t>& relayed = b.node->announcements()->scoped_forward_counters->sent;
  const uint64_t relayed_before = relayed.load();
  const Bytes first = offer(a, 0, v + 1);
  ASSERT_TRUE(send_frame(*rt, a, b.id(), 0x0C04, {first, first, offer(a, 15, v + 2)}).ok());
  ASSERT_TRUE(eventually([&] { return b.node->scoped_announcements()->cache.size() == 3; }));
  ASSERT_TRUE(eventually([&] { return counters(c).updated.load() == 1; }));
  EXPECT_TRUE(eventually([&] { return relayed.load() == relayed_before + 1; }));

  // Hop 14 is passed on as 15.
  ASSERT_TRUE(send_frame(*rt, a, b.id(), 0x0C04, {offer(a, 14, v + 3)}).ok());
  ASSERT_TRUE(eventually([&] { return providers(c).at(0).announcement_version == v + 3; }));
  // v + 2 never reached C.
  EXPECT_TRUE(eventually([&] { return counters(c).updated.load() == 2; }));
  EXPECT_TRUE(eventually([&] { return relayed.load() == relayed_before + 2; }));
  EXPECT_EQ(counters(c).stale.load(), 0u);

  // A floor rise above A's certificate on C's store takes the offer away.
  const uint64_t published = c.node->org().discovery_changes.version();
  testing::raise_floor(*c_floors, org.org_id(), a.node->keypair()->entity_id(), 2);
  EXPECT_TRUE(providers(c).empty());
  EXPECT_GT(c.node->org().discovery_changes.version(), published);
}

// Org routing over live nodes: B's sealed offer reaches A's store, and A's
// supervisor resolves it into a route to B through the routing snapshot
// B's identity proof put B in.
TEST_F(ScopedMesh, AStoredOfferBecomesARouteToItsProvider) {
  LiveNode& a = add();
  LiveNode& b = add();
  connect(a, b);
  adopt(a);
  adopt(b);
  auto proved = rt->block_on([&]() -> asio::awaitable<Status<AdapterError>> {
                    co_return co_await b.node->prove_identity(a.id());
                  })
                    .value();
  ASSERT_TRUE(proved.ok()) << proved.error().message();
  const EntityId b_entity = b.node->keypair()->entity_id();
  ASSERT_TRUE(eventually([&] {
    return a.node->org().route_lookup->snapshot().find(b_entity.bytes).has_value();
  }));

  PrivateDiscoverySource& discovery = *a.node->org().discovery;
  discovery.register_selector(echo(), 1);
  b.node->service_registry().record("echo", 1, ServiceScope::OwnerScoped);
  auto announced = rt->block_on([&]() -> asio::awaitable<Status<AdapterError>> {
                       co_return co_await b.node->announcer().announce_capabilities(
                           kDefaultAnnounceTtl, std::nullopt);
                     })
                       .value();
  ASSERT_TRUE(announced.ok()) << announced.error().message();
  ASSERT_TRUE(eventually([&] { return providers(a).size() == 1; }));

  ASSERT_TRUE(eventually([&] {
    auto r = discovery.route(echo());
    return r && r->routes->size() == 1;
  }));
  auto route = discovery.route(echo());
  const DiscoveryRoute& to_b = route->routes->at(0);
  EXPECT_EQ(to_b.view.provider, b_entity);
  EXPECT_EQ(to_b.view.org, org.org_id());
  const std::optional<PeerRouteInfo> peer = a.node->peer_route_lookup(b.id());
  ASSERT_TRUE(peer);
  // connect_via's session is a forwarded one: no direct address.
  EXPECT_FALSE(peer->direct_addr);
  EXPECT_EQ(to_b.lookup, (RoutingPoolEntry{true, b.id(), peer->session_id}.encode()));
  EXPECT_EQ(route->lookup_version, a.node->org().route_lookup->live_version());
  ASSERT_NE(route->discovery, nullptr);
  EXPECT_EQ(route->discovery->providers->size(), 1u);
  EXPECT_EQ(route->resolution->kind, DiscoveryResolution::Kind::Owner);
  EXPECT_EQ(*a.node->org_routing_cell()->load(), OrgRoutingStatus::warm(1));
}

// Eight peers fill B's relay cache with 1,024 envelopes each (at hop 15,
// so B keeps them but passes none on). A genuine offer of A, a ninth
// sender, must still be taken: B ingests it and relays it to C. The flood
// goes straight into B's arm under the peers' ids: one session's burst
// would otherwise wait on its stream window, which is not under test.
TEST_F(ScopedMesh, AFullRelayCacheStillTakesANewSendersOffer) {
  LiveNode& a = add();
  LiveNode& b = add();
  LiveNode& c = add();
  connect(a, b);
  connect(b, c);
  adopt(a);
  adopt(b);
  adopt(c);
  constexpr size_t kSenders = 8;
  constexpr uint64_t kEach = 1024;
  std::vector<LiveNode*> senders;
  for (size_t i = 0; i < kSenders; ++i) {
    senders.push_back(&add());
    connect(*senders.back(), b);
  }
  // Signed by one member: relayed copies may come from any peer.
  adopt(*senders[0]);
  auto* arm = dynamic_cast<ScopedAnnouncementArm*>(
      b.dispatch.arms->get(*subprotocol_info(0x0C04).arm_slot));
  ASSERT_NE(arm, nullptr);
  const ScopedRelayCache& cache = b.node->scoped_announcements()->cache;
  for (size_t i = 0; i < kSenders; ++i) {
    for (uint64_t v = 1; v <= kEach; ++v) {
      arm->on_event(offer(*senders[0], 15, i * kEach + v), senders[i]->id(),
                    scoped_unix_secs(b.node->clock().wall_now()));
    }
    ASSERT_EQ(cache.held_by(senders[i]->id()), kEach);
  }
  ASSERT_EQ(cache.size(), kSenders * kEach);

  a.node->service_registry().record("echo", 1, ServiceScope::OwnerScoped);
  auto announced = rt->block_on([&]() -> asio::awaitable<Status<AdapterError>> {
                       co_return co_await a.node->announcer().announce_capabilities(
                           kDefaultAnnounceTtl, std::nullopt);
                     })
                       .value();
  ASSERT_TRUE(announced.ok()) << announced.error().message();
  const EntityId a_entity = a.node->keypair()->entity_id();
  auto knows_a = [&](LiveNode& n) {
    for (const ScopedProviderView& p : providers(n)) {
      if (p.provider == a_entity) return true;
    }
    return false;
  };
  EXPECT_TRUE(eventually([&] { return knows_a(b); }));
  EXPECT_TRUE(eventually([&] { return knows_a(c); }));
  EXPECT_EQ(cache.held_by(a.id()), 1u);
  EXPECT_EQ(cache.size(), kSenders * kEach);
}

}  // namespace
}  // namespace zev
