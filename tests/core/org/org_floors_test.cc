/*
 * Pins down the OrgFloors record: its byte layout, the order in which its checks run, its size
 * limit and the rule that a merge only raises floors. Records are issued from a map, encoded and
 * then altered at known offsets, and check_floors reduces decoding and verifying to one short
 * verdict. The merge tests work on plain FloorMap tables without a store. The last test compares
 * bytes and verdicts with a Python implementation and is skipped when its tools are absent.
 */
#include "core/org/org_floors.h"

#include <gtest/gtest.h>

#include <sstream>

#include "core/org/org_support.h"
#include "platform/hex.h"
#include "platform/le_codec.h"

namespace zev {
namespace {

using testing::kOrgNow;

// Verification runs only on a record that decodes, so a structural error hides a bad signature.
// The verdict is "ok" or the number of the first error met.
std::string check_floors(ByteSpan b) {
  auto f = OrgFloors::decode(b);
  if (!f.ok()) return testing::verdict_text(err(f.error()));
  return testing::verdict_text(f->verify());
}

OrgFloors bundle(const std::map<EntityId, uint32_t>& floors, uint8_t seed = 1) {
  auto b = OrgFloors::issue_at(testing::org_key(seed), floors, kOrgNow);
  EXPECT_TRUE(b.ok());
  return *b;
}

// Ids made this way differ only in their first byte and so sort by `first`.
EntityId member_with(uint8_t first) {
  EntityId e;
  e.bytes[0] = first;
  return e;
}

// Without entries, 44 header bytes, with issued_at at 32 and the count at 40, are followed
// directly by the 64-byte signature: 44 + 64 = 108.
TEST(OrgFloors, EmptyBundleIs108Bytes) {
  const auto b = bundle({});
  const Bytes rec = b.encode();
  EXPECT_EQ(rec.size(), 108u);
  EXPECT_EQ(check_floors(rec), "ok");
  EXPECT_EQ(check_floors(ByteSpan(rec).first(107)), "0");
}

TEST(OrgFloors, DecodeLengthCountAndOrder) {
  const auto b = bundle({{member_with(1), 3}, {member_with(2), 0}, {member_with(3), 9}});
  const Bytes rec = b.encode();
  ASSERT_EQ(rec.size(), 108u + 3 * 36);
  auto back = OrgFloors::decode(rec);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, b);
  EXPECT_EQ(back->floors[1].generation, 0u);  // generation 0 stays in the bundle
  // Each row alters a copy of the good record. A count of 65537 gives 9 although the length is
  // wrong too, so the limit is checked before the length. Byte 80 starts the second id: 2 becomes
  // 1 and equals the first. Byte 116 starts the third: 3 becomes 0 and falls below the second.
  // Both give 10 rather than the signature's 2, so order comes before verification.
  struct Case {
    const char* name;
    Bytes bytes;
    const char* want;
  } cases[] = {
      {"one byte more", [&] { Bytes r = rec; r.push_back(0); return r; }(), "0"},
      {"count 65537 before length",
       [&] { Bytes r = rec; le::store32(r.data() + 40, 65'537); return r; }(), "9"},
      {"count 4 with 3 entries", [&] { Bytes r = rec; le::store32(r.data() + 40, 4); return r; }(),
       "0"},
      {"equal neighbours", [&] { Bytes r = rec; r[44 + 36] = 1; return r; }(), "10"},
      {"descending", [&] { Bytes r = rec; r[44 + 72] = 0; return r; }(), "10"},
      {"issued_at changed", [&] { Bytes r = rec; r[32] ^= 1; return r; }(), "2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check_floors(c.bytes), c.want);
  }
}

TEST(OrgFloors, FullBundleDecodes) {
  std::map<EntityId, uint32_t> many;
  for (uint32_t i = 0; i < kMaxRevocationFloorsPerBundle; ++i) {
    EntityId e;
    // The swap stores the counter big-endian: 256 becomes 00 00 01 00 and sorts after 255.
    le::store32(e.bytes.data() + 28, __builtin_bswap32(i));  // ascending bytewise
    many.emplace(e, i);
  }
  const auto b = bundle(many);
  const Bytes rec = b.encode();
  EXPECT_EQ(rec.size(), 108u + 36u * kMaxRevocationFloorsPerBundle);
  EXPECT_EQ(check_floors(rec), "ok");
  // The generated ids have a zero first byte, so this id is new and brings the map to one over the
  // limit.
  many.emplace(member_with(0xff), 1);
  EXPECT_EQ(OrgFloors::issue_at(testing::org_key(1), many, kOrgNow).error(),
            OrgAuthorityError::TooManyFloors);
}

TEST(OrgFloors, MergeOnlyRaises) {
  const auto b = bundle({{member_with(1), 5}, {member_with(2), 0}});
  const OrgId org = b.org;
  const OrgId other = testing::org_key(9).org_id();
  struct Case {
    std::optional<uint32_t> before;
    uint32_t after;
    size_t counted;
  } cases[] = {{7, 7, 0}, {4, 5, 1}, {std::nullopt, 5, 1}, {5, 5, 0}};
  for (const auto& c : cases) {
    FloorMap t;
    if (c.before) t[{org, member_with(1)}] = *c.before;
    t[{other, member_with(1)}] = 2;  // another org's floor is left alone
    EXPECT_EQ(b.merge_into(t), c.counted);
    EXPECT_EQ(floor_of(t, org, member_with(1)), c.after);
    EXPECT_EQ(t.count({org, member_with(2)}), 0u);  // generation 0 makes no entry
    EXPECT_EQ(floor_of(t, other, member_with(1)), 2u);
  }
}

TEST(OrgFloors, MergeWalksTheTableInMemberOrderAndLooksUpEntriesOutOfIt) {
  // A table with other orgs' pairs on both sides and this org's pairs
  // between and equal to the entries; the entries in order, then one out of
  // order (a record built in memory, not decoded).
  const OrgId org = testing::org_key(1).org_id();
  // All zeros and all 0xff sort before and after the org's key, so its pairs lie in the middle of
  // the table and the walk has neighbours it must not touch.
  OrgId below{};
  OrgId above{};
  above.fill(0xff);
  FloorMap table{{{below, member_with(5)}, 9}, {{above, member_with(5)}, 9},
                 {{org, member_with(2)}, 3},   {{org, member_with(4)}, 8},
                 {{org, member_with(9)}, 1}};
  // Filled in by hand and never signed. merge_into works on it all the same, so verifying is a
  // separate step for the caller.
  OrgFloors b;
  b.org = org;
  b.floors = {{member_with(1), 2}, {member_with(2), 6}, {member_with(3), 0}, {member_with(4), 7},
              {member_with(7), 1}, {member_with(9), 4}, {member_with(0), 5}};
  // Raised are members 1, 2, 7, 9 and the out-of-order 0. Member 3 carries generation 0, and
  // member 4 already has 8 against 7.
  EXPECT_EQ(b.merge_into(table), 5u);
  EXPECT_EQ(table, (FloorMap{{{below, member_with(5)}, 9}, {{above, member_with(5)}, 9},
                             {{org, member_with(0)}, 5},   {{org, member_with(1)}, 2},
                             {{org, member_with(2)}, 6},   {{org, member_with(4)}, 8},
                             {{org, member_with(7)}, 1},   {{org, member_with(9)}, 4}}));
}

TEST(OrgFloors, AgreesWithPythonPeer) {
  if (!testing::have_org_peer()) {
    GTEST_SKIP() << "python3-nacl, python3-cryptography or b3sum missing (scripts/setup)";
  }
  const auto b = bundle({{testing::org_member(3), 4}, {testing::org_member(5), 0}});
  const Bytes ours = b.encode();
  // Python gets a list, so it has to be sorted here; on the C++ side the map does that.
  std::string entries = "sorted([(op.pub(3), 4), (op.pub(5), 0)])";
  auto lines = testing::run_org_peer(
      "f = " + testing::py_bytes(ours) + "\n"
      "print(op.verdict(op.check_floors, f))\n"
      "print(op.flips(op.check_floors, f))\n"
      "print(op.floors(1, " + std::to_string(kOrgNow) + ", " + entries + ").hex())\n");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "ok");
  // Both sides must reject each altered copy for the same reason, not merely reject it.
  EXPECT_EQ(lines[1], testing::flip_verdicts(ours, check_floors));
  std::istringstream verdicts(lines[1]);
  for (std::string v; verdicts >> v;) EXPECT_NE(v, "ok");
  // Ed25519 signatures are deterministic, so the whole record can be compared, signature included.
  EXPECT_EQ(lines[2], hex_encode(ours));
}

}  // namespace
}  // namespace zev
