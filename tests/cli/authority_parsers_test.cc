/*
 * Checks the parsers that turn command-line text into ids, verifier contacts, subnet paths and
 * channel references. Each test runs a table of inputs and compares either the parsed value or the
 * exact error text, together with the usage exit code. The tables mark out where neighbouring
 * parsers differ, such as which hex prefix they take, whether blanks are trimmed, and which of two
 * errors is reported first.
 */
#include "cli/authority_parsers.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zev {
namespace authority_parsers_test {
namespace {

// 64 digits, so 32 bytes with 0x0B last. The capital B shows that upper-case digits are read, and
// the rendered form below has them in lower case.
const std::string kId = std::string(62, 'a') + "0B";

TEST(AuthorityParsers, OrgAndIssuerIds) {
  // The two parsers differ in the prefix: an org id takes 0x but not 0X, an issuer takes both. One
  // prefix is removed, so 0x0x leaves a second x at position 1, counted after the removed part.
  // Blanks are not trimmed. Lengths are reported in bytes: 66 digits give 33, and 62 give 31.
  struct Case {
    bool issuer;  // parse_issuer_hex, else parse_org_id
    std::string text;
    const char* error;  // nullptr: parses
  } cases[] = {
      {false, kId, nullptr},
      {false, "0x" + kId, nullptr},
      {false, "0X" + kId, "org id is not valid hex: Invalid character 'X' at position 1"},
      {false, std::string(63, 'a'), "org id is not valid hex: Odd number of digits"},
      // An odd count is reported before a bad digit.
      {false, "g" + std::string(62, 'a'), "org id is not valid hex: Odd number of digits"},
      {false, std::string(66, 'a'), "org id must be 32 bytes (64 hex chars), got 33"},
      {false, std::string(62, 'a'), "org id must be 32 bytes (64 hex chars), got 31"},
      {false, "", "org id must be 32 bytes (64 hex chars), got 0"},
      {false, " " + kId.substr(1), "org id is not valid hex: Invalid character ' ' at position 0"},
      {true, "0x" + kId, nullptr},
      {true, "0X" + kId, nullptr},
      {true, "", "issuer must be 32 bytes (64 hex chars), got 0"},
      {true, "0x", "issuer must be 32 bytes (64 hex chars), got 0"},
      {true, "0x0x" + kId.substr(2), "issuer: invalid hex: Invalid character 'x' at position 1"},
      {true, std::string(65, 'a'), "issuer: invalid hex: Odd number of digits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<CliError> error;
    if (c.issuer) {
      auto r = parse_issuer_hex(c.text);
      if (!r.ok()) error = r.error();
      else EXPECT_EQ(render_hex32(r->span()), "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa0b");
    } else {
      auto r = parse_org_id(c.text);
      if (!r.ok()) error = r.error();
      else EXPECT_EQ((*r)[31], 0x0B);
    }
    if (c.error == nullptr) {
      EXPECT_FALSE(error.has_value()) << error->message;
    } else {
      ASSERT_TRUE(error.has_value());
      EXPECT_EQ(error->message, c.error);
      EXPECT_EQ(error->code, kExitUsage);
    }
  }
}

TEST(AuthorityParsers, VerifierContact) {
  const std::string key = std::string(64, 'c');
  auto contact = parse_verifier_contact(kId + "@127.0.0.1:7000#" + key);
  ASSERT_TRUE(contact.ok()) << contact.error().message;
  EXPECT_EQ(contact->address.to_string(), "127.0.0.1:7000");
  EXPECT_EQ(contact->noise_pubkey[0], 0xCC);
  EXPECT_EQ(render_hex32(contact->entity.span()).substr(62), "0b");
  // The entity part takes the 0X prefix, as parse_issuer_hex does, and an IPv6 address needs its
  // brackets to set the port apart.
  auto v6 = parse_verifier_contact("0X" + kId + "@[::1]:9#" + key);
  ASSERT_TRUE(v6.ok()) << v6.error().message;
  EXPECT_EQ(v6->address.to_string(), "[::1]:9");

  // In order: a host name instead of an IP address, no key, a key of 63 digits, a key of 31 bytes,
  // a second @, no @, and no port. They share one message that shows the whole expected form.
  const std::vector<std::string> refused = {
      kId + "@localhost:7000#" + key,
      kId + "@127.0.0.1:7000",
      kId + "@127.0.0.1:7000#" + key.substr(1),
      kId + "@127.0.0.1:7000#" + key.substr(2),
      kId + "@127.0.0.1:7000@x#" + key,
      kId + "127.0.0.1:7000#" + key,
      kId + "@127.0.0.1#" + key,
  };
  for (const auto& text : refused) {
    SCOPED_TRACE(text);
    auto r = parse_verifier_contact(text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "--verifier `" + text + "`: expected ENTITY_HEX@HOST:PORT#NOISE_PUBKEY_HEX");
    EXPECT_EQ(r.error().code, kExitUsage);
  }
  // A bad entity is the exception: the issuer parser's own error comes through, without the
  // --verifier text around it.
  auto bad_entity = parse_verifier_contact("abc@127.0.0.1:7000#" + key);
  ASSERT_FALSE(bad_entity.ok());
  EXPECT_EQ(bad_entity.error().message, "issuer: invalid hex: Odd number of digits");
}

TEST(AuthorityParsers, SubnetPaths) {
  // Each level fills one byte from the top and absent levels are zero, so 3.9 becomes 0x03090000,
  // and global equals 0. A plus sign and leading zeros are accepted, blanks are not. A level is
  // read before the levels are counted: 1.2.3.4.x complains about x, 1.2.3.4.5 about the number of
  // levels.
  struct Case {
    std::string text;
    std::optional<uint32_t> value;
    std::string error;
  } cases[] = {
      {"global", 0u, ""},
      {"GLOBAL", 0u, ""},
      {"Global", 0u, ""},
      {"3.9", 0x0309'0000u, ""},
      {"+3.009", 0x0309'0000u, ""},
      {"0", 0u, ""},
      {"0.0.0.0", 0u, ""},
      {"1.2.3.4", 0x0102'0304u, ""},
      {"255", 0xFF00'0000u, ""},
      {" global", {}, "` global` is not a level"},
      {"1.2.3.4.5", {}, "more than four levels"},
      {"1.2.3.4.x", {}, "`x` is not a level"},
      {"1..2", {}, "`` is not a level"},
      {"1.", {}, "`` is not a level"},
      {"", {}, "`` is not a level"},
      {"-1", {}, "`-1` is not a level"},
      {"+", {}, "`+` is not a level"},
      {"256", {}, "`256` is not a level"},
      {"1.99999999999", {}, "`99999999999` is not a level"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_subnet_path(c.text);
    if (c.value) {
      ASSERT_TRUE(r.ok()) << r.error().message;
      EXPECT_EQ(r->value, *c.value);
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, kExitUsage);
    const std::string head = "subnet path `" + c.text + "`: ";
    // This error names no single level, so it comes without the range and the hint that the others
    // carry.
    if (c.error == "more than four levels") {
      EXPECT_EQ(r.error().message, head + "more than four levels");
    } else {
      EXPECT_EQ(r.error().message,
                head + c.error + " in 0..=255; expected a dotted path like `3.9` or `global`");
    }
  }
}

TEST(AuthorityParsers, ChannelRefs) {
  // Starts with the backtick that closes the quoted input, so each row puts the channel text
  // directly in front of it.
  const std::string literal_refusal =
      "`: a hash literal must be EXACTLY lowercase `0x` followed by 16 lowercase hex digits, as `zev-edev "
      "gateway exports` renders it. Short, long, or uppercase forms are refused rather than widened or "
      "reinterpreted (a short value is indistinguishable from the collidable 16-bit wire hint). Prefer the "
      "channel name: the canonical hash derives from it directly.";
  // Anything that reads as 0x plus hex digits is held to the literal form: 0xA is refused and not
  // taken as a channel name. Blanks around the text are trimmed first, so a blank input counts as
  // empty.
  struct Case {
    std::string text;
    std::optional<uint64_t> value;  // none: refused with `error`
    std::string error;
  } cases[] = {
      {" 0x00000000000000ff ", 0xFFu, ""},
      {"0x0123456789abcdef", 0x0123'4567'89AB'CDEFu, ""},
      {"0x0123456789abcdeF", {}, "channel `0x0123456789abcdeF" + literal_refusal},
      {"0x0123456789abcde", {}, "channel `0x0123456789abcde" + literal_refusal},
      {"0x0123456789abcdef0", {}, "channel `0x0123456789abcdef0" + literal_refusal},
      {"0xA", {}, "channel `0xA" + literal_refusal},
      {" \t ", {}, "channel cannot be empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_channel_ref(c.text);
    if (c.value) {
      ASSERT_TRUE(r.ok()) << r.error().message;
      EXPECT_EQ(r->value, *c.value);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message, c.error);
      EXPECT_EQ(r.error().code, kExitUsage);
    }
  }
  // Names: hashed; "0x" with letters past f, "0X…", digits only, "0x" alone.
  for (const std::string& name : std::vector<std::string>{"0xzz", "0X0123456789abcdef", "12345", "0x", " ops.alerts "}) {
    SCOPED_TRACE(name);
    auto r = parse_channel_ref(name);
    // Takes one blank off each end if the name starts with one: " ops.alerts " has 12 characters,
    // and substr(1, 10) leaves the name. For the other names both terms are 0.
    auto trimmed = ChannelName::create(std::string_view(name).substr(name.front() == ' ', name.size() - 2 * (name.front() == ' ')));
    // ChannelName decides which names are valid, so this test follows its rules instead of
    // repeating them. The error quotes the name untrimmed.
    if (!trimmed.ok()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message, "channel `" + name + "`: " + trimmed.error().message());
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(*r, channel_hash(*trimmed));
  }
}

}  // namespace
}  // namespace authority_parsers_test
}  // namespace zev
