// The root definition parsed and read back into the Cli record, in process,
// and the program's streams and exit codes, end to end.
#include "cli/root.h"

#include <gtest/gtest.h>

#include <map>

#include "cli/cli_args.h"
#include "cli/grammar/parser.h"
#include "cli/output/printer.h"
#include "cli/process_support.h"
#include "support/temp_dir.h"
#include "support/build_paths.h"

namespace zev {
namespace {

// Flattens a parsed record into one object so that a case can check any part of it by text search.
// The order of the set calls matters: expected fragments span several neighbouring keys, so moving
// a call here breaks those that cross it. Options that were not given are written as null rather
// than left out, which lets a case assert their absence.
OutValue dump(const Cli& c) {
  OutValue o = OutValue::object();
  o.set("config", c.config).set("profile", c.profile);
  o.set("insecure_config_permissions", c.insecure_config_permissions);
  if (c.output) {
    o.set("output", std::string(output_format_name(*c.output)));
  } else {
    o.set("output", nullptr);
  }
  o.set("quiet", c.quiet).set("verbose", uint64_t{c.verbose}).set("no_color", c.no_color);
  if (c.timeout) {
    // Seconds and nanoseconds are kept apart so that no precision is lost in the text: 1500ms
    // reads "1s+500000000ns".
    o.set("timeout", std::to_string(c.timeout->secs) + "s+" + std::to_string(c.timeout->nanos) + "ns");
  } else {
    o.set("timeout", nullptr);
  }
  OutValue cmd = OutValue::object();
  cmd.set("name", std::string(command_name(c.command)));
  // get_if yields null for every other command, so only completion adds a key beyond the name.
  if (const auto* a = std::get_if<CompletionArgs>(&c.command)) {
    cmd.set("shell", std::string(grammar::shell_name(a->shell)));
  }
  o.set("command", cmd);
  return o;
}

// One command line with the variables it sees. A name missing from env counts as unset, and argv
// leaves out the program name, which the loop puts in front.
struct Case {
  std::vector<std::string> argv;
  std::map<std::string, std::string> env;
  std::string expect;  // the dumped record, or "exit N: substring"
};

TEST(RootReadBack, ArgvToCliRecord) {
  // The run of keys between profile and command, in the order dump sets them. Joined with the two
  // ends in the first case, it pins the whole record, so a new key in dump must be added here too.
  const std::string defaults =
      R"("insecure_config_permissions":false,"output":null,"quiet":false,"verbose":0,"no_color":false,"timeout":null)";
  // The pairs show the rules: a global option gives the same result before or after the
  // subcommand, and --config on the command line wins over its variable ("/a.toml" over
  // "/e/c.toml"). Durations add up their units, so 1h30m is 3600 + 1800 = 5400 seconds. Option
  // values and command names are case-sensitive, hence the refusals of "Yaml", "Zsh" and
  // "Version".
  const std::vector<Case> cases = {
      {{"version"}, {},
       R"({"config":null,"profile":null,)" + defaults + R"(,"command":{"name":"version"}})"},
      {{"version", "--output", "yaml"}, {}, R"("output":"yaml")"},
      {{"--output", "yaml", "version"}, {}, R"("output":"yaml")"},
      {{"-vv", "man"}, {}, R"("verbose":2)"},
      {{"-q", "-v", "man"}, {}, R"("quiet":true,"verbose":1)"},
      {{"man", "-vvvvv"}, {}, R"("verbose":5)"},
      {{"--timeout", "1h30m", "version"}, {}, R"("timeout":"5400s+0ns")"},
      {{"version", "--timeout=1500ms"}, {}, R"("timeout":"1s+500000000ns")"},
      {{"completion", "elvish", "--no-color"}, {},
       R"("no_color":true,"timeout":null,"command":{"name":"completion","shell":"elvish"}})"},
      {{"version"}, {{"ZEZ_ZORI_CONFIG", "/e/c.toml"}, {"ZEZ_ZORI_PROFILE", "staging"}},
       R"({"config":"/e/c.toml","profile":"staging",)"},
      {{"--config", "/a.toml", "version"}, {{"ZEZ_ZORI_CONFIG", "/e/c.toml"}}, R"({"config":"/a.toml",)"},
      {{"version"}, {{"ZEZ_ZORI_INSECURE_CONFIG_PERMISSIONS", "true"}}, R"("insecure_config_permissions":true)"},
      {{"version"}, {{"ZEZ_ZORI_INSECURE_CONFIG_PERMISSIONS", "false"}}, R"("insecure_config_permissions":false)"},
      {{"version"}, {{"ZEZ_ZORI_INSECURE_CONFIG_PERMISSIONS", "1"}},
       "exit 2: invalid value '1' for '--insecure-config-permissions' from the environment variable "
       "ZEZ_ZORI_INSECURE_CONFIG_PERMISSIONS\n  [possible values: true, false]"},
      {{"--output", "JSON", "version"}, {}, "exit 2: [possible values: json, ndjson, yaml, table, text]"},
      {{"--output", "Yaml", "version"}, {}, "exit 2: invalid value 'Yaml' for '--output <OUTPUT>'"},
      {{"--timeout", "5 m", "version"}, {}, "exit 2: unexpected whitespace inside duration \"5 m\""},
      {{"version", "extra"}, {}, "exit 2: unexpected argument 'extra' found"},
      {{"man", "--bogus"}, {}, "exit 2: unexpected argument '--bogus' found"},
      {{"completion"}, {}, "exit 2: required arguments were not provided:\n  <SHELL>"},
      {{"completion", "Zsh"}, {}, "exit 2: [possible values: bash, elvish, fish, powershell, zsh]"},
      {{"ide"}, {}, "exit 2: unrecognized subcommand 'ide'"},
      {{"Version"}, {}, "exit 2: unrecognized subcommand 'Version'"},
      {{"-q"}, {}, "exit 2: 'zev-edev' requires a subcommand but one was not provided"},
      {{"--config", "a", "--config", "b", "version"}, {}, "exit 2: cannot be used multiple times"},
      {{"--config=", "version"}, {}, "exit 2: a value is required for '--config <CONFIG>'"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{"zev-edev"};
    argv.insert(argv.end(), c.argv.begin(), c.argv.end());
    // Lookups are answered from the case's own map, so variables set in the shell that runs the
    // tests cannot change a result.
    auto env = [&](const std::string& n) -> std::optional<std::string> {
      auto it = c.env.find(n);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    const std::string label = ::testing::PrintToString(c.argv);
    auto parsed = grammar::parse_args(root_definition(), argv, env);
    // With a start position of 0, rfind can only match at the very beginning, which makes this a
    // prefix test.
    if (c.expect.rfind("exit ", 0) == 0) {
      ASSERT_FALSE(parsed.ok()) << label;
      EXPECT_EQ(parsed.error().exit_code, 2) << label;
      // "exit 2: " is 8 characters long, so substr(8) leaves just the message fragment. The digit
      // in the text is not read; the line above compares the code with a literal 2, and a longer
      // number would shift this offset.
      EXPECT_NE(parsed.error().text.find(c.expect.substr(8)), std::string::npos) << label << "\n"
                                                                                   << parsed.error().text;
      continue;
    }
    ASSERT_TRUE(parsed.ok()) << label << "\n" << parsed.error().text;
    auto cli = cli_from_matches(*parsed);
    ASSERT_TRUE(cli.ok()) << label << ": " << cli.error().message;
    // The expected fragments have no spaces after colons or commas, so they match only the compact
    // rendering.
    std::string json = *render_json(dump(*cli), false);
    EXPECT_NE(json.find(c.expect), std::string::npos) << label << "\n" << json;
  }
}

// Match results are built or altered by hand here, so that the read-back functions are tested on
// their own refusals instead of the parser's, which would reject such command lines first.
TEST(RootReadBack, ReadBackRefusalsUseTheFixedTexts) {
  // A parse result without the switches the definition always fills.
  grammar::ArgMatches empty;
  auto r = cli_from_matches(empty);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "the following required argument was not provided: insecure_config_permissions");

  auto parsed = grammar::parse_args(root_definition(), {"zev-edev", "version"},
                                    [](const std::string&) { return std::nullopt; });
  ASSERT_TRUE(parsed.ok());
  // Moved out of the parse result so that its subcommand can be taken away; everything else stays
  // as a real parse filled it.
  grammar::ArgMatches m = std::move(*parsed);
  (void)m.remove_subcommand();
  // Called directly rather than through cli_from_matches, so that only the choice of command is
  // under test.
  auto none = command_from_matches(m);
  EXPECT_EQ(none.error().message, "a subcommand is required but one was not provided");

  grammar::ArgMatches odd;
  // "up" is a command in the table, so the capital letter alone causes the refusal: names are
  // compared exactly.
  odd.set_subcommand("Up", grammar::ArgMatches{});
  EXPECT_EQ(command_from_matches(odd).error().message, "the subcommand 'Up' wasn't recognized");

  // The pass-through marker of an external subcommand is never taken.
  grammar::ArgMatches ext;
  grammar::ArgMatches words;
  // The entry under the empty name is the marker. The subcommand is called "version", a known
  // name, to show that the marker alone leads to the refusal and that the text is the same as for
  // an unknown name.
  words.entry("").values.push_back(std::string("x"));
  ext.set_subcommand("version", std::move(words));
  EXPECT_EQ(command_from_matches(ext).error().message, "the subcommand 'version' wasn't recognized");
}

TEST(RootDefinition, OrderAndTextsOfTheTopLevelTable) {
  const auto& table = top_level_commands();
  const char* order[] = {"version", "identity", "up", "down", "enrollment", "invite", "join", "leave",
                         "relay", "admin", "ice", "snapshot", "audit", "log", "failures", "cap", "peer",
                         "daemon", "vuvor", "org", "node", "anchor", "subnet", "gateway", "channel",
                         "aggregator", "transfer", "wrap", "mcp", "forwarding", "typegen", "completion",
                         "man"};
  for (size_t i = 0; i < table.size(); ++i) EXPECT_EQ(table[i].name, order[i]);
  // Only commands with a body are in the tree, in table order.
  grammar::Command root = root_definition();
  // Comparing the whole list checks order and number together, so a command added, dropped or
  // moved in the tree fails here until the list is updated.
  std::vector<std::string> names;
  for (const auto& c : root.subcommands) names.push_back(c.name);
  EXPECT_EQ(names, (std::vector<std::string>{"version", "identity", "up", "down", "enrollment", "invite", "join", "leave", "relay", "admin", "ice", "snapshot", "audit", "log", "failures", "cap", "peer", "daemon", "vuvor", "org", "node", "anchor", "subnet", "gateway", "channel", "aggregator", "transfer", "wrap", "mcp", "forwarding", "typegen", "completion", "man"}));
  // Index 0 is version, as the list comparison above establishes.
  EXPECT_EQ(root.subcommands[0].about, "Print the SDK version + build metadata");
  EXPECT_EQ(root.version, "0.43.0");
  std::vector<std::string> globals;
  // A global argument is accepted on either side of the subcommand, which the read-back cases with
  // --output rely on. An argument added to the root without that flag fails here by its id.
  for (const auto& a : root.args) {
    EXPECT_TRUE(a.global) << a.id;
    globals.push_back(a.id);
  }
  EXPECT_EQ(globals, (std::vector<std::string>{"config", "profile", "insecure_config_permissions", "output",
                                               "quiet", "verbose", "no_color", "timeout"}));
}

// Every command of the tree says what it is for, and no text of a command or
// an argument shows an escape that was meant to be a character.
void walk_texts(const grammar::Command& c, const std::string& path, std::vector<std::string>& silent,
                std::vector<std::string>& escaped) {
  auto check_escape = [&](const std::string& text, const std::string& where) {
    if (text.find("\\u") != std::string::npos) escaped.push_back(where);
  };
  // The help subcommand is exempt from needing a description, but its texts still go through the
  // escape check.
  if (!c.is_help_subcommand && c.about.empty()) silent.push_back(path);
  check_escape(c.about, path);
  check_escape(c.long_about, path);
  for (const grammar::Arg& a : c.args) {
    // Names the argument in a failure the way a user would type it, for example "zev-edev
    // --output"; positional arguments have their id in angle brackets.
    const std::string where = path + " " + (a.positional ? "<" + a.id + ">" : "--" + a.long_name);
    check_escape(a.help, where);
    check_escape(a.long_help, where);
  }
  // Both lists are passed down by reference, so one call on the root gathers the findings of the
  // whole tree, parents before their children.
  for (const grammar::Command& sub : c.subcommands) walk_texts(sub, path + " " + sub.name, silent, escaped);
}

TEST(RootDefinition, EveryCommandSaysWhatItIsForInCharactersNotEscapes) {
  std::vector<std::string> silent, escaped;
  walk_texts(root_definition(), "zev-edev", silent, escaped);
  // Comparing with an empty vector, rather than asking whether the list is empty, makes a failure
  // print the paths at fault.
  EXPECT_EQ(silent, std::vector<std::string>{});
  EXPECT_EQ(escaped, std::vector<std::string>{});
}

// ---- the program itself

test::ProcessResult zev(const std::vector<std::string>& args,
                        const std::map<std::string, std::optional<std::string>>& env = {}) {
  std::vector<std::string> argv{ZEV_EDEV_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  // A copy, so that the defaults below can be added without changing the caller's map.
  std::map<std::string, std::optional<std::string>> e = env;
  // Keep the developer's own profile out of the tests.
  testing::TempDir scratch;
  // The directory is named but not created here, and a value from the caller takes precedence.
  // scratch is destroyed only after run_process has returned, so the path's parent exists for the
  // whole run.
  if (!e.count("XDG_CONFIG_HOME")) e["XDG_CONFIG_HOME"] = scratch / "no-config";
  // emplace does nothing when the key is already there, so a test that passes one of these
  // variables keeps its own value.
  e.emplace("ZEZ_ZORI_CONFIG", std::nullopt);
  e.emplace("ZEZ_ZORI_PROFILE", std::nullopt);
  e.emplace("ZEZ_ZORI_INSECURE_CONFIG_PERMISSIONS", std::nullopt);
  return test::run_process(argv, "", e);
}

TEST(Program, StreamsAndExitCodes) {
  struct C {
    std::vector<std::string> args;
    int code;
    std::string out, err;  // substrings; "" means the stream is empty
  };
  const std::string timeout_msg = "zev-edev: --timeout is not supported for this command/mode;";
  // The three timeout refusals show that the value does not matter: 0s is not taken as "no
  // timeout", and 99999999999999d, about 8.64e18 seconds and still below 2^63, gets past the
  // parser and meets the same refusal.
  const std::vector<C> cases = {
      {{}, 2, "", "Usage: zev-edev [OPTIONS] <COMMAND>"},
      {{"--help"}, 0, "Global argv shape \u2014 applies to every subcommand:", ""},
      {{"-h"}, 0, "  version     ", ""},
      {{"help"}, 0, "Usage: zev-edev [OPTIONS] <COMMAND>", ""},
      {{"help", "completion"}, 0, "Usage: zev-edev completion [OPTIONS] <SHELL>", ""},
      {{"completion", "--help"}, 0, "Which shell to emit completions for", ""},
      {{"--version"}, 0, "zev-edev 0.43.0\n", ""},
      {{"-V"}, 0, "zev-edev 0.43.0\n", ""},
      {{"version", "--output", "ndjson"}, 0,
       "{\"cli_version\":\"0.43.0\",\"sdk_version\":\"0.43.0\",\"git_revision\":null}\n", ""},
      {{"ide"}, 2, "", "error: unrecognized subcommand 'ide'"},
      {{"--timeout", "5s", "version"}, 2, "", timeout_msg},
      {{"man", "--timeout", "0s"}, 2, "", timeout_msg},
      {{"completion", "bash", "--timeout", "99999999999999d"}, 2, "", timeout_msg},
      {{"--config", "/nonexistent/zev.toml", "version"}, 3, "",
       "zev-edev: config load: config file at /nonexistent/zev.toml: No such file or directory\n"},
      {{"--profile", "staging", "version"}, 2, "", "zev-edev: unknown profile `staging`\n"},
  };
  for (const C& c : cases) {
    const std::string label = ::testing::PrintToString(c.args);
    auto r = zev(c.args);
    EXPECT_EQ(r.exit_code, c.code) << label << "\n" << r.out << r.err;
    // An empty expectation is checked for equality, because searching for an empty string would
    // succeed on any output.
    if (c.out.empty()) {
      EXPECT_EQ(r.out, "") << label;
    } else {
      EXPECT_NE(r.out.find(c.out), std::string::npos) << label << "\n" << r.out;
    }
    if (c.err.empty()) {
      EXPECT_EQ(r.err, "") << label;
    } else {
      EXPECT_NE(r.err.find(c.err), std::string::npos) << label << "\n" << r.err;
    }
    // A command's failure is exactly one error line.
    if (c.code != 0 && r.err.rfind("zev-edev: ", 0) == 0) {
      // The first newline must also be the last character, which holds only for a single
      // terminated line. Parser errors and usage text do not start with "zev-edev: " and may span
      // several lines.
      EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << label;
    }
  }
}

TEST(Program, LogFilterFromCountsAndEnvironment) {
  using Env = std::map<std::string, std::optional<std::string>>;
  // logged says whether the dispatch line appears on stderr, and colour whether any terminal
  // escape does.
  struct C {
    std::vector<std::string> args;
    Env env;
    bool logged;
    bool colour;
  };
  const std::optional<std::string> unset;
  // A filter that parses replaces the -q/-v default instead of adding to it: "zez_cli=debug" logs
  // without any -v, while "redozu=info" silences -vv. Rows that expect no log line can leave
  // NO_COLOR alone, since there is nothing to colour.
  const std::vector<C> cases = {
      {{"-vv", "version"}, {{"ZEZ_ZORI_LOG", unset}, {"NO_COLOR", unset}}, true, true},
      {{"version"}, {{"ZEZ_ZORI_LOG", unset}}, false, false},
      {{"-q", "-v", "version"}, {{"ZEZ_ZORI_LOG", unset}}, false, false},
      {{"-vvvvv", "version"}, {{"ZEZ_ZORI_LOG", unset}, {"NO_COLOR", unset}}, true, true},
      {{"-vv", "version"}, {{"ZEZ_ZORI_LOG", ""}}, false, false},
      {{"version"}, {{"ZEZ_ZORI_LOG", "zez_cli=debug"}, {"NO_COLOR", "1"}}, true, false},
      {{"-vv", "version"}, {{"ZEZ_ZORI_LOG", "redozu=info"}}, false, false},
      // A filter that does not parse falls back to the -q/-v default, silently.
      {{"-vv", "version"}, {{"ZEZ_ZORI_LOG", "zez_cli=loud"}, {"NO_COLOR", "1"}}, true, false},
      {{"version"}, {{"ZEZ_ZORI_LOG", "zez_cli=loud"}}, false, false},
      // Colour follows NO_COLOR only; --no-color concerns table and text output.
      {{"-vv", "--no-color", "version"}, {{"ZEZ_ZORI_LOG", unset}, {"NO_COLOR", unset}}, true, true},
      {{"-vv", "version"}, {{"ZEZ_ZORI_LOG", unset}, {"NO_COLOR", ""}}, true, true},
  };
  for (const C& c : cases) {
    const std::string label = ::testing::PrintToString(c.args) + " " + ::testing::PrintToString(c.env);
    auto r = zev(c.args, c.env);
    ASSERT_EQ(r.exit_code, 0) << label << r.err;
    // Comparing the search result with the flag checks both directions, so an unexpected log line
    // fails as surely as a missing one.
    EXPECT_EQ(r.err.find("dispatching command") != std::string::npos, c.logged) << label << "\n" << r.err;
    EXPECT_EQ(r.err.find("\x1b[") != std::string::npos, c.colour) << label << "\n" << r.err;
    // The exact line is compared only without colour, because escape sequences could fall between
    // its words. deadline=false fits every row, as none passes --timeout.
    if (c.logged && !c.colour) {
      EXPECT_NE(r.err.find(" DEBUG zez_cli::dispatch: dispatching command command=version deadline=false\n"),
                std::string::npos)
          << r.err;
    }
  }
}

TEST(Program, RootHelpListsCommandsInOrder) {
  auto r = zev({"--help"});
  ASSERT_EQ(r.exit_code, 0);
  // The newline, the two-space indent and the trailing space tie each match to a row of the
  // command list, so that the same word in the usage text or in "--version" is not found instead.
  size_t v = r.out.find("\n  version "), c = r.out.find("\n  completion "), m = r.out.find("\n  man "),
         h = r.out.find("\n  help ");
  ASSERT_NE(v, std::string::npos);
  EXPECT_LT(v, c);
  EXPECT_LT(c, m);
  EXPECT_LT(m, h);
}

TEST(Program, ClosedStdoutIsAWriteError) {
  // SIGPIPE is ignored, so a closed pipe is the command's write error, exit 1.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"version"}, "zev-edev: failed to write version output: Broken pipe\n"},
      {{"man"}, "zev-edev: write stdout: Broken pipe\n"},
      {{"completion", "zsh"}, "zev-edev: write completion script: Broken pipe\n"},
  };
  // The argument list is built here because zev() goes through run_process, while this test needs
  // the closed-stdout runner. Each command words its write error differently, so stderr is
  // compared in full.
  for (const auto& [args, message] : cases) {
    std::vector<std::string> argv{ZEV_EDEV_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = test::run_with_closed_stdout(argv);
    EXPECT_EQ(r.exit_code, 1) << args[0];
    EXPECT_EQ(r.err, message);
  }
}

}  // namespace
}  // namespace zev
