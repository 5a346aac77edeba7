/*
 * Turns a list of publishers into provider candidates in ascending node order, each marked with
 * root, reachability and latency taken from a CandidateView. The view answers by simple arithmetic
 * on the node id, so the expected values can be worked out by hand. The first test writes the
 * publishers out itself; the second takes them from a CapabilityFold, which also brings in their
 * tags.
 */
#include "core/sensing/candidate_resolution.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/capabilities/capability_fold.h"
#include "platform/clock.h"

namespace zev {
namespace candidate_resolution_test {
namespace {

ByteArray<32> filled(uint8_t b) {
  ByteArray<32> out{};
  out.fill(b);
  return out;
}

// Node 5 is this node; even publishers are pinned to the owner root, odd
// ones elsewhere, 7 not at all; multiples of 3 are unreachable.
CandidateView view_of(bool serves_weather) {
  CandidateView v;
  v.self = 5;
  // This node's own entity equals the owner root, while the pinned function would give node 5, an
  // odd id, 0xBB. Node 5 is expected to share the root, so its identity must come from here and
  // not from the pins.
  v.self_entity = filled(0xAA);
  v.owner_root = filled(0xAA);
  v.pinned = [](NodeId n) -> std::optional<EntityId> {
    if (n == 7) return std::nullopt;
    return EntityId{filled(n % 2 == 0 ? 0xAA : 0xBB)};
  };
  v.reachable = [](NodeId n) { return n % 3 != 0; };
  // Latency falls as the id rises, so sorting by latency would give the reverse of the expected
  // order. Ids must not exceed 100.
  v.latency = [](NodeId n) { return WideDuration::from_millis(100 - n); };
  v.serves_service = [serves_weather](const std::string& name) { return serves_weather && name == "weather"; };
  return v;
}

std::vector<NodeId> nodes_of(const std::vector<ProviderCandidate>& c) {
  std::vector<NodeId> out;
  for (const auto& x : c) out.push_back(x.node);
  return out;
}

TEST(CandidateResolution, AscendingWithIdentityReachabilityAndTheServiceSelfExclusion) {
  for (size_t count : {3u, 30u}) {
    SCOPED_TRACE(count);
    std::vector<CandidatePublisher> pubs;
    // 17 shares no factor with 3 or 30, so each id from 1 to count appears once, out of order: a
    // count of 3 gives 1, 3, 2.
    for (size_t i = 0; i < count; ++i) pubs.push_back({static_cast<NodeId>((i * 17) % count + 1), {{"temp"}}});
    const auto out = resolve_candidates(pubs, "temp", view_of(false));
    std::vector<NodeId> want;
    for (size_t i = 1; i <= count; ++i) want.push_back(i);
    EXPECT_EQ(nodes_of(out), want);
  }
  const std::vector<CandidatePublisher> pubs = {{9, {{"zrpc:weather"}}}, {5, {{"zrpc:weather"}}}, {2, {{"zrpc:weather"}}},
                                                {7, {{"zrpc:weather"}}}, {4, {{"zrpc:weather"}}}};
  // This node serves the service: it is no candidate of its own; otherwise it stays.
  EXPECT_EQ(nodes_of(resolve_candidates(pubs, "zrpc:weather", view_of(true))), (std::vector<NodeId>{2, 4, 7, 9}));
  const auto all = resolve_candidates(pubs, "zrpc:weather", view_of(false));
  ASSERT_EQ(nodes_of(all), (std::vector<NodeId>{2, 4, 5, 7, 9}));
  struct Want {
    bool same_root, reachable;
  };
  // In the order 2, 4, 5, 7, 9: node 7 has no pin and so no shared root, and node 9 is pinned
  // elsewhere and, as a multiple of 3, unreachable.
  const Want wants[] = {{true, true}, {true, true}, {true, true}, {false, true}, {false, false}};
  for (size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(all[i].node);
    EXPECT_EQ(all[i].same_root, wants[i].same_root);
    EXPECT_EQ(all[i].reachable, wants[i].reachable);
    EXPECT_EQ(all[i].latency, WideDuration::from_millis(100 - all[i].node));
    EXPECT_TRUE(all[i].keys.empty());
  }
  // A self-serving check on another service leaves this node in.
  EXPECT_EQ(nodes_of(resolve_candidates(pubs, "zrpc:maps", view_of(true))).size(), 5u);
}

TEST(CandidateResolution, TheFoldGivesThePublishersNamingTheCapabilityWithTheirKeyValueTags) {
  ManualClock clock;
  CapabilityFold fold(clock);
  const auto announce = [&](NodeId node, std::vector<std::string> tags) {
    CapabilityPayload p;
    for (auto& t : tags) p.attributes.tags.push_back(std::make_shared<const std::string>(std::move(t)));
    p.attributes.is_signed = true;
    p.publisher = node;
    p.generation = 1;
    p.ttl_secs = 3600;
    ASSERT_TRUE(fold.apply_payload(std::move(p)).ok());
  };
  announce(4, {"temp", "hardware.room=kitchen"});
  // Node 2 names the capability through a tool id, node 4 through a bare tag; both must count as
  // publishers, and node 3 must not.
  announce(2, {"software.tool.sensor.tool_id=temp", "hardware.room=hall"});
  announce(3, {"humidity"});
  auto pubs = capability_publishers(fold, "temp");
  const auto out = resolve_candidates(std::move(pubs), "temp", view_of(false));
  ASSERT_EQ(nodes_of(out), (std::vector<NodeId>{2, 4}));
  const auto room = [](const ProviderCandidate& c) {
    // The key is "room", without the "hardware." prefix. A candidate lacking it gives an empty
    // string, which fails the comparison below.
    auto it = std::find_if(c.tags.begin(), c.tags.end(), [](const CandidateTag& t) { return t.key == "room"; });
    return it == c.tags.end() ? std::string() : it->value;
  };
  EXPECT_EQ(room(out[0]), "hall");
  EXPECT_EQ(room(out[1]), "kitchen");
  // The tags carry the publisher's identity as their scope.
  EXPECT_EQ(out[0].tags[0].scope, filled(0xAA));
}

}  // namespace
}  // namespace candidate_resolution_test
}  // namespace zev
