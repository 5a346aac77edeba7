/*
 * Tests the text forms of invite arguments in both directions: parsing ids, rights and channel
 * names, and rendering rights, a JSON summary and a root fingerprint. Most tests walk a table that
 * pairs input with a value or an exact error text, so rewording a message breaks them. The
 * fingerprint test also compares against an outside b3sum when it is available.
 */
#include "core/enrollment/invite_args.h"

#include <gtest/gtest.h>

#include <string>

#include "core/capabilities/strict_json.h"
#include "core/node_state/b3sum_support.h"
#include "platform/hex.h"

namespace zev {
namespace invite_args_test {

// Half lower and half upper case, so one id covers both digit cases on input and lower case on
// output.
const std::string kHex64 = std::string(32, 'a') + std::string(32, 'B');

// The two parsers differ on surrounding space: the org parser trims it, the subject parser refuses
// it. Both strip repeated "0x" prefixes but not "0X".
TEST(InviteArgs, IdParsersAcceptOnlyTheirOwnForms) {
  const char* subject_err = "subject must be a full 64-hex entity id";
  const char* org_err = "an org id is 64 hex characters";
  struct Case {
    std::string text;
    bool subject_ok;
    bool org_ok;
  };
  const Case cases[] = {
      {kHex64, true, true},
      {"0x0x" + kHex64, true, true},
      {"0X" + kHex64, false, false},
      {kHex64.substr(1), false, false},
      {" " + kHex64 + " ", false, true},
      // A space before the prefix keeps it: the org parser trims first.
      {"\xe2\x80\x83" "0x" + kHex64 + "\t", false, true},
      {"0x", false, false},
      {"", false, false},
      {kHex64 + "00", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto s = parse_subject_id(c.text);
    // Checked before `error()` or the value is read, because only one of them is there.
    ASSERT_EQ(s.ok(), c.subject_ok);
    if (!c.subject_ok) {
      EXPECT_EQ(s.error(), subject_err);
    }
    auto o = parse_invite_org_id(c.text);
    ASSERT_EQ(o.ok(), c.org_ok);
    if (!c.org_ok) {
      EXPECT_EQ(o.error(), org_err);
    }
    if (c.subject_ok) {
      EXPECT_EQ(hex_encode(s->span()), std::string(32, 'a') + std::string(32, 'b'));
    }
  }
  // Stripping repeats until the text no longer starts with lowercase "0x", so two prefixes go and
  // "0X" stays.
  EXPECT_EQ(trim_hex_prefix("0x0x0Xab"), "0Xab");
  EXPECT_EQ(trim_hex_prefix(" 0xab"), " 0xab");
}

TEST(InviteArgs, OfferIdTakesExactly32DigitsInEitherCase) {
  const std::string lower = "00112233445566778899aabbccddeeff";
  const std::string upper = "00112233445566778899AABBCCDDEEFF";
  ASSERT_TRUE(parse_offer_id(lower).ok());
  EXPECT_EQ(parse_offer_id(upper).value(), parse_offer_id(lower).value());
  EXPECT_EQ(offer_id_text(parse_offer_id(upper).value()), lower);
  // The "0x" entry is still 32 characters long, so it is refused for its 'x' and not for its
  // length. The others are 30, 34, 33 and 0 characters.
  for (const std::string& bad : {lower.substr(2), lower + "00", "0x" + lower.substr(2),
                                 " " + lower, std::string()}) {
    SCOPED_TRACE(bad);
    auto r = parse_offer_id(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "offer id must be 32 hex characters");
  }
}

// The bits are attach 1, route 2 and export 4, joined by OR: " Route , EXPORT " gives 2 | 4 = 6,
// and a repeated attach adds nothing. An empty piece is refused wherever it stands.
TEST(InviteArgs, RouteFlagsParseTrimmedCaseFoldedPieces) {
  struct Case {
    std::string text;
    int flags;  // -1: refused
    std::string piece;
  };
  const Case cases[] = {
      {"attach", 1, ""},
      {" Route , EXPORT ", 6, ""},
      {"attach,attach,route", 3, ""},
      {"attach,route,export", 7, ""},
      {"\xe3\x80\x80route\xc2\xa0", 2, ""},
      {"", -1, ""},
      {"attach,,route", -1, ""},
      {",attach", -1, ""},
      {"attach,", -1, ""},
      {"Admin", -1, "admin"},
      {"route, Export ,Bogus ", -1, "bogus"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_route_flags(c.text);
    if (c.flags >= 0) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(*r, c.flags);
    } else {
      // The message quotes the refused piece after trimming and lowercasing, so "Admin" is
      // reported as "admin".
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), "unknown right `" + c.piece +
                               "`; expected a comma-separated subset of attach, route, export");
    }
  }
  EXPECT_EQ(render_route_flags(0), "");
  EXPECT_EQ(render_route_flags(7), "attach,route,export");
  // 10 is 8 + 2; bit 8 has no name and is left out of the text.
  EXPECT_EQ(render_route_flags(10), "route");
  EXPECT_EQ(render_route_flags(5), "attach,export");
}

// Pieces are trimmed as for route flags but not case-folded, so "Publish" is refused and quoted as
// typed. The bits are publish 1 and subscribe 2.
TEST(InviteArgs, ChannelRightsAreCaseSensitive) {
  struct Case {
    std::string text;
    int rights;
    std::string piece;
  };
  const Case cases[] = {
      {"publish", 1, ""},
      {" publish , subscribe ", 3, ""},
      {"subscribe,subscribe", 2, ""},
      {"Publish", -1, "Publish"},
      {"publish,", -1, ""},
      {"", -1, ""},
      {" read ", -1, "read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_channel_rights(c.text);
    if (c.rights >= 0) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(*r, c.rights);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(),
                "channel rights are `publish` and/or `subscribe`, not `" + c.piece + "`");
    }
  }
  EXPECT_EQ(render_channel_rights(3), "publish,subscribe");
  EXPECT_EQ(render_channel_rights(2), "subscribe");
  EXPECT_EQ(render_channel_rights(4), "");
}

TEST(InviteArgs, ChannelSummaryCarriesTheNamesHashAndRoot) {
  auto bad = parse_channel_name_arg("");
  ASSERT_FALSE(bad.ok());
  // `rfind` with position 0 tests for a prefix, leaving the rest of the reason free to change.
  EXPECT_EQ(bad.error().rfind("channel ``: ", 0), 0u) << bad.error();

  ChannelName name = parse_channel_name_arg("ops.alerts").value();
  ByteArray<32> root{};
  root.fill(0xc1);
  const std::string json = channel_summary_json(name, EntityId(root), 3);
  auto v = read_strict_json(json).value();
  // The exact count makes an added member fail here, and the indexes below pin the member order,
  // which is alphabetical by key.
  ASSERT_EQ(v.members.size(), 4u);
  EXPECT_EQ(v.members[0].key, "canonical_hash");
  EXPECT_EQ(v.members[0].value.text, channel_hash(name).to_string());
  EXPECT_EQ(v.members[0].value.text.size(), 18u);
  EXPECT_EQ(v.members[1].key, "channel");
  EXPECT_EQ(v.members[1].value.text, "ops.alerts");
  EXPECT_EQ(v.members[2].key, "rights");
  EXPECT_EQ(v.members[2].value.text, "publish,subscribe");
  EXPECT_EQ(v.members[3].key, "root");
  EXPECT_EQ(v.members[3].value.text, hex_encode(root));
}

// The fixed vectors come first, so they are still checked when b3sum is missing and the rest is
// skipped.
TEST(InviteArgs, RootFingerprintMatchesB3sum) {
  // Fixed vectors from b3sum over the label and the key.
  ByteArray<32> counting{};
  // Distinct bytes 0 to 31 would expose a key hashed in the wrong order, which the all-equal keys
  // can't show.
  for (size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<uint8_t>(i);
  ByteArray<32> ones{};
  ones.fill(0xff);
  EXPECT_EQ(root_fingerprint(EntityId(counting)), "C86F-982D-E56E-369F");
  EXPECT_EQ(root_fingerprint(EntityId(ones)), "6375-0B39-3220-F89B");

  ByteArray<32> key{};
  key.fill(0x5a);
  const std::string_view label = "zev-edev root-fingerprint v1";
  Bytes input;
  input.reserve(label.size() + key.size());
  // The label runs straight into the key, with no separator, length or terminator between them.
  for (char c : label) input.push_back(static_cast<uint8_t>(c));
  input.insert(input.end(), key.begin(), key.end());
  auto b3 = testing::b3sum({}, input);
  if (!b3) GTEST_SKIP() << "b3sum missing";
  std::string want;
  // Takes the first 8 digest bytes as 16 uppercase hex digits, with a dash before bytes 2, 4 and
  // 6, so digits c86f982d start as C86F-982D. With 3 dashes the text is 19 characters long.
  for (size_t i = 0; i < 8; ++i) {
    if (i == 2 || i == 4 || i == 6) want += '-';
    for (char c : b3->substr(2 * i, 2)) want += static_cast<char>(std::toupper(c));
  }
  EXPECT_EQ(root_fingerprint(EntityId(key)), want);
  EXPECT_EQ(want.size(), 19u);
}

}  // namespace invite_args_test
}  // namespace zev
