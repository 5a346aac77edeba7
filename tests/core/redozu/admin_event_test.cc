/*
 * Pins the binary encoding of admin events and of the proposals that form a subset of them. Values
 * are encoded, compared with fixed hex and decoded back, so a reordered variant or field breaks a
 * row. A second test ties the two index ranges together, and a third lists input the decoders must
 * refuse, with the kind of error for events.
 */
#include "core/redozu/admin_event.h"

#include <gtest/gtest.h>

#include "platform/hex.h"

namespace zev {
namespace {

TEST(AdminEventCodec, EncodingsByVariant) {
  struct Case {
    const char* name;
    AdminEvent event;
    std::string hex;
  };
  // A row is the variant's index, then its fields in order, with integers as varints. An optional
  // drain adds a tag, 00 or 01, while DrainNode's required duration has none. Durations are
  // seconds, then nanoseconds: 90 s is 5a 00. Lists and strings start with their length: {1, 128}
  // is 02 01 8001.
  const Case cases[] = {
      {"enter maintenance, no drain", EnterMaintenance{5, std::nullopt}, "000500"},
      {"enter maintenance, 90 s", EnterMaintenance{5, WideDuration::from_secs(90)}, "0005015a00"},
      {"enter maintenance, sub-second", EnterMaintenance{1, WideDuration{0, 500'000'000}}, "0001010080cab5ee01"},
      {"exit maintenance, 2-byte node", ExitMaintenance{300}, "01ac02"},
      {"drain", DrainNode{1, WideDuration::from_secs(2)}, "02010200"},
      {"cordon", CordonNode{7}, "0307"},
      {"uncordon", UncordonNode{7}, "0407"},
      {"restart all", RestartAllDaemons{7}, "0507"},
      {"clear avoid list", ClearAvoidList{7}, "0607"},
      {"drop replicas, none", DropReplicas{3, {}}, "070300"},
      {"drop replicas, two", DropReplicas{3, {1, 128}}, "070302018001"},
      {"invalidate placement", InvalidatePlacement{7}, "0807"},
      {"freeze 5 min", FreezeCluster{WideDuration::from_secs(300)}, "09ac0200"},
      {"thaw", ThawCluster{}, "0a"},
      {"flush local", FlushAvoidLists{AvoidFlushLocal{4}}, "0b0004"},
      {"flush on peer", FlushAvoidLists{AvoidFlushOnPeer{4}}, "0b0104"},
      {"flush global", FlushAvoidLists{AvoidFlushGlobal{}}, "0b02"},
      {"force evict", ForceEvictReplica{9, 4}, "0c0904"},
      {"force restart", ForceRestartDaemon{DaemonRef{1, "ab"}}, "0d01026162"},
      {"force cutover", ForceCutover{9, 4}, "0e0904"},
      {"kill migration", KillMigration{2}, "0f02"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes bytes = encode_admin_event(c.event);
    EXPECT_EQ(hex_encode(bytes), c.hex);
    auto back = decode_admin_event(bytes);
    ASSERT_TRUE(back.ok()) << back.error().debug();
    EXPECT_EQ(*back, c.event);
  }
}

TEST(AdminEventCodec, ProposalsUseTheirOwnIndexAndMapToEventsNinePlacesOn) {
  struct Case {
    IceActionProposal proposal;
    std::string hex;
    std::string_view kind;
  };
  // Proposals count from 0 to 6, the matching events from 9 to 15. FlushAvoidLists, for instance,
  // is 02 here and 0b as an event, while its scope index 02 is the same in both.
  const Case cases[] = {
      {FreezeCluster{WideDuration::from_secs(60)}, "003c00", "FreezeCluster"},
      {ThawCluster{}, "01", "ThawCluster"},
      {FlushAvoidLists{AvoidFlushGlobal{}}, "0202", "FlushAvoidLists"},
      {ForceEvictReplica{1, 2}, "030102", "ForceEvictReplica"},
      {ForceRestartDaemon{DaemonRef{3, ""}}, "040300", "ForceRestartDaemon"},
      {ForceCutover{1, 2}, "050102", "ForceCutover"},
      {KillMigration{8}, "0608", "KillMigration"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    const Bytes bytes = encode_ice_proposal(c.proposal);
    EXPECT_EQ(hex_encode(bytes), c.hex);
    auto back = decode_ice_proposal(bytes);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, c.proposal);
    const AdminEvent e = to_admin_event(c.proposal);
    EXPECT_EQ(e.index(), c.proposal.index() + kFirstIceEventIndex);
    EXPECT_TRUE(is_ice_event(e));
    EXPECT_EQ(event_kind_name(e), c.kind);
    // The event's encoding is the proposal's with the index moved by nine.
    Bytes shifted = bytes;
    // Adding to the first byte is enough because 6 + 9 = 15 is still a one-byte varint.
    shifted[0] = static_cast<uint8_t>(shifted[0] + kFirstIceEventIndex);
    EXPECT_EQ(encode_admin_event(e), shifted);
  }
  // InvalidatePlacement has index 8, the last one before the ICE range.
  EXPECT_FALSE(is_ice_event(InvalidatePlacement{1}));
  // The kind name is not simply the type's name: CordonNode reports "Cordon".
  EXPECT_EQ(event_kind_name(CordonNode{1}), "Cordon");
}

TEST(AdminEventCodec, DecodeRefusesMalformedInput) {
  struct Case {
    const char* name;
    std::string hex;
    CodecErrorKind kind;
  };
  // The nanoseconds in the third row decode to 1,000,000,000. They are refused, not carried over
  // into the seconds. In the last row 0a is a complete ThawCluster, so a valid event with anything
  // behind it fails too.
  const Case cases[] = {
      {"index past the last variant", "10", CodecErrorKind::Deserialize},
      {"flush scope index 3", "0b03", CodecErrorKind::Deserialize},
      {"nanoseconds of a whole second", "09018094ebdc03", CodecErrorKind::Deserialize},
      {"missing node", "03", CodecErrorKind::EndOfBuffer},
      {"bad option tag", "000102", CodecErrorKind::BadOption},
      {"trailing byte", "0a00", CodecErrorKind::TrailingBytes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = hex_decode(c.hex);
    // Checked on its own so that a typing error in the table is not taken for a refusal by the
    // decoder.
    ASSERT_TRUE(decoded.ok());
    const Bytes bytes = *decoded;
    auto r = decode_admin_event(bytes);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, c.kind) << r.error().debug();
  }
  // The last proposal has index 6, although 7 is a valid index for an admin event.
  Bytes seven = {0x07};
  EXPECT_FALSE(decode_ice_proposal(seven).ok());
}

}  // namespace
}  // namespace zev
