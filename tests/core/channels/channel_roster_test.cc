#include "core/channels/channel_roster.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace zev {
namespace {

ChannelKey key(std::string_view text) { return ChannelKey(ChannelName::create(text).value()); }

std::vector<NodeId> sorted(std::vector<NodeId> v) {
  std::sort(v.begin(), v.end());
  return v;
}

constexpr NodeId A = 0xA, B = 0xB, C = 0xC, D = 0xD, E = 0xE;

TEST(ChannelRoster, GroupRoundRobinTable) {
  ChannelRoster roster;
  const ChannelKey x = key("x");
  EXPECT_TRUE(roster.snapshot(x).empty());
  roster.add(x, A, std::nullopt);
  roster.add(x, B, std::nullopt);
  roster.add(x, C, std::string("g"));
  roster.add(x, D, std::string("g"));
  const std::vector<std::vector<NodeId>> want = {{A, B, C}, {A, B, D}, {A, B, C}, {A, B, D}};
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sorted(roster.snapshot(x)), want[i]);
  }
}

TEST(ChannelRoster, RemovingFromAGroupMovesTheLastMemberIntoTheSlot) {
  ChannelRoster roster;
  const ChannelKey x = key("x");
  for (NodeId id : {C, D, E}) roster.add(x, id, std::string("g"));
  EXPECT_EQ(roster.snapshot(x), std::vector<NodeId>{C});  // cursor 0 -> 1
  roster.remove(x, C);                                    // members E, D
  // The cursor carries on: turn 1 is D, turn 2 is E, turn 3 is D.
  EXPECT_EQ(roster.snapshot(x), std::vector<NodeId>{D});
  EXPECT_EQ(roster.snapshot(x), std::vector<NodeId>{E});
  EXPECT_EQ(roster.snapshot(x), std::vector<NodeId>{D});
}

TEST(ChannelRoster, PlacesAndEmptyEntries) {
  ChannelRoster roster;
  const ChannelKey x = key("x");
  const ChannelKey y = key("y");

  roster.add(x, A, std::string("g"));
  roster.add(x, A, std::nullopt);  // moves to the plain set; g goes
  EXPECT_EQ(roster.snapshot(x), std::vector<NodeId>{A});
  roster.add(x, A, std::nullopt);  // harmless
  roster.add(x, A, std::string("h"));
  roster.add(x, A, std::string("h"));
  EXPECT_EQ(roster.snapshot(x), std::vector<NodeId>{A});
  roster.add(x, B, std::string("h"));
  EXPECT_EQ(roster.snapshot(x), std::vector<NodeId>{B});  // the group's turn 1

  roster.remove(x, A);
  roster.remove(x, B);
  EXPECT_EQ(roster.channel_count(), 0u);
  EXPECT_FALSE(roster.has_peer_entry(A));
  roster.remove(x, A);  // absent: nothing happens

  // A group made again starts from cursor 0.
  roster.add(x, C, std::string("h"));
  roster.add(x, D, std::string("h"));
  EXPECT_EQ(roster.snapshot(x), std::vector<NodeId>{C});

  roster.add(y, C, std::nullopt);
  roster.remove(x, C);
  EXPECT_TRUE(roster.has_peer_entry(C));
  roster.remove(y, C);
  EXPECT_FALSE(roster.has_peer_entry(C));
}

TEST(ChannelRoster, SameHashDifferentNamesStayApart) {
  ChannelRoster roster;
  ChannelKey x = key("x");
  ChannelKey fake = key("z");
  fake.hash = x.hash;  // as if "z" collided with "x"
  roster.add(x, A, std::nullopt);
  EXPECT_TRUE(roster.snapshot(fake).empty());
}

TEST(ChannelRoster, EvictPeerLeavesEveryChannel) {
  ChannelRoster roster;
  const ChannelKey x = key("x");
  const ChannelKey y = key("y");
  roster.add(x, A, std::nullopt);
  roster.add(y, A, std::string("g"));
  roster.add(y, B, std::nullopt);
  auto left = roster.evict_peer(A);
  std::vector<std::string> names;
  for (const auto& k : left) names.emplace_back(k.name.text());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"x", "y"}));
  EXPECT_TRUE(roster.snapshot(x).empty());
  EXPECT_EQ(roster.snapshot(y), std::vector<NodeId>{B});
  EXPECT_EQ(roster.channel_count(), 1u);
  EXPECT_TRUE(roster.evict_peer(A).empty());
}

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
