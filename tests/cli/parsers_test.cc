/*
 * Runs the command-line parsers over tables of good and bad arguments and compares both the values
 * and the exact error texts. Some parsers return a bare message, while others return a CLI error
 * with code 2 whose text names the option. Many rows fix the order of the steps, from trimming and
 * prefix removal to the digit and length checks, because that order decides which message an
 * argument with two faults gets.
 */
#include "cli/parsers.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "platform/hex.h"

namespace zev {
namespace {

const std::string kHex64 = std::string(64, 'a');

TEST(Parsers, U64DecOrHex) {
  struct C {
    std::string in;
    std::optional<uint64_t> v;
    std::string e;
  };
  // Trimming includes Unicode spaces such as U+00A0 and U+3000. 0x or 0X selects hex, and a plus
  // sign may follow the prefix. No digits at all has its own message, while a lone sign counts as
  // a bad digit. The limit is exact: 18446744073709551615 passes and one more is too large.
  const std::vector<C> cases = {
      {" 42 ", 42, ""},
      {"\u00a042\u3000", 42, ""},
      {"0x2A", 42, ""},
      {"0X2a", 42, ""},
      {"+7", 7, ""},
      {"0x+ff", 255, ""},
      {"18446744073709551615", UINT64_MAX, ""},
      {"0xFFFFFFFFFFFFFFFF", UINT64_MAX, ""},
      {"0x", {}, "invalid hex: cannot parse integer from empty string"},
      {"", {}, "invalid integer: cannot parse integer from empty string"},
      {"+", {}, "invalid integer: invalid digit found in string"},
      {"-1", {}, "invalid integer: invalid digit found in string"},
      {"18446744073709551616", {}, "invalid integer: number too large to fit in target type"},
      {"0x10000000000000000", {}, "invalid hex: number too large to fit in target type"},
      {"0x1_0", {}, "invalid hex: invalid digit found in string"},
      {"1 2", {}, "invalid integer: invalid digit found in string"},
  };
  for (const C& c : cases) {
    auto r = parse_u64_dec_or_hex(c.in);
    if (c.v) {
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.error();
      EXPECT_EQ(*r, *c.v) << c.in;
    } else {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error(), c.e) << c.in;
    }
  }
}

// Every hex-taking option with its exact texts. Characters are checked before
// the length: a leading space on an odd-length text is a bad character.
TEST(Parsers, Hex32AndItsOptionForms) {
  using Parse = std::function<std::optional<std::string>(const std::string&)>;
  // Each lambda reduces its parser to an optional error text, with nullopt for success, so that
  // parsers with different result types share one table. Decoded values are checked after the
  // loop.
  const Parse hex32 = [](const std::string& in) -> std::optional<std::string> {
    auto r = parse_hex32(in);
    if (r.ok()) return std::nullopt;
    return r.error();
  };
  const Parse psk = [](const std::string& in) -> std::optional<std::string> {
    auto r = parse_psk_hex(in);
    if (r.ok()) return std::nullopt;
    // The table holds only messages, so the exit code is checked here.
    EXPECT_EQ(r.error().code, 2);
    return r.error().message;
  };
  const Parse owner = [](const std::string& in) -> std::optional<std::string> {
    auto r = parse_owner_root(in);
    if (r.ok()) return std::nullopt;
    EXPECT_EQ(r.error().code, 2);
    return r.error().message;
  };
  struct C {
    // Points at one of the lambdas above, which must outlive the table.
    const Parse* parse;
    std::string in;
    std::optional<std::string> error;
  };
  const std::string psk_head = "--psk-hex must be exactly 32 bytes of hex: ";
  // parse_hex32 removes a repeated 0x, but a 0x behind 0X stays and its x is reported. Positions
  // count from after the trimming and prefix removal. An odd digit count is reported before a
  // wrong byte count: 63 digits are odd, while 62 are 31 bytes.
  const std::vector<C> cases = {
      {&hex32, "0x0x" + kHex64, std::nullopt},
      {&hex32, "  0X" + kHex64 + "\n", std::nullopt},
      {&hex32, std::string(62, 'a'), "expected 32 bytes, got 31"},
      {&hex32, std::string(66, 'a'), "expected 32 bytes, got 33"},
      {&hex32, "", "expected 32 bytes, got 0"},
      {&hex32, std::string(63, 'a'), "invalid hex: Odd number of digits"},
      {&hex32, "0X0x" + kHex64.substr(2), "invalid hex: Invalid character 'x' at position 1"},
      {&hex32, "zz" + kHex64.substr(2), "invalid hex: Invalid character 'z' at position 0"},
      {&hex32, "z" + kHex64.substr(2), "invalid hex: Invalid character 'z' at position 0"},
      {&hex32, "a b" + kHex64.substr(2), "invalid hex: Invalid character ' ' at position 1"},
      {&psk, kHex64, std::nullopt},
      {&psk, " 0x" + kHex64 + " ", std::nullopt},
      {&psk, "abc", psk_head + "invalid hex: Odd number of digits"},
      {&psk, "abcz", psk_head + "invalid hex: Invalid character 'z' at position 3"},
      {&psk, std::string(62, 'a'), psk_head + "expected 32 bytes, got 31"},
      {&owner, "0X" + kHex64, std::nullopt},
      {&owner, kHex64, std::nullopt},
      // --owner-root is not trimmed: a leading space is a bad character.
      {&owner, " " + kHex64.substr(1), "--owner-root: invalid hex: Invalid character ' ' at position 0"},
      {&owner, " " + kHex64, "--owner-root: invalid hex: Invalid character ' ' at position 0"},
      {&owner, "0x" + kHex64.substr(2), "--owner-root must be 32 bytes (64 hex chars), got 31"},
      {&owner, std::string(63, 'a'), "--owner-root: invalid hex: Odd number of digits"},
      // Only one prefix is removed.
      {&owner, "0x0x" + kHex64, "--owner-root: invalid hex: Invalid character 'x' at position 1"},
      {&owner, "0x\xc3\xa9" + kHex64, "--owner-root: invalid hex: Invalid character '\u00c3' at position 0"},
  };
  // In the last row the two-byte letter after the prefix is reported by its first byte alone,
  // 0xc3, shown as the character U+00C3.
  for (const C& c : cases) {
    EXPECT_EQ((*c.parse)(c.in), c.error) << c.in;
  }
  // The first two digits become byte 0 and the last two byte 31, so the bytes keep the order of
  // the text.
  auto v = parse_hex32("00" + std::string(62, 'f'));
  ASSERT_TRUE(v.ok());
  EXPECT_EQ((*v)[0], 0);
  EXPECT_EQ((*v)[31], 0xff);
  auto key = parse_psk_hex(kHex64);
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(key->span()[0], 0xaa);
}

// A 32-byte hash names a single-chunk blob (size 0, the hex as typed in its
// location); anything else must be an encoded reference.
TEST(Parsers, BlobRefArgument) {
  // Upper and lower case are mixed so that a location rebuilt from the decoded bytes would not
  // match the typed one.
  const std::string mixed = "0123456789AbCdEf0123456789aBcDeF0123456789abcdef0123456789ABCDEF";
  // Size 3 and its own location set this reference apart from the size 0 form made from a bare
  // hash.
  const BlobRef framed{SmallBlobRef{hex_decode_array<32>(mixed).value(), 3, "zori://x"}};
  const std::string framed_hex = hex_encode(framed.encode());
  struct C {
    std::string in;
    std::optional<BlobRef> ref;
    std::string error;  // when no reference
  };
  // Spaces and one prefix are removed before the location is built, so the first two rows give
  // equal references. Errors quote the argument with its prefix. 62 digits decode to 31 bytes,
  // which is not a hash length, so they are treated as an encoded reference.
  const C cases[] = {
      {mixed, BlobRef{SmallBlobRef{hex_decode_array<32>(mixed).value(), 0, "zori://" + mixed}}, ""},
      {" 0X" + mixed + "\n", BlobRef{SmallBlobRef{hex_decode_array<32>(mixed).value(), 0, "zori://" + mixed}}, ""},
      {framed_hex, framed, ""},
      {"0x" + framed_hex, framed, ""},
      {"zz", std::nullopt, "--blob-ref `zz` is not valid hex: Invalid character 'z' at position 0"},
      {"abc", std::nullopt, "--blob-ref `abc` is not valid hex: Odd number of digits"},
      {"0x0x" + mixed, std::nullopt,
       "--blob-ref `0x0x" + mixed + "` is not valid hex: Invalid character 'x' at position 1"},
      {"", std::nullopt, "--blob-ref `` decoded to an empty BlobRef"},
      {"0x", std::nullopt, "--blob-ref `0x` decoded to an empty BlobRef"},
      {std::string(62, 'a'), std::nullopt, "--blob-ref `" + std::string(62, 'a') + "` decoded to an empty BlobRef"},
      {"b0b1b2b304", std::nullopt,
       "--blob-ref `b0b1b2b304` is neither a 32-byte hash nor a valid encoded BlobRef: blob ref version 4 not "
       "supported"},
  };
  for (const C& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = parse_blob_ref_arg(c.in, "--blob-ref");
    if (c.ref) {
      ASSERT_TRUE(r.ok()) << r.error().message;
      EXPECT_EQ(*r, *c.ref);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().code, 2);
      EXPECT_EQ(r.error().message, c.error);
    }
  }
}

TEST(Parsers, BindAddress) {
  const std::string literal = "--bind/profile bind must be an IP:port literal";
  const std::string multicast = "--bind must be a local interface or wildcard, not multicast or broadcast";
  struct C {
    std::string in, out, e;
  };
  // Addresses come back in canonical form: of two equally long zero runs, the first is shortened
  // to "::". Port 0 is accepted and 65536 is not. Host names, octets with a leading zero, IPv6
  // with a port but no brackets, and scopes given by name rather than number all fail as literals.
  // Multicast and broadcast addresses parse, but are then refused with their own message.
  const std::vector<C> cases = {
      {"0.0.0.0:0", "0.0.0.0:0", ""},
      {"[::1]:7000", "[::1]:7000", ""},
      {"[::]:0", "[::]:0", ""},
      {"127.0.0.1:65535", "127.0.0.1:65535", ""},
      {"[fe80::1%3]:9", "[fe80::1%3]:9", ""},
      {"[2001:db8:0:0:1:0:0:1]:1", "[2001:db8::1:0:0:1]:1", ""},
      {"[::ffff:10.0.0.1]:5", "[::ffff:10.0.0.1]:5", ""},
      {"localhost:7000", "", literal},
      {"10.0.0.1", "", literal},
      {"10.0.0.1:65536", "", literal},
      {"010.0.0.1:1", "", literal},
      {"::1:80", "", literal},
      {"[::1]", "", literal},
      {"[fe80::1%eth0]:9", "", literal},
      {"239.1.2.3:5000", "", multicast},
      {"224.0.0.1:0", "", multicast},
      {"255.255.255.255:1", "", multicast},
      {"[ff02::1]:5000", "", multicast},
  };
  for (const C& c : cases) {
    auto r = validate_bind_addr(c.in);
    if (c.e.empty()) {
      ASSERT_TRUE(r.ok()) << c.in;
      EXPECT_EQ(r->to_string(), c.out);
    } else {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error(), cli_error(c.e, 2)) << c.in;
    }
  }
}

TEST(Parsers, AllowOriginsAndEnvPairs) {
  auto ok = parse_allow_origins({"1", "0x10", "1"});
  ASSERT_TRUE(ok.ok());
  // Order and duplicates are kept.
  EXPECT_EQ(*ok, (std::vector<uint64_t>{1, 16, 1}));
  EXPECT_TRUE(parse_allow_origins({})->empty());
  // Parsing stops at the first bad value, so zz is not mentioned. The quote inside the value is
  // escaped in the message.
  EXPECT_EQ(parse_allow_origins({"1", "x\"y", "zz"}).error(),
            cli_error("--allow \"x\\\"y\": invalid integer: invalid digit found in string", 2));

  using P = std::pair<std::string, std::string>;
  // The split is at the first equals sign, so the value may contain more of them. Key and value
  // may each be empty, and spaces on both sides are kept.
  EXPECT_EQ(*parse_env_pair("A=b=c"), (P{"A", "b=c"}));
  EXPECT_EQ(*parse_env_pair("=x"), (P{"", "x"}));
  EXPECT_EQ(*parse_env_pair("A="), (P{"A", ""}));
  EXPECT_EQ(*parse_env_pair(" A = 1 "), (P{" A ", " 1 "}));
  EXPECT_EQ(parse_env_pair("A\tB").error(), cli_error("--env \"A\\tB\" must be KEY=VALUE", 2));
}

TEST(Parsers, Durations) {
  struct C {
    std::string in;
    WideDuration d;
    std::string e;
  };
  // A number standing alone means seconds; otherwise number and unit pairs are added up, with
  // nanoseconds carried into seconds. So 999ms 1ms is exactly 1 s, and 2days1sec is 2 * 86400 + 1
  // = 172801 s. Whitespace may separate pairs, but not a number from its unit. Unit names are
  // case-sensitive, which is why 5Ms is refused.
  const std::vector<C> cases = {
      {"90", {90, 0}, ""},
      {" 90 ", {90, 0}, ""},
      {"1h30m", {5400, 0}, ""},
      {"1h 30m", {5400, 0}, ""},
      {"1h  30m", {5400, 0}, ""},
      {"1h\t30m", {5400, 0}, ""},
      {"1500ms", {1, 500000000}, ""},
      {"999ms 1ms", {1, 0}, ""},
      {"1\u00b5s", {0, 1000}, ""},
      {"3us7ns", {0, 3007}, ""},
      {"2days1sec", {172801, 0}, ""},
      {"30d", {2592000, 0}, ""},
      {"18446744073709551615", {UINT64_MAX, 0}, ""},
      {"", {}, "empty duration"},
      {" \u3000", {}, "empty duration"},
      {"18446744073709551616", {}, "invalid integer \"18446744073709551616\""},
      {"1.5h", {}, "invalid character '.' in duration"},
      {"-5s", {}, "invalid character '-' in duration"},
      {"5 m", {}, "unexpected whitespace inside duration \"5 m\""},
      {"h5", {}, "unit 'h' with no preceding number"},
      {"1h h", {}, "unit 'h' with no preceding number"},
      {"30s10", {}, "missing unit on trailing number in duration \"30s10\""},
      {"2w", {}, "unknown duration unit \"w\""},
      {"5Ms", {}, "unknown duration unit \"Ms\""},
      {"1\u00e9", {}, "unknown duration unit \"\u00e9\""},
      {"99999999999999999999s", {}, "invalid numeric value \"99999999999999999999\""},
      {"18446744073709551615s1s", {}, "duration overflow in \"18446744073709551615s1s\""},
      {"18446744073709551615s999ms1ms", {}, "duration overflow in \"18446744073709551615s999ms1ms\""},
      {"999999999999999d", {}, "duration overflow at 999999999999999d"},
      {"1\u0663s", {}, "invalid character '\u0663' in duration"},
  };
  // The largest seconds value is accepted, but adding 1 s to it overflows, and so does the carry
  // from 999 ms plus 1 ms. For 999999999999999d the multiplication by 86400 already exceeds 64
  // bits, which has a message of its own. A letter such as U+00E9 is taken as an unknown unit,
  // while a digit outside ASCII such as U+0663 is an invalid character.
  for (const C& c : cases) {
    auto r = parse_duration(c.in);
    if (c.e.empty()) {
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.error();
      EXPECT_EQ(*r, c.d) << c.in;
    } else {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error(), c.e) << c.in;
    }
  }
}

TEST(Parsers, VerifierIds) {
  // Ids are read as hex even without a prefix, so +FF is 255. A repeated 0x is removed, but 0X is
  // not taken as a prefix, unlike in parse_u64_dec_or_hex.
  std::vector<std::pair<std::string, int>> in = {{"0x0x1f", 1}, {"+FF", 2}};
  auto r = parse_verifier_ids(in, "/s/active.json");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)[0], (std::pair<uint64_t, int>{31, 1}));
  EXPECT_EQ((*r)[1], (std::pair<uint64_t, int>{255, 2}));
  // One bad id fails the whole list, although the two before it are good, and the message starts
  // with the path passed in.
  in.push_back({"0X1", 3});
  EXPECT_EQ(parse_verifier_ids(in, "/s/active.json").error(), "/s/active.json: bad verifier id 0X1");
}

TEST(Parsers, FingerprintAndTimestamps) {
  EXPECT_EQ(key_fingerprint(ByteArray<32>{}), "66:68:7A:AD:F8:62:BD:77");
  // Times before 1970 are held at the epoch. The other rows cover 29 February in a century year
  // that is a leap year, and the last second that fits a four-digit year.
  EXPECT_EQ(format_utc_rfc3339(-5), "1970-01-01T00:00:00Z");
  EXPECT_EQ(format_utc_rfc3339(951782400), "2000-02-29T00:00:00Z");
  EXPECT_EQ(format_utc_rfc3339(1700000000), "2023-11-14T22:13:20Z");
  EXPECT_EQ(format_utc_rfc3339(253402300799), "9999-12-31T23:59:59Z");
  // The current time changes, so only its length is checked: 20 characters leave no room for
  // fractions of a second.
  EXPECT_EQ(utc_now_rfc3339().size(), 20u);
}

}  // namespace
}  // namespace zev
