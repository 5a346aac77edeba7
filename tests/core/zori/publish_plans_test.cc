#include "core/zori/publish_plans.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/channels/channel_guard.h"
#include "core/zori/config.h"
#include "core/zori/egress/subscriber_world.h"

namespace zev {
namespace publish_plans_test {
namespace {

using namespace inbound_test;

constexpr uint32_t kRoutingId = kSubscriberRoutingId;

struct World : SubscriberWorld {
  ChannelKey key{ChannelName::create("fan").value()};
  ChannelGuard guard;
  PublishPlans plans{kDefaultPublishPlanBytes};

  World() {
    roster.add(key, kPeer, std::nullopt);
    guard.authorize(kPeer, key.name);
  }
  PlanStamp now() const { return plan_stamp(roster, guard, *node.sessions); }
  // What the fan-out keeps after admitting the subscriber.
  void keep_plan() {
    const PlanStamp made = now();
    auto kept = std::make_shared<KeptTargets>();
    kept->seen = made.targets;
    kept->targets.push_back(targets.get(*node.sessions, kRoutingId, kPeer));
    plans.keep(key, made, now(), PublishPlan{{kPeer}, std::move(kept)});
  }
};

// A kept plan serves the next publication while nothing its admission or
// its targets were read from moved; a change that may move who is admitted
// or where a subscriber is found drops every plan.
TEST(PublishPlans, APlanGoesWithAnyChangeThatMayMoveItsAdmissionOrItsTargets) {
  struct Case {
    const char* name;
    std::function<void(World&)> change;
    bool stands;
  };
  const PeerAddr moved = udp_addr(6002);
  const Case cases[] = {
      {"nothing changed", [](World&) {}, true},
      {"the pair authorized again", [](World& w) { w.guard.authorize(kPeer, w.key.name); }, true},
      {"roster changed",
       [](World& w) { w.roster.add(ChannelKey(ChannelName::create("other").value()), 9, std::nullopt); },
       false},
      {"another pair authorized", [](World& w) { w.guard.authorize(9, w.key.name); }, false},
      {"pair revoked", [](World& w) { w.guard.revoke(kPeer, w.key.name); }, false},
      {"peer's pairs revoked", [](World& w) { w.guard.revoke_peer(kPeer); }, false},
      {"address changed", [&](World& w) { w.node.sessions->peer_addrs->insert(kPeer, moved); }, false},
      {"route changed",
       [&](World& w) {
         w.node.sessions->peers->with_mut(kPeer, [&](PeerEntry& e) {
           e.path = PeerPath::forwarded(std::nullopt, moved, true);
         });
       },
       false},
      {"session replaced", [](World& w) { install_peer(w.node, kPeer, w.second.ours, kPeerAddr); }, false},
      {"peer gone", [](World& w) { w.node.sessions->peers->remove(kPeer); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    w.keep_plan();
    ASSERT_EQ(w.plans.size(), 1u);
    c.change(w);
    const auto plan = w.plans.find(w.key, w.now());
    EXPECT_EQ(plan.has_value(), c.stands);
    if (plan) {
      EXPECT_EQ(plan->admitted, std::vector<NodeId>{kPeer});
      ASSERT_EQ(plan->kept->targets.size(), 1u);
      EXPECT_EQ(plan->kept->targets[0]->session, w.session);
    } else {
      // Nothing a departed subscriber held stays behind.
      EXPECT_EQ(w.plans.size(), 0u);
      EXPECT_EQ(w.plans.bytes(), 0u);
    }
  }
}

// A plan whose tables moved while it was made is not kept, and the plans
// never hold more than their bytes: a channel beyond what is left makes
// room, one beyond the whole bound is not kept at all.
TEST(PublishPlans, MovedWhileMadeOrBeyondTheBytesIsNotKept) {
  World w;
  const PlanStamp made = w.now();
  w.roster.add(ChannelKey(ChannelName::create("other").value()), 9, std::nullopt);
  w.plans.keep(w.key, made, w.now(), PublishPlan{{kPeer}, std::make_shared<KeptTargets>()});
  EXPECT_FALSE(w.plans.find(w.key, w.now()));

  const ChannelKey a(ChannelName::create("a").value());
  const ChannelKey b(ChannelName::create("b").value());
  const uint64_t one = PublishPlans::plan_bytes(a, 10);
  PublishPlans plans(one + one / 2);
  const PlanStamp now = w.now();
  const auto plan = [](size_t n) {
    return PublishPlan{std::vector<NodeId>(n, kPeer), std::make_shared<KeptTargets>()};
  };
  plans.keep(a, now, now, plan(10));
  EXPECT_EQ(plans.bytes(), one);
  plans.keep(b, now, now, plan(10));
  EXPECT_LE(plans.bytes(), one + one / 2);
  EXPECT_TRUE(plans.find(b, now));
  EXPECT_FALSE(plans.find(a, now));
  // Kept again, a channel's plan replaces its own.
  plans.keep(b, now, now, plan(10));
  EXPECT_EQ(plans.bytes(), one);
  plans.keep(a, now, now, plan(100));
  EXPECT_FALSE(plans.find(a, now));
  EXPECT_TRUE(plans.find(b, now));
  PublishPlans none(0);
  none.keep(a, now, now, plan(1));
  EXPECT_EQ(none.size(), 0u);
}

}  // namespace
}  // namespace publish_plans_test
}  // namespace zev
