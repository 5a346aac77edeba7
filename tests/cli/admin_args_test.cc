#include "cli/admin_args.h"

#include <gtest/gtest.h>

#include "cli/grammar/parser.h"

namespace zev {
namespace {

Result<grammar::ArgMatches, grammar::ParseExit> parse_admin(const grammar::Command& c, std::vector<std::string> args) {
  args.insert(args.begin(), c.name);
  return grammar::parse_args(c, args, [](const std::string&) { return std::nullopt; });
}

grammar::Command cordon() {
  grammar::Command c("cordon");
  add_node_args(c);
  return c;
}

TEST(NodeArgs, NodeIdsAcceptDecimalAndHexUpToU64Max) {
  struct Case {
    std::string text;
    uint64_t node;
  };
  const Case cases[] = {
      {"12345", 12345},
      {"0xABCD", 43981},
      {"0Xabcd", 43981},
      {"+7", 7},
      {"18446744073709551615", UINT64_MAX},
      {"0x" + std::string(16, 'f'), UINT64_MAX},
  };
  const grammar::Command c = cordon();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    auto m = parse_admin(c, {k.text});
    ASSERT_TRUE(m.ok()) << m.error().text;
    auto a = node_args_from_matches(*m);
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(a->node, k.node);
    EXPECT_EQ(a->common, CommonAdminArgs{});
  }
}

TEST(NodeArgs, RefusedNodeIdsAreUsageErrorsWithTheParserReason) {
  struct Case {
    std::vector<std::string> args;
    std::string reason;
  };
  const Case cases[] = {
      {{"0x"}, "invalid hex: cannot parse integer from empty string"},
      {{"abc"}, "invalid integer: invalid digit found in string"},
      {{"18446744073709551616"}, "invalid integer: number too large to fit in target type"},
      {{"0x" + std::string(17, 'f')}, "invalid hex: number too large to fit in target type"},
      {{}, "<NODE>"},
      // --supervisor-node is decimal only.
      {{"7", "--supervisor-node", "0x10"}, "invalid digit found in string"},
      {{"7", "--inspect-target", "--dry-run"}, "cannot be used with"},
  };
  const grammar::Command c = cordon();
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::PrintToString(k.args));
    auto m = parse_admin(c, k.args);
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().exit_code, 2);
    EXPECT_NE(m.error().text.find(k.reason), std::string::npos) << m.error().text;
  }
}

TEST(NodeArgs, CommonOptionsReadBackInto) {
  auto m = parse_admin(cordon(), {"0x10", "--local", "--dry-run", "--identity", "op.toml", "--supervisor-node", "9"});
  ASSERT_TRUE(m.ok()) << m.error().text;
  auto a = node_args_from_matches(*m);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->node, 16u);
  EXPECT_EQ(a->common, (CommonAdminArgs{false, LocalScope{true}, true, "op.toml", 9}));
}

TEST(CommonIceArgs, SigsCollectEveryValueOfEveryOccurrence) {
  grammar::Command freeze("freeze-cluster");
  add_common_ice_args(freeze);
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> sigs;
  };
  const Case cases[] = {
      {{}, {}},
      {{"--sig", "A", "--sig", "B"}, {"A", "B"}},
      {{"--sig", "A", "B"}, {"A", "B"}},
      {{"--sig"}, {}},
      {{"--sig", "A", "--yes", "--sig"}, {"A"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::PrintToString(k.args));
    auto m = parse_admin(freeze, k.args);
    ASSERT_TRUE(m.ok()) << m.error().text;
    auto a = common_ice_args_from_matches(*m);
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(a->sigs, k.sigs);
    EXPECT_EQ(a->supervisor_node, kDefaultSupervisorNode);
  }
  auto both = parse_admin(freeze, {"--local", "--inspect-target", "--yes"});
  ASSERT_TRUE(both.ok()) << both.error().text;
  auto a = common_ice_args_from_matches(*both);
  ASSERT_TRUE(a.ok());
  EXPECT_TRUE(a->local_scope.local && a->inspect_target && a->yes);
  EXPECT_FALSE(parse_admin(freeze, {"--dry-run", "--inspect-target"}).ok());
}

}  // namespace
}  // namespace zev
