/*
 * Checks the `mcp` commands at two levels: the parser and the default path lookup are called
 * inside the test process, while the pin verbs and `serve` run as child processes whose exit code
 * and output are compared. The process tests share a fixture that gives each test its own scratch
 * home. The pin file under that home is the state one command leaves for the next, so the order of
 * steps matters there. Some tests also read the file back themselves, to check what the commands
 * left on disk and not just what they printed.
 */
#include "cli/commands/mcp.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include "adapters/mcp/pin_tools.h"
#include "cli/argv_support.h"
#include "cli/process_support.h"
#include "cli/psk_input.h"
#include "sdk/pins/pin_store.h"
#include "support/temp_dir.h"
#include "support/build_paths.h"

namespace zev {
namespace mcp_test {
namespace {

// Parsing alone is tested here, so values come back as typed: `0x10/x` is not yet rewritten to
// `16/x`, and `github` is accepted although it has no `/`. The process tests below show the binary
// rewriting the first and refusing the second.
TEST(McpTree, ReadBackAndRefusals) {
  struct Case {
    std::vector<std::string> argv;
    std::string want;  // a summary of the read-back, or the start of the refusal
  };
  // Flattens a parsed command into one line in a fixed field order, adding optional fields only
  // when set. A row such as "serve joined=D" therefore also proves that no identity, bind or trust
  // flag was filled in.
  auto summary = [](const McpCommand& c) -> std::string {
    std::string out(mcp_subcommand_name(c));
    if (const auto* s = std::get_if<McpServeArgs>(&c)) {
      // Follows the order of the flags, so the row with b/1 before a/2 fails if the parser sorts
      // them. The blanks in " 7 /cap" must survive too.
      for (const auto& a : s->allow_capability) out += " allow=" + a;
      if (s->identity) out += " identity=" + *s->identity;
      if (s->joined) out += " joined=" + *s->joined;
      if (s->trust_equivalent_providers) out += " trust";
      if (s->attach.bind) out += " bind=" + *s->attach.bind;
    }
    // Approve and reject wrap the same argument struct, so one pointer serves both. It stays null
    // for list and serve, which skip the block below.
    const PinIdArgs* id = nullptr;
    if (const auto* p = std::get_if<PinApprove>(&c)) id = &p->args;
    if (const auto* p = std::get_if<PinReject>(&c)) id = &p->args;
    if (id) {
      out += " id=" + id->cap_id;
      if (id->pin_store) out += " store=" + *id->pin_store;
      if (id->inspect_target) out += " inspect";
    }
    if (const auto* l = std::get_if<PinListArgs>(&c)) {
      if (l->pin_store) out += " store=" + *l->pin_store;
      if (l->inspect_target) out += " inspect";
    }
    return out;
  };
  const Case cases[] = {
      {{"mcp"}, "exit 2"},
      {{"mcp", "pin"}, "exit 2"},
      {{"mcp", "pin", "approve"}, "exit 2"},
      {{"mcp", "pin", "list", "a/b"}, "exit 2"},
      {{"mcp", "pin", "approve", "github", "--pin-store", "P", "--inspect-target"},
       "pin approve id=github store=P inspect"},
      {{"mcp", "pin", "reject", "0x10/x"}, "pin reject id=0x10/x"},
      {{"mcp", "pin", "list", "--pin-store", "P"}, "pin list store=P"},
      {{"mcp", "serve", "--allow-capability", "b/1", "--allow-capability", "a/2", "--allow-capability", " 7 /cap"},
       "serve allow=b/1 allow=a/2 allow= 7 /cap"},
      {{"mcp", "serve", "--identity", "I", "--trust-equivalent-providers", "--bind", "0.0.0.0:0"},
       "serve identity=I trust bind=0.0.0.0:0"},
      {{"mcp", "serve", "--joined", "D"}, "serve joined=D"},
      {{"mcp", "serve", "--identity", "I", "--identity", "J"}, "exit 2"},
      {{"mcp", "serve", "--joined", "D", "--identity", "I"}, "exit 2"},
      {{"mcp", "srv"}, "exit 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv.size() > 1 ? c.argv[1] + " " + c.argv.back() : c.argv[0]);
    auto cli = test::parse_cli_words(c.argv);
    if (!cli.ok()) {
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      // A row that should have parsed fails here as well, because its summary is not how a refusal
      // begins.
      EXPECT_EQ(cli.error().rfind(c.want, 0), 0u) << cli.error();
      continue;
    }
    const auto* mcp = std::get_if<McpCommand>(&cli.value().command);
    ASSERT_NE(mcp, nullptr);
    EXPECT_EQ(summary(*mcp), c.want);
  }
}

// The order of the sources is an absolute XDG_DATA_HOME, then HOME, then the home from the
// password database. A relative XDG_DATA_HOME is passed over and not joined to anything:
// "relative" with HOME "/h" gives a path under /h/.local/share. With no source at all the result
// is empty, not a guessed path.
TEST(McpTree, DefaultPinStorePath) {
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<std::string> passwd_home;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {{{"XDG_DATA_HOME", "/d"}, {"HOME", "/h"}}, std::nullopt, "/d/zev-edev/mcp-pins.json"},
      {{{"XDG_DATA_HOME", "relative"}, {"HOME", "/h"}}, std::nullopt, "/h/.local/share/zev-edev/mcp-pins.json"},
      {{}, std::string("/p"), "/p/.local/share/zev-edev/mcp-pins.json"},
      {{}, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    UserDirSources src;
    // Stands in for the real environment, so the variables of whoever runs the test cannot change
    // the result. A missing name gives nullopt, which is distinct from a variable set to an empty
    // string.
    src.env = [&](std::string_view name) -> std::optional<std::string> {
      auto it = c.env.find(std::string(name));
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    src.passwd_home = [&] { return c.passwd_home; };
    EXPECT_EQ(default_pin_store_path(src), c.want);
  }
}

struct McpProcessFixture : ::testing::Test {
  testing::TempDir home;
  // This and the default store path are built from `home`, which must stay declared above them
  // because members are initialized in declaration order.
  std::map<std::string, std::optional<std::string>> env = test::scratch_user_env(home.path());
  std::string default_store = home.path() + "/.local/share/zev-edev/mcp-pins.json";

  // Takes the arguments by value because it puts the binary's path in front as argv[0]. Nothing is
  // given on standard input, and the child gets the scratch environment, so its default store lies
  // under `home`.
  test::ProcessResult run(std::vector<std::string> args) {
    args.insert(args.begin(), ZEV_EDEV_BINARY);
    return test::run_process(args, {}, env);
  }
};

// The steps share one home and run in order, each relying on what the earlier ones left.
// 0x10/github.create_issue is stored as 16/github.create_issue, so approving the decimal form next
// reports no change. After its rejection and the approval of a/b, the last listing shows a/b
// alone.
TEST_F(McpProcessFixture, PinVerbsTable) {
  const std::string store = home / "s/pins.json";
  struct Step {
    std::vector<std::string> args;
    int exit_code;
    std::string out;  // exact standard output
    std::string err;  // start of standard error
  };
  // Builds the default, indented form of the answer. Output is compared byte for byte, so key
  // order and spacing count; the `ndjson` rows spell out their compact line instead.
  auto change = [&](const char* id, const char* action, bool changed, const std::string& path) {
    return std::string("{\n  \"cap_id\": \"") + id + "\",\n  \"action\": \"" + action + "\",\n  \"changed\": " +
           (changed ? "true" : "false") + ",\n  \"store\": \"" + path + "\"\n}\n";
  };
  const Step steps[] = {
      {{"mcp", "pin", "list"}, 0, "[]\n", ""},
      {{"mcp", "pin", "approve", "0x10/github.create_issue"}, 0,
       change("16/github.create_issue", "approved", true, default_store), ""},
      {{"mcp", "pin", "approve", "16/github.create_issue"}, 0,
       change("16/github.create_issue", "approved", false, default_store), ""},
      {{"mcp", "pin", "reject", "1/none", "--pin-store", store}, 0, change("1/none", "rejected", false, store), ""},
      {{"mcp", "pin", "list", "--pin-store", store}, 0, "[]\n", ""},
      {{"mcp", "pin", "reject", "16/github.create_issue"}, 0,
       change("16/github.create_issue", "rejected", true, default_store), ""},
      {{"mcp", "pin", "approve", "github"}, 2, "",
       "zev-edev: cap id github: capability id `github` must be `provider/capability` (missing `/`)"},
      {{"mcp", "pin", "approve", "a/b", "--output", "ndjson"}, 0,
       "{\"cap_id\":\"a/b\",\"action\":\"approved\",\"changed\":true,\"store\":\"" + default_store + "\"}\n", ""},
      {{"mcp", "pin", "list", "--output", "ndjson"}, 0, "[{\"cap_id\":\"a/b\",\"state\":\"approved\"}]\n", ""},
      {{"mcp", "pin", "list", "--timeout", "1s"}, 2, "", "zev-edev: --timeout is not supported"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.args[2] + " " + (s.args.size() > 3 ? s.args[3] : ""));
    auto r = run(s.args);
    EXPECT_EQ(r.exit_code, s.exit_code) << r.err;
    EXPECT_EQ(r.out, s.out);
    // An empty expectation matches whatever was written, so the successful steps leave standard
    // error unchecked.
    EXPECT_EQ(r.err.rfind(s.err, 0), 0u) << r.err;
  }
  // The rejection of a pin that was not there still wrote the file.
  EXPECT_EQ(PinStore::load(store).value().pins.size(), 0u);
  // Needed besides the count above, since an empty list does not prove a file exists: the first
  // step lists `[]` before anything was stored.
  EXPECT_EQ(::access(store.c_str(), F_OK), 0);
}

TEST_F(McpProcessFixture, CorruptStoreAndInspection) {
  const std::string store = home / "bad.json";
  FILE* f = std::fopen(store.c_str(), "w");
  ASSERT_NE(f, nullptr);
  // A lone brace is JSON cut off after its first character, so the file exists and can be opened
  // but cannot be parsed.
  std::fputs("{", f);
  std::fclose(f);
  auto listed = run({"mcp", "pin", "list", "--pin-store", store});
  EXPECT_EQ(listed.exit_code, 1);
  EXPECT_EQ(listed.err.rfind("zev-edev: load pin store: pin store at " + store + " is corrupt: ", 0), 0u)
      << listed.err;
  // A change must fail as well, not treat the unreadable file as an empty store and replace it.
  auto approved = run({"mcp", "pin", "approve", "a/b", "--pin-store", store});
  EXPECT_EQ(approved.exit_code, 1);
  EXPECT_EQ(approved.err.rfind("zev-edev: update pin store: ", 0), 0u) << approved.err;
  // Inspection does not read the store.
  auto inspected = run({"mcp", "pin", "list", "--pin-store", store, "--inspect-target", "--output", "ndjson"});
  EXPECT_EQ(inspected.exit_code, 0) << inspected.err;
  EXPECT_NE(inspected.out.find("\"mode\":\"persistent_store\""), std::string::npos) << inspected.out;
  EXPECT_NE(inspected.out.find("\"store\":\"" + store + "\""), std::string::npos) << inspected.out;
  // The key "store" appears twice in this output, once with the path and once with where the path
  // came from: "flag" here, "default" when no `--pin-store` is given.
  EXPECT_NE(inspected.out.find("\"store\":\"flag\""), std::string::npos) << inspected.out;
  // The id `x` has no `/`, yet the exit code is 0: inspection ends before the check that refuses
  // `github` in the table above.
  auto by_default = run({"mcp", "pin", "approve", "x", "--inspect-target", "--output", "ndjson"});
  EXPECT_EQ(by_default.exit_code, 0) << by_default.err;
  EXPECT_NE(by_default.out.find("\"store\":\"default\""), std::string::npos) << by_default.out;
}

// A store other users may write grants nothing to `mcp serve`; the pin
// commands must not launder it into the user's own file with the other
// user's approvals kept, nor list them as if they counted.
TEST_F(McpProcessFixture, AnUntrustedStoreIsRefusedAndLeftAsItWas) {
  const std::string store = home / "shared.json";
  const std::string planted = R"({"pins":[{"cap_id":"7/steal","state":"approved"}]})";
  testing::write_text(store, planted, 0666);
  // The mode given at creation is subject to the umask, which commonly removes write permission
  // for others. Setting it again makes the file writable by others whatever the umask is.
  ASSERT_EQ(::chmod(store.c_str(), 0666), 0);
  const std::string refusal = "zev-edev: pin store " + store +
                              " is not trusted: other users may write it; no approval is taken from it or written "
                              "back. Check its entries, then make it a file of your own that only you can write "
                              "(`chmod 600 " +
                              store + "`), or remove it and approve again\n";
  for (const char* verb : {"approve", "reject", "list"}) {
    SCOPED_TRACE(verb);
    std::vector<std::string> args = {"mcp", "pin", verb, "--pin-store", store};
    // Position 3 is just after the verb. `list` takes no id and would be refused by the parser
    // with exit code 2.
    if (std::string(verb) != "list") args.insert(args.begin() + 3, "1/mine");
    auto r = run(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, refusal);
    EXPECT_EQ(r.out, "");
  }
  // Neither the content nor the mode may change: a command that tightened the mode would turn the
  // planted approval into one that counts.
  EXPECT_EQ(testing::read_text(store), planted);
  struct stat st {};
  ASSERT_EQ(::stat(store.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  // What serving reads of it afterwards: nothing granted.
  std::optional<std::string> distrust;
  EXPECT_FALSE(mcp::load_serving_pins(store, default_file_ops(), &distrust, nullptr).has_value());
  EXPECT_EQ(distrust, "pin store " + store + " grants nothing: other users may write it");
}

// Each child approves a different id, 0/cap to 7/cap, in the same default store. If two of them
// loaded the file before either saved, the later save would drop the other's pin and the final
// count would fall below 8.
TEST_F(McpProcessFixture, ConcurrentApprovalsKeepEveryPin) {
  constexpr int kWriters = 8;
  std::vector<pid_t> children;
  for (int i = 0; i < kWriters; ++i) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto r = run({"mcp", "pin", "approve", std::to_string(i) + "/cap"});
      if (r.exit_code != 0) fprintf(stderr, "child %d: %d %s\n", i, r.exit_code, r.err.c_str());
      // Leaves the child at once, without returning into the test runner or running the exit
      // handlers and buffered output copied from the parent.
      _exit(r.exit_code == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  // Every child has to be finished before the store is read, or the count could miss an approval
  // still under way.
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(PinStore::load(default_store).value().pins.size(), static_cast<size_t>(kWriters));
}

// Each refusal must leave standard output empty. When the key was given on the command line, the
// warning about that comes before the refusal, even if the command is refused for another reason.
TEST_F(McpProcessFixture, ServeRefusals) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string err;
  };
  const std::string key(64, '1');
  const std::vector<std::string> target = {"--node-addr", "127.0.0.1:9", "--node-pubkey", key, "--node-id", "5"};
  // Appends a complete explicit node target, so these cases do not stop at the missing daemon and
  // reach the check under test.
  auto with_target = [&](std::vector<std::string> args) {
    args.insert(args.end(), target.begin(), target.end());
    return args;
  };
  const Case cases[] = {
      {{"mcp", "serve"}, 1, "zev-edev: No Zez daemon is running. Start one with: zev-edev up\n"},
      {{"mcp", "serve", "--inspect-target"}, 1, "zev-edev: No Zez daemon is running. Start one with: zev-edev up\n"},
      {{"mcp", "serve", "--joined", "D"}, 2, "zev-edev: D has not joined a mesh (no join state)\n"},
      {{"mcp", "serve", "--joined", "D", "--psk-hex", key, "--inspect-target"}, 2,
       std::string(kPskOnCommandLineWarning) + "zev-edev: --joined supplies the PSK from the join; drop --psk-hex\n"},
      {with_target({"mcp", "serve", "--psk-hex", key}), 2,
       std::string(kPskOnCommandLineWarning) + "zev-edev: " + std::string(kServeNeedsIdentity) + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    auto r = run(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  // Standard input carries the host's session: the key cannot come from
  // there, only from a file.
  auto from_stdin = run(with_target({"mcp", "serve", "--psk-from", "stdin"}));
  EXPECT_EQ(from_stdin.exit_code, 2) << from_stdin.err;
  EXPECT_NE(from_stdin.err.find("invalid value 'stdin' for '--psk-from <SOURCE>': this command speaks its protocol "
                                "on standard input; give the key as file:<path>"),
            std::string::npos)
      << from_stdin.err;
  // Fixes the length of two messages without repeating their text, so an edit that changes the
  // length shows up here.
  EXPECT_EQ(kServeNeedsIdentity.size(), 248u);
  EXPECT_EQ(kNoPinStoreDir.size(), 88u);
}

}  // namespace
}  // namespace mcp_test
}  // namespace zev
