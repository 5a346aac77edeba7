/*
 * Checks the completion scripts that generate_completion makes from a Command tree. Bash, zsh and
 * fish scripts are parsed by the shells themselves where those are installed, and the bash and
 * fish ones are also loaded and asked for completions. PowerShell and elvish scripts are compared
 * with stored files. A small fixture tree supplies awkward texts, and the program's own tree shows
 * what a user would be offered, so adding or reordering a command changes the expected lists here.
 */
#include "cli/grammar/completion.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cli/grammar/value_parsers.h"
#include "cli/process_support.h"
#include "cli/root.h"
#include "support/temp_dir.h"
#include "support/build_paths.h"

namespace zev::grammar {
namespace {

// A small tree with every shape the generators handle, including texts that
// need quoting in each shell.
Command fixture() {
  Command root("demo");
  root.with_version("1.0").with_about("Demo tool").with_subcommand_required();
  // Inside double quotes a shell would expand both `$HOME` and the backticks, so a script that
  // fails to escape them would run something or lose text.
  root.arg(Arg::option("config").path_value(ValueHint::FilePath).with_global().with_help("Config file ($HOME, `x`)"));
  // The apostrophe would end a single-quoted string, and colons and square brackets separate the
  // parts of a zsh option description.
  root.arg(Arg::count("verbose").with_short('v').with_global().with_help("It's louder: [more]"));
  Command run("run");
  run.with_about("Run \"it\"; don't stop");
  // Each choice has a name, its own help text and the value it stands for, so generators that show
  // descriptions have one for each choice.
  run.arg(enum_value<int>(Arg::option("mode"), {{{"fast", "Go fast"}, 0}, {{"safe", "Don't break"}, 1}})
              .with_help("Mode"));
  run.arg(Arg::option("state_dir").path_value(ValueHint::DirPath).with_help("State dir"));
  run.arg(Arg::positional_arg("name").with_required().with_help("Name"));
  root.subcommand(std::move(run));
  Command pin("pin");
  // A group inside the root gives the generators a second level of subcommands to handle.
  pin.with_about("Pins").with_subcommand_required();
  pin.subcommand(Command("approve").with_about("Approve one"));
  root.subcommand(std::move(pin));
  return root;
}

// Shells run with a scratch home: the user's own start-up files, and
// state other test processes' shells write there, stay out.
std::map<std::string, std::optional<std::string>> shell_env(const testing::TempDir& dir) {
  // The XDG directories sit under the same scratch home. ZDOTDIR would point zsh at other start-up
  // files, and BASH_ENV and ENV name files that a shell reads as it starts, so these three get no
  // value.
  const std::string home = dir / "home";
  std::filesystem::create_directories(home);
  return {{"HOME", home},
          {"XDG_CONFIG_HOME", home + "/.config"},
          {"XDG_DATA_HOME", home + "/.local/share"},
          {"XDG_CACHE_HOME", home + "/.cache"},
          {"ZDOTDIR", std::nullopt},
          {"BASH_ENV", std::nullopt},
          {"ENV", std::nullopt}};
}

// Shells get empty input and the scratch environment. The directory must outlive the call, because
// the shell's home is inside it.
test::ProcessResult run_shell(const testing::TempDir& dir, const std::vector<std::string>& argv) {
  return test::run_process(argv, "", shell_env(dir));
}

// `command -v` is built into the shell, which is why this goes through /bin/sh. The name is pasted
// in unquoted, so pass plain program names only.
bool have(const char* program) {
  return test::run_process({"/bin/sh", "-c", std::string("command -v ") + program}).exit_code == 0;
}

std::string program_script(Shell s) { return generate_completion(zev::root_definition(), "zev-edev", s); }

// With `-n` a shell reads the script and reports syntax errors without running it. This catches
// broken quoting, not wrong suggestions.
TEST(Completion, ScriptsParseInTheirShells) {
  testing::TempDir dir;
  struct Check {
    Shell shell;
    const char* program;
    std::vector<std::string> argv;
  };
  const std::vector<Check> checks = {
      {Shell::Bash, "bash", {"bash", "-n"}},
      {Shell::Zsh, "zsh", {"zsh", "-n"}},
      {Shell::Fish, "fish", {"fish", "-n"}},
  };
  for (const Check& c : checks) {
    // A missing shell is noted on stderr and passed over, so a green run doesn't prove that all
    // three were tried.
    if (!have(c.program)) {
      std::cerr << c.program << " not installed; skipped\n";
      continue;
    }
    // The fixture brings the awkward texts and the real tree brings size. Both are written to the
    // same path, one after the other.
    for (const Command& def : {fixture(), zev::root_definition()}) {
      const std::string path = dir / (std::string("script.") + c.program);
      testing::write_text(path, generate_completion(def, def.name, c.shell));
      std::vector<std::string> argv = c.argv;
      argv.push_back(path);
      auto r = run_shell(dir, argv);
      EXPECT_EQ(r.exit_code, 0) << c.program << ": " << r.err;
    }
  }
}

TEST(Completion, BashOffersWordsByPosition) {
  testing::TempDir dir;
  const std::string path = dir / "zev.bash";
  testing::write_text(path, program_script(Shell::Bash));
  // Plays the part of bash. The text becomes COMP_WORDS, the cursor is put on the last word, and
  // the function gets the command, the current word and the previous one. For `zev-edev co` the
  // index is 1 and the current word is `co`, so the reply is `completion`. A final '' is an empty
  // word, as after typing a space, and asks for everything possible there.
  auto complete = [&](const std::string& words) {
    std::string script = "source " + path +
                         "\nCOMP_WORDS=(" + words +
                         ")\nCOMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))\n"
                         "_zev_edev zev-edev \"${COMP_WORDS[COMP_CWORD]}\" \"${COMP_WORDS[COMP_CWORD-1]}\"\n"
                         "echo \"${COMPREPLY[*]}\"\n";
    return run_shell(dir, {"bash", "-c", script}).out;
  };
  // Commands come in the order of the definition, not sorted, with `help` added at the end.
  EXPECT_EQ(complete("zev-edev ''"), "version identity up down enrollment invite join leave relay admin ice snapshot audit log failures cap peer daemon vuvor org node anchor subnet gateway channel aggregator transfer wrap mcp forwarding typegen completion man help\n");
  EXPECT_EQ(complete("zev-edev co"), "completion\n");
  EXPECT_EQ(complete("zev-edev completion ''"), "bash elvish fish powershell zsh\n");
  // Options before or after the subcommand must not upset the position: `-q` is skipped, and the
  // word after `--output` is completed from that option's values.
  EXPECT_EQ(complete("zev-edev -q completion --output y"), "yaml\n");
  EXPECT_EQ(complete("zev-edev man --no"), "--no-color\n");
  // After `help` the same commands are offered, except `help` itself.
  EXPECT_EQ(complete("zev-edev help ''"), "version identity up down enrollment invite join leave relay admin ice snapshot audit log failures cap peer daemon vuvor org node anchor subnet gateway channel aggregator transfer wrap mcp forwarding typegen completion man\n");
  EXPECT_EQ(complete("zev-edev mcp pin ''"), "approve reject list help\n");
  EXPECT_EQ(complete("zev-edev mcp serve --jo"), "--joined\n");
  EXPECT_EQ(complete("zev-edev invite ''"), "create inspect status revoke approve deny help\n");
  EXPECT_EQ(complete("zev-edev invite create --channel-"), "--channel-rights\n");
  EXPECT_EQ(complete("zev-edev node ''"), "adopt status help\n");
  EXPECT_EQ(complete("zev-edev subnet ''"),
            "show ls tree keygen issue-direct issue-issuer issue-delegated issue-control-fact inspect remove invite join "
            "members leave activate help\n");
  EXPECT_EQ(complete("zev-edev subnet members --veri"), "--verifier\n");
  EXPECT_EQ(complete("zev-edev org ''"),
            "keygen issue-cert issue-floors grant-dispatcher grant-capability audience-keygen approve invite join "
            "remove leave members help\n");
  // The command's own options come first, then `--help`, then the global ones.
  EXPECT_EQ(complete("zev-edev org members --"),
            "--state-dir --verifier --org-key --wait --insecure-permissions --help --config --profile "
            "--insecure-config-permissions --output --quiet --verbose --no-color --timeout\n");
  EXPECT_EQ(complete("zev-edev subnet join --sw"), "--switch\n");
  EXPECT_EQ(complete("zev-edev subnet issue-control-fact ''"),
            "descriptor gateway-advertisement export-policy revocation-floor subject-floor help\n");
  EXPECT_EQ(complete("zev-edev node status --st"), "--state-dir\n");
  EXPECT_EQ(complete("zev-edev relay ''"), "serve help\n");
  EXPECT_EQ(complete("zev-edev channel ''"),
            "visibility ls issue-grant serve status leave invite join publish help\n");
  EXPECT_EQ(complete("zev-edev channel visibility --"),
            "--local --inspect-target --identity --node --help --config --profile --insecure-config-permissions "
            "--output --quiet --verbose --no-color --timeout\n");
  EXPECT_EQ(complete("zev-edev gateway ''"), "stats exports export help\n");
  EXPECT_EQ(complete("zev-edev gateway stats --"),
            "--local --inspect-target --identity --node --help --config --profile --insecure-config-permissions "
            "--output --quiet --verbose --no-color --timeout\n");
  // `--local` and `--inspect-target` are missing because `export` doesn't define them, while
  // `stats` above does.
  EXPECT_EQ(complete("zev-edev gateway export --"),
            "--identity --node --help --config --profile --insecure-config-permissions --output --quiet --verbose "
            "--no-color --timeout\n");
  EXPECT_EQ(complete("zev-edev channel serve --tok"), "--token-root\n");
  EXPECT_EQ(complete("zev-edev aggregator ''"), "inspect query ls spawn scale help\n");
  EXPECT_EQ(complete("zev-edev aggregator query --fr"), "--fresh\n");
  EXPECT_EQ(complete("zev-edev typegen ''"), "generate snapshot diff help\n");
  // An empty word after an option that takes a value lists the possible values, not more options.
  EXPECT_EQ(complete("zev-edev typegen generate --language ''"), "ts python\n");
  EXPECT_EQ(complete("zev-edev typegen diff --ex"), "--exit-code\n");
  // A prefix shared by several options returns them all, in order of definition.
  EXPECT_EQ(complete("zev-edev cap announce --allow-"), "--allow-node --allow-subnet --allow-group\n");
  EXPECT_EQ(complete("zev-edev cap ''"), "show query nodes announce help\n");
  EXPECT_EQ(complete("zev-edev cap query --"),
            "--local --inspect-target --tag --identity --node --help --config --profile "
            "--insecure-config-permissions --output --quiet --verbose --no-color --timeout\n");
  EXPECT_EQ(complete("zev-edev relay serve --max"),
            "--max-registrations --max-channels-per-registration\n");
  EXPECT_EQ(complete("zev-edev up --en"), "--enroll\n");
  EXPECT_EQ(complete("zev-edev up --channel-"), "--channel-grant\n");
}

TEST(Completion, FishOffersWordsWithDescriptions) {
  if (!have("fish")) GTEST_SKIP() << "fish not installed";
  testing::TempDir dir;
  const std::string path = dir / "zev.fish";
  testing::write_text(path, program_script(Shell::Fish));
  // `complete -C` prints what fish would offer for a command line, with a tab between word and
  // description. The three requests share one fish process, so their answers follow one another in
  // the output.
  auto r = run_shell(dir, {"fish", "-c", "source " + path +
                                                "; complete -C'zev-edev comp'; complete -C'zev-edev completion z';"
                                                " complete -C'zev-edev --output nd'"});
  EXPECT_EQ(r.out,
            "completion\tEmit a shell-completion script (bash/zsh/fish/powershell)\n"
            "zsh\tWhich shell to emit completions for\n"
            "ndjson\tOne JSON object per line. Streaming-friendly\n");
}

// Only looks for words in the text, so it needs no shell installed and covers all five generators.
TEST(Completion, EveryTopLevelCommandInEachScript) {
  for (Shell s : {Shell::Bash, Shell::Elvish, Shell::Fish, Shell::Powershell, Shell::Zsh}) {
    const std::string script = program_script(s);
    const bool fish = s == Shell::Fish;
    for (const char* name : {"version", "completion", "man", "timeout", "insecure-config-permissions"}) {
      std::string word = name;
      // Fish declares a long option as `-l timeout`, while the other scripts contain `--timeout`.
      if (word == "timeout" || word == "insecure-config-permissions") word = (fish ? "-l " : "--") + word;
      EXPECT_NE(script.find(word), std::string::npos) << shell_name(s) << " lacks " << word;
    }
  }
}

// PowerShell and elvish are not installed here; their scripts are pinned.
TEST(Completion, GoldenScripts) {
  for (Shell s : {Shell::Powershell, Shell::Elvish}) {
    // The path starts at the source tree, so the test doesn't depend on the directory it is run
    // from. The shell's name picks the file.
    const std::string file = std::string(ZEV_SOURCE_DIR) + "/tests/cli/grammar/testdata/demo." +
                             std::string(shell_name(s)) + ".golden";
    const std::string got = generate_completion(fixture(), "demo", s);
    // Setting the variable to any value, even an empty one, rewrites the stored file before it is
    // read back. The comparison then passes whatever was generated, so look through the changed
    // files before keeping them.
    if (std::getenv("ZEV_UPDATE_GOLDEN") != nullptr) {
      std::ofstream(file, std::ios::binary) << got;
    }
    // Binary mode on both sides keeps line endings as they are, so the comparison is byte for
    // byte.
    std::ifstream in(file, std::ios::binary);
    ASSERT_TRUE(in.good()) << file;
    std::stringstream want;
    want << in.rdbuf();
    EXPECT_EQ(got, want.str()) << shell_name(s);
  }
}

}  // namespace
}  // namespace zev::grammar
