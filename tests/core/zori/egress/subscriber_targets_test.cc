#include "core/zori/egress/subscriber_targets.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/zori/egress/subscriber_world.h"

namespace zev {
namespace subscriber_targets_test {
namespace {

using namespace inbound_test;

constexpr uint32_t kRoutingId = kSubscriberRoutingId;

struct World : SubscriberWorld {
  std::optional<SubscriberTarget> get() {
    targets.sync(roster.changes(), node.sessions->peers->changes());
    return targets.get(*node.sessions, kRoutingId, kPeer);
  }
};

// A kept target serves while nothing it was resolved from moved; after any
// change that may move the subscriber's session or route it is resolved
// again and the result is the new one.
TEST(SubscriberTargets, AKeptTargetIsNotUsedAfterAChangeThatMayMoveIt) {
  struct Case {
    const char* name;
    std::function<void(World&)> change;
    uint64_t resolved;  // look-ups that resolved, of the two
    std::function<void(World&, const std::optional<SubscriberTarget>&)> check;
  };
  const PeerAddr moved = udp_addr(6002);
  const Case cases[] = {
      {"nothing changed", [](World&) {}, 1,
       [](World& w, const auto& t) {
         ASSERT_TRUE(t);
         EXPECT_EQ(t->session, w.session);
         EXPECT_EQ(t->route.address, kPeerAddr);
       }},
      {"roster changed", [](World& w) { w.roster.add(ChannelKey(ChannelName::create("c").value()), 9, std::nullopt); },
       2, [](World& w, const auto& t) {
         ASSERT_TRUE(t);
         EXPECT_EQ(t->session, w.session);
       }},
      {"address changed", [&](World& w) { w.node.sessions->peer_addrs->insert(kPeer, moved); }, 2,
       [&](World&, const auto& t) {
         ASSERT_TRUE(t);
         EXPECT_EQ(t->route.address, moved);
       }},
      {"route changed",
       [&](World& w) {
         w.node.sessions->peers->with_mut(kPeer, [&](PeerEntry& e) {
           e.path = PeerPath::forwarded(std::nullopt, moved, true);
         });
       },
       2,
       [&](World&, const auto& t) {
         ASSERT_TRUE(t);
         EXPECT_TRUE(t->route.routed);
         EXPECT_EQ(t->route.address, moved);
       }},
      {"session replaced", [](World& w) { install_peer(w.node, kPeer, w.second.ours, kPeerAddr); }, 2,
       [](World& w, const auto& t) {
         ASSERT_TRUE(t);
         EXPECT_NE(t->session, w.session);
         EXPECT_EQ(t->session->session_id(), w.second.id());
       }},
      {"session retired, the table not yet told",
       [](World& w) { w.session->retired.store(true); }, 2, [](World&, const auto&) {}},
      {"peer gone", [](World& w) { w.node.sessions->peers->remove(kPeer); }, 2,
       [](World&, const auto& t) { EXPECT_FALSE(t); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    ASSERT_TRUE(w.get());
    c.change(w);
    const auto again = w.get();
    EXPECT_EQ(w.targets.resolved(), c.resolved);
    c.check(w, again);
  }
}

// What a departed subscriber's kept target holds goes with the next roster
// change, or once the peer table let its session go.
TEST(SubscriberTargets, WhatADepartedSubscriberHeldGoes) {
  World w;
  ASSERT_TRUE(w.get());
  EXPECT_EQ(w.targets.size(), 1u);
  w.roster.add(ChannelKey(ChannelName::create("c").value()), 9, std::nullopt);
  w.targets.sync(w.roster.changes(), w.node.sessions->peers->changes());
  EXPECT_EQ(w.targets.size(), 0u);

  // A session the peer table let go, with the roster as it was.
  ASSERT_TRUE(w.get());
  w.session.reset();
  w.node.sessions->peers->remove(kPeer);
  w.targets.sync(w.roster.changes(), w.node.sessions->peers->changes());
  EXPECT_EQ(w.targets.size(), 0u);
}

}  // namespace
}  // namespace subscriber_targets_test
}  // namespace zev
