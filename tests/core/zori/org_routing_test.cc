#include "core/zori/org_routing.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>

#include "core/org/org_support.h"
#include "core/org/private_discovery.h"
#include "core/org/private_discovery_resolver.h"
#include "platform/hex.h"

namespace zev {
namespace {

using testing::selector;

EntityId entity(uint8_t n) {
  ByteArray<32> b{};
  b[0] = n;
  return EntityId(b);
}

// Peers as the peer table shows them, by node id.
struct Peers {
  std::map<NodeId, PeerRoutingView> views;
  std::optional<PeerRoutingView> operator()(NodeId n) const {
    auto it = views.find(n);
    if (it == views.end()) return std::nullopt;
    return it->second;
  }
};

TEST(RoutingPoolEntry, EncodesNodeSessionAndPathShape) {
  const RoutingPoolEntry e{true, 0x0102030405060708, 0x1112131415161718};
  EXPECT_EQ(hex_encode(e.encode()),
            "0807060504030201"
            "1817161514131211"
            "01"
            "00000000000000");
  EXPECT_EQ(e.encode()[16], 1);
  EXPECT_EQ((RoutingPoolEntry{false, 1, 2}.encode()[16]), 0);
}

// Every snapshot the session layer publishes is also the route lookup's,
// versioned by its generation; the lookup is fenced with the generation.
TEST(OrgRouting, PublishesEachSnapshotIntoTheRouteLookup) {
  OrgRouting routing;
  auto lookup = std::make_shared<RouteLookupTable>();
  EXPECT_FALSE(lookup->snapshot().versioned);
  routing.set_route_lookup(lookup);
  // The empty pool of a fresh node is a current lookup at version 0.
  RouteLookupSnapshot at_build = lookup->snapshot();
  EXPECT_TRUE(at_build.versioned);
  EXPECT_EQ(at_build.version, 0u);
  EXPECT_FALSE(at_build.find(entity(1).bytes));

  PinnedEntityTable pins;
  pins.insert(5, entity(1));
  pins.insert(6, entity(2));  // no peer entry: not routed
  Peers peers;
  peers.views[5] = {5, true, 0x55};
  auto g = routing.on_session_change(pins, std::cref(peers));
  ASSERT_EQ(g, 1u);
  RouteLookupSnapshot first = lookup->snapshot();
  EXPECT_TRUE(first.versioned);
  EXPECT_EQ(first.version, 1u);
  EXPECT_EQ(lookup->live_version(), 1u);
  EXPECT_EQ(first.find(entity(1).bytes), (RoutingPoolEntry{true, 5, 0x55}.encode()));
  EXPECT_FALSE(first.find(entity(2).bytes));

  peers.views[5] = {5, false, 0x56};
  ASSERT_EQ(routing.on_session_change(pins, std::cref(peers)), 2u);
  EXPECT_EQ(lookup->snapshot().find(entity(1).bytes), (RoutingPoolEntry{false, 5, 0x56}.encode()));
  // A reader keeps the snapshot it loaded.
  EXPECT_EQ(first.find(entity(1).bytes), (RoutingPoolEntry{true, 5, 0x55}.encode()));

  routing.set_generation(UINT64_MAX - 1);
  EXPECT_FALSE(routing.on_session_change(pins, std::cref(peers)));
  EXPECT_FALSE(lookup->snapshot().versioned);
  EXPECT_EQ(lookup->live_version(), UINT64_MAX);
  // A lookup attached after the fence stays fenced.
  auto late = std::make_shared<RouteLookupTable>();
  routing.set_route_lookup(late);
  EXPECT_EQ(late->live_version(), UINT64_MAX);
}

// A session event at generation v drops the routes read below v, marks
// their selectors dirty and wakes the supervisor; the discovery artifacts
// stay.
TEST(OrgRoutingNotifier, DropsRoutesReadBeforeTheEventAndWakesTheSupervisor) {
  auto source = std::make_shared<PrivateDiscoverySource>();
  const AudienceSelector old_route = selector(1, 1, 1, 1);
  const AudienceSelector new_route = selector(1, 1, 1, 2);
  const AudienceSelector no_route = selector(1, 1, 1, 3);
  auto route_at = [](uint64_t v) {
    RouteArtifact r;
    r.lookup_version = v;
    return r;
  };
  source->admit(old_route, DiscoveryArtifact{}, route_at(2));
  source->admit(new_route, DiscoveryArtifact{}, route_at(3));
  source->admit(no_route, DiscoveryArtifact{});

  OrgRoutingNotifier notifier;
  notifier.notify_session_event(3);  // no source yet: only counted
  EXPECT_EQ(notifier.notices(), 1u);
  EXPECT_NE(source->route(old_route), nullptr);

  notifier.set_discovery(source);
  const uint64_t wakes = source->signal()->wake.epoch();
  notifier.notify_session_event(3);
  EXPECT_EQ(notifier.notices(), 2u);
  EXPECT_EQ(notifier.latest().get(), 3u);
  EXPECT_EQ(source->route(old_route), nullptr);
  EXPECT_NE(source->artifact(old_route), nullptr);
  EXPECT_NE(source->route(new_route), nullptr);
  EXPECT_EQ(source->stats().routes_dropped.load(), 1u);
  EXPECT_EQ(source->dirty_selectors(), std::set<AudienceSelector>{old_route});
  EXPECT_TRUE(source->signal()->dirty.load());
  EXPECT_GT(source->signal()->wake.epoch(), wakes);

  // The fenced generation drops every route left.
  notifier.notify_session_event(UINT64_MAX);
  EXPECT_EQ(source->route(new_route), nullptr);
  EXPECT_EQ(source->stats().routes_dropped.load(), 2u);
}

}  // namespace
}  // namespace zev
