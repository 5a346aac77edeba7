/*
 * Table-driven checks of the parsers that turn typed node ids, subnet and group ids and tag lists
 * into values or usage errors. Each table fixes which texts are accepted; the checks after it pin
 * what a table row does not show, such as the exact error, the element a list fails on, and
 * whether repeats survive. The tests share no state.
 */
#include "cli/announce_parsers.h"

#include <gtest/gtest.h>

#include "platform/hex.h"

namespace zev {
namespace {

TEST(AnnounceParsers, NodeIds) {
  struct Case {
    std::string text;
    std::optional<uint64_t> id;
  };
  // Outer blanks are trimmed and the prefix may be in either case. A plus sign may follow the
  // prefix but not precede it: "0x+ff" is 255, "+0x10" is refused. 18446744073709551615 is 2^64-1,
  // the last value that fits; one more is refused instead of wrapping to 0.
  const Case cases[] = {
      {"42", 42},
      {"0x2A", 42},
      {"0X2a", 42},
      {"  7\t", 7},
      {"+5", 5},
      {"0x+ff", 255},
      {"18446744073709551615", UINT64_MAX},
      {"0xffffffffffffffff", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"0x10000000000000000", std::nullopt},
      {"-1", std::nullopt},
      {"", std::nullopt},
      {"0x", std::nullopt},
      {"+0x10", std::nullopt},
      {"1 2", std::nullopt},
      {"ab", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_node_id(c.text);
    if (c.id) {
      // A fatal check, since the next line dereferences the result.
      ASSERT_TRUE(r.ok()) << r.error().message;
      EXPECT_EQ(*r, *c.id);
    } else {
      ASSERT_FALSE(r.ok());
    }
  }
  // The value as typed, quoted with escapes.
  EXPECT_EQ(parse_node_id(" -\"1\n").error(),
            cli_error("node id \" -\\\"1\\n\" must be decimal or `0x`-prefixed hex (u64)", kExitUsage));
  // The first bad element is reported; later ones are not read.
  EXPECT_EQ(parse_node_ids({"1", "x", ""}).error().message,
            "node id \"x\" must be decimal or `0x`-prefixed hex (u64)");
  // Ids keep their typed order and their repeats, unlike the tag set further down.
  EXPECT_EQ(*parse_node_ids({"1", "0x2", "1"}), (std::vector<uint64_t>{1, 2, 1}));
}

TEST(AnnounceParsers, SubnetAndGroupIds) {
  const std::string h32 = "00112233445566778899aabbccddeeff";
  // The second half is upper case, so accepted group ids also cover mixed-case digits.
  const std::string h64 = h32 + "FFEEDDCCBBAA99887766554433221100";
  struct Case {
    std::string text;
    bool subnet_ok;
    bool group_ok;
  };
  // Both parsers see every text, so a row also shows that one kind of id is not taken for the
  // other. Prefixes are case-sensitive and the digits must follow directly: "subnet: " with a
  // blank inside fails, while blanks around the whole text do not matter.
  const Case cases[] = {
      {h32, true, false},
      {"subnet:" + h32, true, false},
      {" subnet:" + h32 + " ", true, false},
      {"subnet:" + std::string(32, 'A'), true, false},
      {h32.substr(1), false, false},
      {h32 + "0", false, false},
      {"SUBNET:" + h32, false, false},
      {"subnet: " + h32, false, false},
      {"group:" + h32, false, false},
      {h64, false, true},
      {"group:" + h64, false, true},
      {h64.substr(1), false, false},
      {h64 + "0", false, false},
      {"Group:" + h64, false, false},
      {"group: " + h64, false, false},
      {"subnet:" + h64, false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto subnet = parse_subnet_id(c.text);
    auto group = parse_group_id(c.text);
    EXPECT_EQ(subnet.ok(), c.subnet_ok);
    EXPECT_EQ(group.ok(), c.group_ok);
  }
  EXPECT_EQ(hex_encode(*parse_subnet_id("subnet:" + std::string(32, 'A'))), std::string(32, 'a'));
  EXPECT_EQ(parse_subnet_id("SUBNET:" + h32).error(),
            cli_error("subnet id \"SUBNET:" + h32 +
                          "\" must be 32 hex characters (16 bytes), optionally prefixed with `subnet:`",
                      kExitUsage));
  EXPECT_EQ(parse_group_id("g").error(),
            cli_error("group id \"g\" must be 64 hex characters (32 bytes), optionally prefixed with `group:`",
                      kExitUsage));
  // rfind from position 0 can match only at the start, so 0 means the message opens with the first
  // bad element.
  EXPECT_EQ(parse_subnet_ids({h32, "bad", "worse"}).error().message.rfind("subnet id \"bad\"", 0), 0u);
  EXPECT_EQ(parse_group_ids({h64, h64})->size(), 2u);
}

TEST(AnnounceParsers, ReservedTagsRefuseTheWholeList) {
  struct Case {
    std::vector<std::string> tags;
    std::string refusal;  // empty: accepted
  };
  const std::string tail =
      "; user code cannot emit reserved-prefix tags. Reserved prefixes (`causal:` / `redaduduv:` / `fork-of:` / "
      "`heat:` / `scope:`) cannot be set here; scope needs the SDK builders (with_tenant_scope / with_region_scope "
      "/ with_subnet_local_scope).";
  // A reserved prefix matches only with its exact case and colon, so "Scope:x" and
  // "redaduduv.blob.overflow" pass.
  const Case cases[] = {
      {{"zrpc:my-service", "redaduduv.blob.overflow", "Scope:x", "gpu", "gpu"}, ""},
      {{"gpu", "scope:x"}, "tag \"scope:x\" rejected: tag \"scope:x\" starts with reserved prefix \"scope:\"" + tail},
      {{"heat:blob"}, "tag \"heat:blob\" rejected: tag \"heat:blob\" starts with reserved prefix \"heat:\"" + tail},
      {{"redaduduv:x"},
       "tag \"redaduduv:x\" rejected: tag \"redaduduv:x\" starts with reserved prefix \"redaduduv:\"" + tail},
      {{"ok", ""}, "tag \"\" rejected: capability tag must be non-empty."},
      // Not trimmed: the blank keeps it out of the reserved space.
      {{" scope:x"}, ""},
  };
  for (const Case& c : cases) {
    // In the refused rows the offending tag is the last one, so the trace names it.
    SCOPED_TRACE(c.tags.back());
    auto r = check_reserved_tags(c.tags);
    if (c.refusal.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message;
      EXPECT_FALSE(r->dropped_scope_tag);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), cli_error(c.refusal, kExitUsage));
    }
  }
  auto set = check_reserved_tags({"b", "a", "b"});
  ASSERT_TRUE(set.ok());
  // The accepted list becomes a set: b, a, b yields a, b.
  EXPECT_EQ(set->sorted_tag_texts(), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace zev
