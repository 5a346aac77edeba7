/*
 * Checks the default texts for command-line options at two levels. One test compares a table of
 * expected strings with what the lookup returns, and the other feeds two of those strings to the
 * parser and reads typed values back. Together they tie the text of a default to the value a
 * command finally sees.
 */
#include "cli/typed_defaults.h"

#include <gtest/gtest.h>

#include "cli/grammar/parser.h"
#include "cli/grammar/read_back.h"
#include "cli/grammar/value_parsers.h"

namespace zev {
namespace {

TEST(TypedDefaults, TextsAndTheirLifetime) {
  using T = TypedDefault;
  // The lifetimes are whole days in seconds: 7 * 86400 = 604800, 30 * 86400 = 2592000, 365 * 86400
  // = 31536000.
  const std::vector<std::pair<T, std::string>> table = {
      {T::Node, "1"},           {T::SupervisorNode, "1"},   {T::Origin, "0"},
      {T::WithTasks, "true"},   {T::WithMemories, "true"},  {T::GenerationOne, "1"},
      {T::GenerationZero, "0"}, {T::TopologyEpoch, "0"},    {T::TtlSecsWeek, "604800"},
      {T::TtlSecsYear, "31536000"}, {T::TtlSecsAnnounce, "300"}, {T::AnnounceVersion, "1"},
      {T::Concurrency, "0"},    {T::SubnetGeneration, "1"}, {T::MaxRegistrations, "100000"},
      {T::MaxChannelsPerRegistration, "8192"}, {T::Limit, "100"}, {T::SinceSeq, "0"},
      {T::SkewSecs, "0"},       {T::InviteTtlSecs, "900"},  {T::PskTtlSecs, "2592000"},
      {T::Fresh, "false"},      {T::Remote, "false"},
  };
  // The table has 23 rows, so a count that grows without a new row here fails before the loop.
  ASSERT_EQ(table.size(), static_cast<size_t>(kTypedDefaultCount));
  for (const auto& [which, text] : table) {
    EXPECT_EQ(typed_default(which), text);
    // Equal addresses show that repeated calls refer to one stored string, not a fresh one per
    // call.
    EXPECT_EQ(&typed_default(which), &typed_default(which));
  }
}

TEST(TypedDefaults, AnAbsentOptionBehavesLikeTheTypedText) {
  grammar::Command c("ls");
  c.arg(grammar::Arg::option("node").with_parser(grammar::u64_value()).with_default(typed_default(TypedDefault::Node)));
  c.arg(grammar::bool_value(grammar::Arg::option("fresh")).with_default(typed_default(TypedDefault::Fresh)));
  // This lookup finds nothing for any name, so values come only from the arguments or the
  // defaults.
  auto none = [](const std::string&) { return std::nullopt; };
  auto absent = grammar::parse_args(c, {"ls"}, none);
  auto given = grammar::parse_args(c, {"ls", "--node", "1", "--fresh", "false"}, none);
  ASSERT_TRUE(absent.ok() && given.ok());
  EXPECT_EQ(*grammar::read_required<uint64_t>(*absent, "node"), *grammar::read_required<uint64_t>(*given, "node"));
  EXPECT_EQ(*grammar::read_required<bool>(*absent, "fresh"), *grammar::read_required<bool>(*given, "fresh"));
}

}  // namespace
}  // namespace zev
