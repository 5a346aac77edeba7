/*
 * Tests the command line of typegen without running any command. Words go through the real parser,
 * and each accepted row passes the resulting variant to a check of its own, while each refused row
 * names text that the error must contain. A second test asks for help at three levels and looks
 * for phrases in the output. Both depend on the command tree as a whole, so a renamed flag or a
 * reworded help text shows up here.
 */
#include "cli/commands/typegen.h"

#include <gtest/gtest.h>

#include <functional>

#include "cli/argv_support.h"
#include "cli/grammar/parser.h"
#include "cli/root.h"

namespace zev {
namespace {

// Puts the command word in front, so the rows hold only what follows typegen.
Result<Cli, std::string> parse_typegen_argv(std::vector<std::string> args) {
  args.insert(args.begin(), "typegen");
  return test::parse_cli_words(args);
}

// std::get throws if the parser chose another command, which fails the test instead of reading the
// wrong arguments.
const TypegenCommand& typegen_of(const Cli& cli) { return std::get<TypegenCommand>(cli.command); }

TEST(TypegenTree, ReadBack) {
  struct Case {
    std::vector<std::string> argv;
    std::function<void(const TypegenCommand&)> check;  // null: refused by the parser
    std::string refusal_part;                           // in the parser's message
  };
  // List flags take several words and add up when repeated, so --tag a b and a later --tag c give
  // a, b, c, while a second --out is refused. The value 18446744073709551615 is the largest that
  // 64 bits hold, and one more is refused. --node takes decimal only, but --node-id keeps 0x10 as
  // the text it was given. The language must match in case, and typescript is not accepted for ts.
  const Case cases[] = {
      {{"generate", "--language", "python"},
       [](const TypegenCommand& c) {
         // The get also proves which subcommand was parsed, since it throws for any other
         // alternative.
         const auto& g = std::get<TypegenGenerateArgs>(c);
         EXPECT_EQ(g.language, TypegenLanguage::Python);
         EXPECT_EQ(g.out, "./generated");
         EXPECT_EQ(g.node, 1u);
         EXPECT_TRUE(g.tags.empty() && g.tools.empty());
         EXPECT_FALSE(g.from_snapshot || g.identity);
         EXPECT_FALSE(g.remote.inspect_target || g.remote.bind || g.remote.node_addr);
         EXPECT_EQ(typegen_subcommand_name(c), "generate");
       }},
      {{"generate", "--language", "ts", "--tag", "a", "b", "--tool", "t", "--tag", "c",
        "--from-snapshot", "s.json", "--out", "o", "--identity", "i.toml", "--node",
        "18446744073709551615", "--inspect-target", "--node-addr", "127.0.0.1:9", "--node-id", "0x10"},
       [](const TypegenCommand& c) {
         const auto& g = std::get<TypegenGenerateArgs>(c);
         EXPECT_EQ(g.language, TypegenLanguage::Ts);
         EXPECT_EQ(g.tags, (std::vector<std::string>{"a", "b", "c"}));
         EXPECT_EQ(g.tools, std::vector<std::string>{"t"});
         EXPECT_EQ(g.from_snapshot, "s.json");
         EXPECT_EQ(g.out, "o");
         EXPECT_EQ(g.identity, "i.toml");
         EXPECT_EQ(g.node, UINT64_MAX);
         EXPECT_TRUE(g.remote.inspect_target);
         EXPECT_EQ(g.remote.node_addr, "127.0.0.1:9");
         EXPECT_EQ(g.remote.remote_node_id, "0x10");
       }},
      {{"diff", "--from", "a", "--to", "b", "--exit-code"},
       [](const TypegenCommand& c) {
         const auto& d = std::get<DiffArgs>(c);
         EXPECT_EQ(d.from, "a");
         EXPECT_EQ(d.to, "b");
         EXPECT_TRUE(d.exit_code);
         EXPECT_EQ(typegen_subcommand_name(c), "diff");
       }},
      {{"diff", "--from", "a", "--to", "b"},
       [](const TypegenCommand& c) { EXPECT_FALSE(std::get<DiffArgs>(c).exit_code); }},
      {{"generate"}, nullptr, "--language"},
      {{"generate", "--language", "TS"}, nullptr, "python"},
      {{"generate", "--language", "typescript"}, nullptr, "ts"},
      {{"generate", "--language", "ts", "--node", "0x10"}, nullptr, ""},
      {{"generate", "--language", "ts", "--node", "18446744073709551616"}, nullptr, ""},
      {{"generate", "--language", "ts", "--out", "a", "--out", "b"}, nullptr, ""},
      {{"generate", "--language", "ts", "--tag"}, nullptr, ""},
      {{"generate", "--language", "ts", "--node-addr", "nope"}, nullptr, ""},
      {{"generate", "--language", "ts", "extra"}, nullptr, ""},
      {{"snapshot", "--out", "s.json", "--tool", "x", "--tool", "y", "--tag", "t", "--node", "3", "--node-id", "0x10"},
       [](const TypegenCommand& c) {
         const auto& s = std::get<TypegenSnapshotArgs>(c);
         EXPECT_EQ(s.out, "s.json");
         EXPECT_EQ(s.tools, (std::vector<std::string>{"x", "y"}));
         EXPECT_EQ(s.tags, std::vector<std::string>{"t"});
         EXPECT_EQ(s.node, 3u);
         EXPECT_EQ(s.remote.remote_node_id, "0x10");
         EXPECT_FALSE(s.identity);
         EXPECT_EQ(typegen_subcommand_name(c), "snapshot");
         EXPECT_TRUE(typegen_runs_live(c));
       }},
      {{"snapshot"}, nullptr, "--out"},
      {{"snapshot", "--out", "s.json", "--from-snapshot", "x"}, nullptr, ""},
      {{"diff", "--exit-code", "--from", "a"}, nullptr, "--to"},
      {{"diff", "--to", "b"}, nullptr, "--from"},
      {{"diff", "--from", "a", "--to", "b", "--local"}, nullptr, ""},
      {{}, nullptr, ""},
      {{"--output", "json"}, nullptr, ""},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const auto& a : c.argv) joined += a + " ";
    SCOPED_TRACE(joined);
    auto cli = parse_typegen_argv(c.argv);
    // A row without a check expects a refusal. An empty refusal_part is found in any text, so such
    // rows test only the refusal and its exit code.
    if (!c.check) {
      ASSERT_FALSE(cli.ok());
      EXPECT_EQ(cli.error().rfind("exit 2: ", 0), 0u) << cli.error();
      EXPECT_NE(cli.error().find(c.refusal_part), std::string::npos) << cli.error();
      // There is no parsed command in this case, so the lines below must not be reached.
      continue;
    }
    ASSERT_TRUE(cli.ok()) << cli.error();
    c.check(typegen_of(*cli));
  }
  // The language refusal names both values, in order.
  auto bad = parse_typegen_argv({"generate", "--language", "TS"});
  ASSERT_FALSE(bad.ok());
  // The command is given TS in capitals, and this search is for lower case, so the refused word
  // itself cannot be taken for the listed value.
  const size_t ts = bad.error().find("ts");
  const size_t py = bad.error().find("python");
  EXPECT_TRUE(ts != std::string::npos && py != std::string::npos && ts < py) << bad.error();
}

TEST(TypegenTree, HelpTexts) {
  // The parser returns help as an error that carries the text. If parsing succeeds instead, the
  // result is an empty string, and the searches below fail because they find nothing in it.
  auto help = [](std::vector<std::string> words) {
    words.insert(words.begin(), {"zev-edev", "typegen"});
    words.push_back("--help");
    auto r = grammar::parse_args(root_definition(), words,
                                 [](const std::string&) { return std::nullopt; });
    return r.ok() ? std::string() : r.error().text;
  };
  const std::string top = help({});
  // Phrases are searched for instead of comparing the whole text, so layout may change. Each
  // phrase must still appear unbroken, so wrapping a line inside one would fail the test.
  for (const char* s :
       {"Generate typed bindings for tools matching a query (or from a snapshot)",
        "Show the schema-evolution diff between two snapshots",
        "Pin currently discoverable tools into a snapshot file for reproducible later regeneration"}) {
    EXPECT_NE(top.find(s), std::string::npos) << s << "\n" << top;
  }
  const std::string gen = help({"generate"});
  // The list mixes descriptions, a default value and flag names, including the shared remote
  // flags, which must be listed for this subcommand too.
  for (const char* s : {"Language target", "TypeScript (`.d.ts` interfaces + `.ts` call helpers)",
                        "Python (Pydantic v2 models + `.pyi` stubs)",
                        "Read descriptors from a snapshot file instead of live discovery",
                        "Output directory. Created if missing", "./generated", "--inspect-target",
                        "--psk-hex", "Explicit tool IDs to generate for (exact match)"}) {
    EXPECT_NE(gen.find(s), std::string::npos) << s << "\n" << gen;
  }
  const std::string diff = help({"diff"});
  EXPECT_NE(diff.find("Exit non-zero (code 14) when any BREAKING change is detected"),
            std::string::npos)
      << diff;
}

}  // namespace
}  // namespace zev
