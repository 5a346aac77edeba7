/*
 * Checks ChannelRoster, which records the nodes subscribed to a channel and picks the recipients
 * of a publication. A node sits either in a channel's plain set or in a named group; snapshot
 * returns the plain nodes plus one member per group, and advances that group's cursor. Calling
 * snapshot therefore changes what the next call returns, so the order of the checks in these tests
 * matters. A second index from node to channels supports eviction and must stay in step with adds
 * and removes.
 */
#include "core/channels/channel_roster.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace zev {
namespace {

ChannelKey key(std::string_view text) { return ChannelKey(ChannelName::create(text).value()); }

// Used where a test cares which nodes are returned but not in what order.
std::vector<NodeId> sorted(std::vector<NodeId> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Values rise from kA to kE, so the expected lists below can be written in letter order and still
// match sorted output.
constexpr NodeId kA = 0xA, kB = 0xB, kC = 0xC, kD = 0xD, kE = 0xE;

// kA and kB are plain and appear in every snapshot; kC and kD share group "g" and take turns, so
// four snapshots give C, D, C, D.
TEST(ChannelRoster, GroupRoundRobinTable) {
  ChannelRoster roster;
  const ChannelKey x = key("x");
  EXPECT_TRUE(roster.snapshot(x).empty());
  roster.add(x, kA, std::nullopt);
  roster.add(x, kB, std::nullopt);
  roster.add(x, kC, std::string("g"));
  roster.add(x, kD, std::string("g"));
  const std::vector<std::vector<NodeId>> want = {{kA, kB, kC}, {kA, kB, kD}, {kA, kB, kC}, {kA, kB, kD}};
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sorted(roster.snapshot(x)), want[i]);
  }
}

// The way a member is removed affects whose turn comes next. Members C, D, E become E, D when C
// goes, and cursor 1 modulo 2 picks D. Shifting the others down would leave D, E and pick E
// instead.
TEST(ChannelRoster, RemovingFromAGroupMovesTheLastMemberIntoTheSlot) {
  ChannelRoster roster;
  const ChannelKey x = key("x");
  for (NodeId id : {kC, kD, kE}) roster.add(x, id, std::string("g"));
  EXPECT_EQ(roster.snapshot(x), std::vector<NodeId>{kC});  // cursor 0 -> 1
  roster.remove(x, kC);                                    // members kE, kD
  // The cursor carries on: turn 1 is kD, turn 2 is kE, turn 3 is kD.
  EXPECT_EQ(roster.snapshot(x), std::vector<NodeId>{kD});
  EXPECT_EQ(roster.snapshot(x), std::vector<NodeId>{kE});
  EXPECT_EQ(roster.snapshot(x), std::vector<NodeId>{kD});
}

// A node has one place per channel, so adding it elsewhere in the same channel moves it. When the
// last node leaves, the channel entry and the node's index entry go as well.
TEST(ChannelRoster, PlacesAndEmptyEntries) {
  ChannelRoster roster;
  const ChannelKey x = key("x");
  const ChannelKey y = key("y");

  roster.add(x, kA, std::string("g"));
  roster.add(x, kA, std::nullopt);  // moves to the plain set; g goes
  EXPECT_EQ(roster.snapshot(x), std::vector<NodeId>{kA});
  roster.add(x, kA, std::nullopt);  // harmless
  roster.add(x, kA, std::string("h"));
  // A repeated add must not make a second member. With kA listed twice, turn 1 below would fall on
  // kA again and not on kB.
  roster.add(x, kA, std::string("h"));
  EXPECT_EQ(roster.snapshot(x), std::vector<NodeId>{kA});
  roster.add(x, kB, std::string("h"));
  EXPECT_EQ(roster.snapshot(x), std::vector<NodeId>{kB});  // the group's turn 1

  roster.remove(x, kA);
  roster.remove(x, kB);
  EXPECT_EQ(roster.channel_count(), 0u);
  EXPECT_FALSE(roster.has_peer_entry(kA));
  roster.remove(x, kA);  // absent: nothing happens

  // kA group made again starts from cursor 0.
  roster.add(x, kC, std::string("h"));
  roster.add(x, kD, std::string("h"));
  EXPECT_EQ(roster.snapshot(x), std::vector<NodeId>{kC});

  // kC is now in both channels, so its index entry has to outlive the removal from x and disappear
  // with the removal from y.
  roster.add(y, kC, std::nullopt);
  roster.remove(x, kC);
  EXPECT_TRUE(roster.has_peer_entry(kC));
  roster.remove(y, kC);
  EXPECT_FALSE(roster.has_peer_entry(kC));
}

// Lookup has to compare the name as well as the hash, otherwise a collision would deliver to
// another channel's subscribers.
TEST(ChannelRoster, SameHashDifferentNamesStayApart) {
  ChannelRoster roster;
  ChannelKey x = key("x");
  ChannelKey fake = key("z");
  fake.hash = x.hash;  // as if "z" collided with "x"
  roster.add(x, kA, std::nullopt);
  EXPECT_TRUE(roster.snapshot(fake).empty());
}

TEST(ChannelRoster, EvictPeerLeavesEveryChannel) {
  ChannelRoster roster;
  const ChannelKey x = key("x");
  const ChannelKey y = key("y");
  roster.add(x, kA, std::nullopt);
  roster.add(y, kA, std::string("g"));
  roster.add(y, kB, std::nullopt);
  // The returned keys tell the caller which channels the node left, whether its place was plain or
  // in a group. Their order is not relied on, hence the sort.
  auto left = roster.evict_peer(kA);
  std::vector<std::string> names;
  for (const auto& k : left) names.emplace_back(k.name.text());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"x", "y"}));
  EXPECT_TRUE(roster.snapshot(x).empty());
  EXPECT_EQ(roster.snapshot(y), std::vector<NodeId>{kB});
  // Channel x lost its last node and is gone; y stays because kB is still in it.
  EXPECT_EQ(roster.channel_count(), 1u);
  EXPECT_TRUE(roster.evict_peer(kA).empty());
}

TEST(ChannelRoster, PeerIndexCountsChannelsNotPlaces) {
  ChannelRoster roster;
  const ChannelKey x = key("x");
  const ChannelKey y = key("y");
  EXPECT_EQ(roster.peer_channel_count(kA), 0u);
  EXPECT_FALSE(roster.holds(kA, x));
  roster.add(x, kA, std::nullopt);
  // Moving into a group of the same channel is still one channel.
  roster.add(x, kA, std::string("g"));
  roster.add(y, kA, std::nullopt);
  EXPECT_EQ(roster.peer_channel_count(kA), 2u);
  EXPECT_TRUE(roster.holds(kA, x));
  EXPECT_FALSE(roster.holds(kB, x));
  roster.remove(x, kA);
  EXPECT_FALSE(roster.holds(kA, x));
  EXPECT_EQ(roster.peer_channel_count(kA), 1u);
}

// 40 plain nodes and 5 groups of one member each give 45 entries. The ids 1 to 40 and 100 to 104
// do not overlap, and sorting puts any duplicate next to its twin for adjacent_find.
TEST(ChannelRoster, LargeSnapshotsListEachNodeOnce) {
  ChannelRoster roster;
  const ChannelKey x = key("x");
  for (NodeId id = 1; id <= 40; ++id) roster.add(x, id, std::nullopt);
  for (int g = 0; g < 5; ++g) roster.add(x, 100 + g, "g" + std::to_string(g));
  auto snap = roster.snapshot(x);
  EXPECT_EQ(snap.size(), 45u);
  auto s = sorted(snap);
  EXPECT_EQ(std::adjacent_find(s.begin(), s.end()), s.end());
}

}  // namespace
}  // namespace zev
