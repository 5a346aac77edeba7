/*
 * Checks the flag groups that commands share for local use: adding them to a command, parsing
 * arguments and reading the flags back into a struct. Adding a group also changes the command's
 * help texts, so the order of the calls matters.
 */
#include "cli/local_scope.h"

#include <gtest/gtest.h>

#include "cli/grammar/parser.h"

namespace zev {
namespace {

// The command name goes in front as the program name. The lookup finds no variables, so the real
// environment cannot fill in an argument.
Result<grammar::ArgMatches, grammar::ParseExit> parse_with(const grammar::Command& c, std::vector<std::string> args) {
  args.insert(args.begin(), c.name);
  return grammar::parse_args(c, args, [](const std::string&) { return std::nullopt; });
}

TEST(LocalScopeGroups, FlagsReadBackIndependently) {
  grammar::Command view("view");
  add_inspectable_local_scope(view);
  struct Case {
    std::vector<std::string> args;
    InspectableLocalScope want;
  };
  const Case cases[] = {
      {{}, {false, false}},
      {{"--local"}, {true, false}},
      {{"--inspect-target"}, {false, true}},
      // The two flags do not exclude each other.
      {{"--local", "--inspect-target"}, {true, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto m = parse_with(view, c.args);
    ASSERT_TRUE(m.ok()) << m.error().text;
    auto s = inspectable_local_scope_from_matches(*m);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(*s, c.want);
  }

  grammar::Command commit("commit");
  add_local_scope(commit);
  auto m = parse_with(commit, {"--local"});
  ASSERT_TRUE(m.ok());
  EXPECT_TRUE(local_scope_from_matches(*m)->local);
  // The plain group does not define this flag, so parsing fails instead of ignoring it.
  EXPECT_FALSE(parse_with(commit, {"--inspect-target"}).ok());
}

TEST(LocalScopeGroups, CarryingCommandShowsItsOwnAbout) {
  grammar::Command view("ls");
  view.with_long_about("stale long about");
  // Replaces about and clears long_about. A command must therefore set its own about after this
  // call, or the group's text would stay.
  add_inspectable_local_scope(view);
  EXPECT_EQ(view.about, "Read-only views that can resolve their temporary context without starting it");
  EXPECT_TRUE(view.long_about.empty());
  view.with_about("List peers");
  // A help request comes back as a parse exit that carries the help text, hence the failed result.
  auto help = parse_with(view, {"--help"});
  ASSERT_FALSE(help.ok());
  EXPECT_NE(help.error().text.find("List peers"), std::string::npos);
  EXPECT_EQ(help.error().text.find("Read-only views"), std::string::npos);
  EXPECT_NE(help.error().text.find("Starts a temporary supervisor"),
            std::string::npos);
}

TEST(LocalScopeGroups, ReadBackRefusesAMissingFlag) {
  grammar::Command bare("bare");
  auto m = parse_with(bare, {});
  ASSERT_TRUE(m.ok());
  // The command never got the group. Reading back then reports an error, where a defined flag that
  // was not given reads as false.
  auto s = inspectable_local_scope_from_matches(*m);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message, "the following required argument was not provided: local");
}

}  // namespace
}  // namespace zev
