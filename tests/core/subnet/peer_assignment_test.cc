/*
 * Checks how the tags a peer announces become its subnet id. Rules are first run over plain tag
 * sets, then the policy builder is given bad levels and values, and the peer table's snapshot is
 * checked for order. The last test joins the pieces with two live nodes: one connects and
 * announces its tags, and the other, which holds the rules, records the peer and later forgets it.
 */
#include "core/subnet/peer_assignment.h"

#include <gtest/gtest.h>

#include "core/announce/announcer.h"
#include "core/subnet/subnet_state.h"
#include "core/zori/inbound/live_node_support.h"

namespace zev {
namespace {

CapabilitySet tags_of(std::initializer_list<const char*> texts) {
  CapabilitySet set;
  for (const char* t : texts) set.add_tag(t);
  return set;
}

// A rule is a tag prefix, a map from tag text to level value, and a level. Level 0 fills the top
// byte of the id and level 1 the next, so eu and a give 0x03070000, printed as 3.7.
SubnetRule region_rule() { return {"region:", {{"eu", 3}, {"us", 4}}, 0}; }
SubnetRule fleet_rule() { return {"fleet:", {{"a", 7}}, 1}; }

TEST(PeerAssignment, RulesOverTags) {
  struct Case {
    const char* name;
    std::vector<SubnetRule> rules;
    CapabilitySet tags;
    std::string text;
  };
  // The text form drops trailing zero levels but keeps leading ones, so a lone value 9 at level 2
  // prints as 0.0.9, and an id with no level set prints as global. With both region tags present,
  // eu sorts before us and gives 3, although us was added first.
  const Case cases[] = {
      {"smallest matching text wins", {region_rule(), fleet_rule()},
       tags_of({"region:us", "region:eu", "fleet:a"}), "3.7"},
      {"unknown value leaves the level", {region_rule()}, tags_of({"region:mars"}), "global"},
      {"no rules", {}, tags_of({"region:eu"}), "global"},
      {"no tags", {region_rule()}, CapabilitySet{}, "global"},
      {"later rule for a level overwrites",
       {{"unit:", {{"x", 2}}, 2}, {"bay:", {{"y", 9}}, 2}},
       tags_of({"unit:x", "bay:y"}), "0.0.9"},
      {"prefix alone is not a value", {region_rule()}, tags_of({"region:"}), "global"},
      {"subsystem level", {{"sub:", {{"a", 5}}, 3}}, tags_of({"sub:a"}), "0.0.0.5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(assign_subnet(c.rules, c.tags).to_string(), c.text);
  }
}

TEST(PeerAssignment, PolicyBuilderRefusesBadRules) {
  auto level = SubnetRulePolicy::create({{"x:", {{"a", 1}}, 4}});
  ASSERT_FALSE(level.ok());
  EXPECT_EQ(level.error(), "subnet rule level must be 0..=3, got 4");
  auto zero = SubnetRulePolicy::create({{"x:", {{"a", 0}}, 1}});
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error(),
            "subnet rule level_value must be in 1..=255 (0 is reserved for unmatched levels)");
  auto fine = SubnetRulePolicy::create({region_rule()});
  ASSERT_TRUE(fine.ok());
  EXPECT_TRUE((*fine)->has_live_entry());
  // An empty rule list is accepted, but the policy reports that it has nothing to match.
  EXPECT_FALSE((*SubnetRulePolicy::create({}))->has_live_entry());
}

TEST(PeerAssignment, MembersSnapshotSortsByNode) {
  PeerSubnetTable table;
  EXPECT_TRUE(subnet_members_snapshot(table).empty());
  std::vector<NodeId> ids;
  // Scatters the ids so that insertion order is not sorted order: they start at 1, then 762, then
  // drop again.
  for (NodeId i = 0; i < 50; ++i) ids.push_back((i * 2654435761u) % 1000 + 1);
  for (NodeId id : ids) table.insert(id, SubnetId{static_cast<uint32_t>(id)});
  auto snap = subnet_members_snapshot(table);
  ASSERT_EQ(snap.size(), table.size());
  for (size_t i = 0; i < snap.size(); ++i) {
    // Each node was stored with its own id as the subnet value, so a pair joined wrongly would
    // show here.
    EXPECT_EQ(snap[i].second.value, snap[i].first);
    if (i > 0) {
      EXPECT_LT(snap[i - 1].first, snap[i].first);
    }
  }
}

// A node with a rule policy places the peer that announces to it; the peer,
// with no policy, places nobody.
TEST(PeerAssignment, LiveNodePlacesItsAnnouncingPeer) {
  using namespace inbound_test;
  auto rt = testing::make_runtime(2);
  auto policy = SubnetRulePolicy::create({region_rule(), fleet_rule()}).value();
  auto placer = start_live_node(*rt, 0x5A, [&](ZoriNodeConfig& c) {
    // The placer's own subnet differs from the expected 3.7, so the recorded value cannot be a
    // copy of it.
    c.subnet = 0x01000000;
    c.subnet_policy = policy;
  });
  auto peer = start_live_node(*rt);
  ASSERT_TRUE(placer && peer);
  // The outer value() unwraps block_on; the inner Result says whether the connection succeeded.
  auto connected = rt->block_on([&]() -> asio::awaitable<Result<NodeId, AdapterError>> {
                         co_return co_await peer->node->connect_via(
                             placer->addr(), placer->node->noise_public_key(), placer->id());
                       }).value();
  ASSERT_TRUE(connected.ok()) << connected.error().message();
  Announcer* announcer = &peer->node->announcer();
  auto sent = rt->block_on([announcer]() {
                  return announcer->announce_set(tags_of({"region:us", "region:eu", "fleet:a"}));
                }).value();
  ASSERT_TRUE(sent.ok()) << sent.error().message();

  auto& placed = placer->node->subnet_state()->peer_subnets;
  // The announcement is handled asynchronously on the other node, so the table is polled until the
  // entry appears.
  EXPECT_TRUE(eventually([&]() -> bool { return placed.get(peer->id()) == SubnetId{0x03070000}; }));
  EXPECT_EQ(subnet_members_snapshot(placed),
            (std::vector<std::pair<NodeId, SubnetId>>{{peer->id(), SubnetId{0x03070000}}}));
  EXPECT_EQ(peer->node->subnet_state()->peer_subnets.size(), 0u);

  // A failed peer leaves the table.
  placer->node->egress()->hooks.forget_peer_records(peer->id());
  // Read at once without polling: the entry must be gone when forget_peer_records returns.
  EXPECT_FALSE(placed.contains(peer->id()));
  stop_live_node(*rt, *peer);
  stop_live_node(*rt, *placer);
  rt->stop();
}

}  // namespace
}  // namespace zev
