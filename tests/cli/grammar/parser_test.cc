/*
 * Runs parse_args over a small command tree. A table of command lines covers what is accepted,
 * refused or answered with help, with each successful parse turned into compact JSON and searched
 * for an expected piece. Further tests read typed values back out of the matches, which empties
 * them as it goes. The environment is handed to the parser as a function, so variables set on the
 * machine running the tests have no effect.
 */
#include "cli/grammar/parser.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "cli/grammar/read_back.h"
#include "cli/grammar/value_parsers.h"

namespace zev::grammar {
namespace parser_test {
namespace {

using nlohmann::ordered_json;

// A small tree that exercises every feature the program's grammar uses.
Command fixture() {
  Command root("tool");
  // The two settings cover different cases: with no arguments at all the help is printed, while
  // `-q` alone gets the error about a missing subcommand. Both exit with 2.
  root.with_version("1.2.3").with_about("Test tool").with_subcommand_required().with_arg_required_else_help();
  root.next_help_heading("Global");
  root.arg(Arg::option("config").with_env("TOOL_CONFIG").with_global().path_value().with_help("Config file"));
  // Through bool_value the variable has to be exactly `true` or `false`; `yes` is refused with the
  // list of possible values.
  root.arg(bool_value(Arg::flag("insecure").with_env("TOOL_INSECURE").with_global()).with_help("Insecure"));
  // A plain flag may appear once on the whole line, even when one use is before the subcommand and
  // the other after it. The count below may be repeated.
  root.arg(Arg::flag("quiet").with_short('q').with_global().with_help("Quiet"));
  root.arg(Arg::count("verbose").with_short('v').with_global().with_help("Verbose"));
  root.arg(enum_value<int>(Arg::option("output").with_global(),
                           {{{"json", "JSON"}, 0}, {{"yaml", "YAML"}, 1}}));

  Command run("run");
  run.with_about("Run a thing");
  run.arg(Arg::positional_arg("name").with_required().with_help("Name"));
  run.arg(Arg::option("node").with_parser(u64_value()).with_default("1").with_help("Node id"));
  run.arg(Arg::option("env").repeatable().with_help("Env pair"));
  // Each use takes one or more values, and the values of all uses end up in one flat list:
  // `--chain 1 2 --chain 3` gives 1, 2, 3.
  run.arg(Arg::option("chain").repeatable().num_args(1, kUnbounded).with_required());
  // Zero values are allowed, so `--sig --sig a b` is valid and gives just a and b.
  run.arg(Arg::option("sig").repeatable().num_args(0, kUnbounded));
  // The pair require each other, so giving only one is reported as the other being missing.
  run.arg(Arg::option("start").with_parser(u64_value()).with_requires("end"));
  run.arg(Arg::option("end").with_parser(u64_value()).with_requires("start"));
  // The conflict is declared on this side only; `commit` knows nothing of it.
  run.arg(Arg::flag("dry_run").with_conflicts("commit"));
  run.arg(Arg::flag("commit"));
  // A path may hold bytes that are not UTF-8, unlike text values, but an empty path counts as no
  // value.
  run.arg(Arg::option("state_dir").path_value(ValueHint::DirPath));
  // Filled only by words after `--`. Without the separator, a stray `echo` is an unexpected
  // argument even though this list is still missing.
  run.arg(Arg::positional_arg("command").with_required().with_last().num_args(1, kUnbounded));
  root.subcommand(std::move(run));

  Command grp("grp");
  grp.with_about("A group").with_subcommand_required().with_arg_required_else_help();
  Command leaf("leaf");
  leaf.with_about("A leaf");
  leaf.arg(Arg::positional_arg("targets").with_required().num_args(1, kUnbounded));
  grp.subcommand(std::move(leaf));
  root.subcommand(std::move(grp));
  return root;
}

// Gives each argument its source and raw words, and nests the subcommand's matches under `<sub>`
// by calling itself. ordered_json keeps the order of ids(), which matters because one expected
// piece spans two neighbouring arguments.
ordered_json dump(const ArgMatches& m) {
  ordered_json j = ordered_json::object();
  for (const std::string& id : m.ids()) {
    const char* src[] = {"default", "env", "cli"};
    ordered_json e;
    // The source enum is used as an index, so this array has to keep the enum's order.
    e["src"] = src[static_cast<int>(*m.source(id))];
    e["raw"] = *m.raw_values(id);
    j[id] = e;
  }
  // The double braces build an object with one key, the subcommand's name, because the inner pair
  // starts with a string.
  if (auto name = m.subcommand_name()) j["<sub>"] = {{std::string(*name), dump(*m.subcommand_matches())}};
  return j;
}

struct Case {
  // The program name is left out; the loop puts `tool` in front.
  std::vector<std::string> argv;
  // A name that is not listed is unset, while one mapped to an empty string is set but empty. The
  // two are different inputs to the parser.
  std::map<std::string, std::string> env;
  int exit_code;              // -1: parsed
  std::string expect;         // substring of the dump (parsed) or of the message (exit)
};

TEST(GrammarParser, TableOfCommandLines) {
  // In the parsed rows, flags and counts show an empty `raw` list, since they take no words: `-vv`
  // appears only as coming from the command line. The number of uses is checked in TypedReadBack.
  const std::vector<Case> cases = {
      // Globals before and after the subcommand land at the root.
      {{"run", "n", "--chain", "1", "-vv", "--quiet", "--", "ls"}, {}, -1,
       R"("verbose":{"src":"cli","raw":[]})"},
      {{"--output", "yaml", "run", "n", "--chain", "1", "--", "x"}, {}, -1,
       R"("output":{"src":"cli","raw":["yaml"]})"},
      {{"run", "n", "--chain", "1", "--output=yaml", "--", "x"}, {}, -1,
       R"("output":{"src":"cli","raw":["yaml"]})"},
      // Defaults go through the parser and are marked as defaults.
      {{"run", "n", "--chain", "1", "--", "x"}, {}, -1, R"("node":{"src":"default","raw":["1"]})"},
      // Repeated option and multi-value per occurrence.
      {{"run", "n", "--env", "A=1", "--env", "B=2", "--chain", "1", "2", "--chain", "3", "--", "x"},
       {}, -1, R"("env":{"src":"cli","raw":["A=1","B=2"]},"chain":{"src":"cli","raw":["1","2","3"]})"},
      // Zero or more values per occurrence.
      {{"run", "n", "--chain", "1", "--sig", "--sig", "a", "b", "--", "x"}, {}, -1,
       R"("sig":{"src":"cli","raw":["a","b"]})"},
      // Trailing list only after "--"; words after it are taken literally.
      {{"run", "n", "--chain", "1", "--", "echo", "--quiet", "-v"}, {}, -1,
       R"("command":{"src":"cli","raw":["echo","--quiet","-v"]})"},
      {{"run", "n", "--chain", "1", "--env", "A=1", "echo"}, {}, 2, "unexpected argument 'echo' found"},
      // Environment bindings; the command line wins.
      {{"run", "n", "--chain", "1", "--", "x"}, {{"TOOL_CONFIG", "/e"}}, -1,
       R"("config":{"src":"env","raw":["/e"]})"},
      {{"--config", "/c", "run", "n", "--chain", "1", "--", "x"}, {{"TOOL_CONFIG", "/e"}}, -1,
       R"("config":{"src":"cli","raw":["/c"]})"},
      {{"run", "n", "--chain", "1", "--", "x"}, {{"TOOL_CONFIG", ""}}, -1, R"("quiet")"},
      {{"run", "n", "--chain", "1", "--", "x"}, {{"TOOL_INSECURE", "true"}}, -1,
       R"("insecure":{"src":"env","raw":["true"]})"},
      {{"run", "n", "--chain", "1", "--", "x"}, {{"TOOL_INSECURE", "yes"}}, 2,
       "invalid value 'yes' for '--insecure' from the environment variable TOOL_INSECURE\n"
       "  [possible values: true, false]"},
      // Every missing required argument in one error.
      {{"run"}, {}, 2,
       "the following required arguments were not provided:\n  <NAME>\n  --chain <CHAIN>...\n  <COMMAND>..."},
      // requires / conflicts.
      {{"run", "n", "--chain", "1", "--start", "5", "--", "x"}, {}, 2,
       "the following required arguments were not provided:\n  --end <END>"},
      {{"run", "n", "--chain", "1", "--dry-run", "--commit", "--", "x"}, {}, 2,
       "the argument '--dry-run' cannot be used with '--commit'"},
      // Once only, unless repeatable.
      {{"--config", "a", "--config", "b", "run"}, {}, 2,
       "the argument '--config <CONFIG>' cannot be used multiple times"},
      {{"-q", "run", "n", "-q"}, {}, 2, "the argument '--quiet' cannot be used multiple times"},
      // Values: parser refusal, possible values, empty path, missing value.
      {{"run", "n", "--chain", "1", "--node", "x1", "--", "x"}, {}, 2,
       "invalid value 'x1' for '--node <NODE>': invalid digit found in string"},
      {{"--output", "JSON", "run"}, {}, 2,
       "invalid value 'JSON' for '--output <OUTPUT>'\n  [possible values: json, yaml]"},
      {{"run", "n", "--chain", "1", "--state-dir=", "--", "x"}, {}, 2,
       "a value is required for '--state-dir <STATE_DIR>' but none was supplied"},
      {{"run", "n", "--chain", "1", "--node"}, {}, 2,
       "a value is required for '--node <NODE>' but none was supplied"},
      {{"run", "n", "--quiet=1"}, {}, 2, "unexpected value '1' for '--quiet' found; no more were expected"},
      // Text values must be UTF-8; paths need not be.
      {{"run", "n\xff", "--chain", "1", "--", "x"}, {}, 2, "invalid UTF-8 was detected"},
      {{"run", "n", "--chain", "1", "--state-dir", "d\xff", "--", "x"}, {}, -1, R"("state_dir")"},
      // Commands are matched whole; unknown options refused.
      {{"ru"}, {}, 2, "unrecognized subcommand 'ru'"},
      {{"Run"}, {}, 2, "unrecognized subcommand 'Run'"},
      {{"run", "n", "--bogus"}, {}, 2, "unexpected argument '--bogus' found"},
      {{"run", "n", "-x"}, {}, 2, "unexpected argument '-x' found"},
      // Groups: no argument prints help (usage error); with one, a missing-subcommand error.
      {{}, {}, 2, "Usage: tool [OPTIONS] <COMMAND>"},
      {{"grp"}, {}, 2, "A group\n\nUsage: tool grp [OPTIONS] <COMMAND>"},
      {{"-q"}, {}, 2, "'tool' requires a subcommand but one was not provided\n  [subcommands: run, grp, help]"},
      {{"grp", "leaf", "a", "b"}, {}, -1, R"("targets":{"src":"cli","raw":["a","b"]})"},
      {{"grp", "leaf"}, {}, 2, "required arguments were not provided:\n  <TARGETS>..."},
      // Help and version: stdout, status 0.
      {{"--help"}, {}, 0, "Usage: tool [OPTIONS] <COMMAND>"},
      {{"help", "grp", "leaf"}, {}, 0, "Usage: tool grp leaf [OPTIONS] <TARGETS>..."},
      {{"grp", "help", "leaf"}, {}, 0, "A leaf"},
      {{"help", "nope"}, {}, 2, "unrecognized subcommand 'nope'"},
      {{"run", "-h"}, {}, 0, "Run a thing"},
      {{"--version"}, {}, 0, "tool 1.2.3\n"},
      {{"run", "--version"}, {}, 2, "unexpected argument '--version' found"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{"tool"};
    argv.insert(argv.end(), c.argv.begin(), c.argv.end());
    // Refers to the current case, which is fine because parse_args finishes within this pass of
    // the loop.
    auto env = [&](const std::string& n) -> std::optional<std::string> {
      auto it = c.env.find(n);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    std::string label = ::testing::PrintToString(c.argv);
    // The tree is built afresh for each case, so nothing carries over from one command line to the
    // next.
    auto r = parse_args(fixture(), argv, env);
    if (c.exit_code < 0) {
      ASSERT_TRUE(r.ok()) << label << "\n" << r.error().text;
      // An indent of -1 gives JSON without spaces, as the expected pieces are written. The
      // `replace` handler is needed for the path with a 0xff byte, because by default the library
      // throws on invalid UTF-8.
      std::string d = dump(*r).dump(-1, ' ', false, ordered_json::error_handler_t::replace);
      EXPECT_NE(d.find(c.expect), std::string::npos) << label << "\n" << d;
    } else {
      ASSERT_FALSE(r.ok()) << label;
      EXPECT_EQ(r.error().exit_code, c.exit_code) << label;
      // Only answers with status 0, help and version, go to stdout; usage errors go to stderr.
      EXPECT_EQ(r.error().to_stdout, c.exit_code == 0) << label;
      EXPECT_NE(r.error().text.find(c.expect), std::string::npos) << label << "\n" << r.error().text;
    }
  }
}

// Reading takes values out of the matches, so the order of these calls matters and a repeated read
// is expected to fail.
TEST(GrammarParser, TypedReadBack) {
  auto r = parse_args(fixture(),
                      {"tool", "-vvv", "run", "n", "--chain", "7", "--node", "+42", "--", "a", "b"},
                      [](const std::string&) { return std::nullopt; });
  ASSERT_TRUE(r.ok()) << r.error().text;
  ArgMatches& m = *r;
  EXPECT_EQ(*read_count(m, "verbose"), 3);
  // A flag that was not given reads as false, not as missing.
  EXPECT_FALSE(*read_flag(m, "quiet"));
  EXPECT_FALSE(read_optional<std::string>(m, "config").has_value());
  // A value is moved out once; the second read finds nothing.
  EXPECT_FALSE(read_flag(m, "quiet").ok());
  // After the first read the flag is gone, so the second returns an error naming it rather than
  // false.
  EXPECT_EQ(read_flag(m, "quiet").error().message,
            "the following required argument was not provided: quiet");
  // Moves the subcommand's name and its matches out together. Its arguments are read from
  // `sub->second`, and the second take_choice at the end finds nothing left.
  auto sub = take_choice(m);
  ASSERT_TRUE(sub.ok());
  EXPECT_EQ(sub->first, "run");
  // The line has `+42`: a leading plus sign is accepted, and the given value replaces the default
  // of 1.
  EXPECT_EQ(*read_required<uint64_t>(sub->second, "node"), 42u);
  EXPECT_EQ(read_list<std::string>(sub->second, "command"), (std::vector<std::string>{"a", "b"}));
  // A list option that was never given reads as an empty list, so callers need no separate check
  // for its absence.
  EXPECT_TRUE(read_list<std::string>(sub->second, "env").empty());
  EXPECT_EQ(take_choice(m).error().message, "a subcommand is required but one was not provided");
}

// Asking for `quiet` as a string, when it is a flag, is a mistake in the calling code and not in
// the user's input, so the process aborts instead of returning an error. EXPECT_DEATH runs the
// call in a child process and matches the message on its stderr.
TEST(GrammarParserDeath, MismatchedAccessAborts) {
  auto r = parse_args(fixture(), {"tool", "run", "n", "--chain", "1", "--", "x"},
                      [](const std::string&) { return std::nullopt; });
  ASSERT_TRUE(r.ok());
  EXPECT_DEATH((void)r->remove_one<std::string>("quiet"),
               "Mismatch between definition and access of `quiet`");
}

// 300 uses stop at 255, the largest value of an unsigned byte; wrapping round would give 300 - 256
// = 44. The flags follow the innermost command but are read from the root, as `verbose` is global.
TEST(GrammarParser, VerboseCountSaturates) {
  std::vector<std::string> argv{"tool", "grp", "leaf", "t"};
  for (int i = 0; i < 300; ++i) argv.push_back("-v");
  auto r = parse_args(fixture(), argv, [](const std::string&) { return std::nullopt; });
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*read_count(*r, "verbose"), 255);
}

}  // namespace
}  // namespace parser_test
}  // namespace zev::grammar
