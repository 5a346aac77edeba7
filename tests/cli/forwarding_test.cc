/*
 * Tests the `forwarding` commands at two levels: parsing alone, then the built program working on
 * a store in a scratch home directory. The process tests use the store as shared state, so each
 * command sees what earlier ones saved, and some results are read back through
 * ForwardingStore::load. Together they cover exact output, refused grants, unchanged bytes after a
 * repeated or failed command, and writers running at the same time.
 */
#include "cli/commands/forwarding.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include "adapters/mcp/forward/forwarding_store.h"
#include "cli/argv_support.h"
#include "cli/process_support.h"
#include "support/temp_dir.h"
#include "support/build_paths.h"

namespace zev {
namespace {

// Each row parses one command line and compares a one-line summary with `want`. For refused lines
// `want` is the start of the parse error instead.
TEST(ForwardingTree, ReadBackAndRefusals) {
  struct Case {
    std::vector<std::string> argv;
    std::string want;
  } cases[] = {
      {{"forwarding"}, "exit 2"},
      {{"forwarding", "allow", "r"}, "exit 2"},
      {{"forwarding", "enable", "--store", "S", "--inspect-target"}, "enable store=S inspect"},
      {{"forwarding", "allow", "gh", "--header", "Authorization", "--provider", "b", "--provider", "a", "--capability",
        "x.*", "--purpose", "p", "--force", "--any-provider"},
       "allow gh Authorization b,a any x.* p force"},
      {{"forwarding", "rm", "gh", "--store", "S"}, "rm gh store=S"},
      {{"forwarding", "set-value", "gh"}, "set-value gh"},
      {{"forwarding", "set-value", "gh", "--store", "S"}, "exit 2"},
  };
  // Writes out only what was set, in a fixed order, so a lost or misplaced option changes the
  // text. `rm gh --store S` becomes "rm gh store=S".
  auto summary = [](const ForwardingCommand& c) {
    std::string out(forwarding_subcommand_name(c));
    auto store = [&](const StoreArgs& s) {
      if (s.store) out += " store=" + *s.store;
      if (s.inspect_target) out += " inspect";
    };
    if (const auto* e = std::get_if<ForwardingEnable>(&c)) store(e->store);
    if (const auto* a = std::get_if<ForwardingAllow>(&c)) {
      out += " " + a->ref_name + " " + a->header + " ";
      // Joins the providers in command-line order: b then a gives "b,a", so sorting by the parser
      // would show up.
      for (size_t i = 0; i < a->providers.size(); ++i) out += (i ? "," : "") + a->providers[i];
      if (a->any_provider) out += " any";
      for (const auto& g : a->capabilities) out += " " + g;
      if (a->purpose) out += " " + *a->purpose;
      if (a->force) out += " force";
      store(a->store);
    }
    if (const auto* r = std::get_if<ForwardingRm>(&c)) {
      out += " " + r->ref_name;
      store(r->store);
    }
    if (const auto* s = std::get_if<ForwardingSetValue>(&c)) out += " " + s->ref_name;
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv.back());
    auto cli = test::parse_cli_words(c.argv);
    if (!cli.ok()) {
      // rfind with position 0 tests for a prefix. A row that should parse but doesn't fails here
      // as well, since the error won't start with its summary.
      EXPECT_EQ(cli.error().rfind(c.want, 0), 0u) << cli.error();
      continue;
    }
    const auto* f = std::get_if<ForwardingCommand>(&cli.value().command);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(summary(*f), c.want);
  }
}

// `env` and `default_store` are built from `home`, so `home` must stay declared first. Every test
// gets a fresh home and so starts without a store.
struct ForwardingProcess : ::testing::Test {
  testing::TempDir home;
  std::map<std::string, std::optional<std::string>> env = test::scratch_user_env(home.path());
  std::string default_store = home.path() + "/.local/share/zev-edev/forwarding.json";

  test::ProcessResult run(std::vector<std::string> args) {
    args.insert(args.begin(), ZEV_EDEV_BINARY);
    return test::run_process(args, {}, env);
  }
};

// The steps form one sequence on one store and can't be reordered. The first `enable` reports a
// change and the second none, and the later audits list exactly the grants that were accepted
// before them.
TEST_F(ForwardingProcess, SubcommandsTable) {
  // Builds the exact indented JSON report. `ref_name` is left out for enable and disable, which
  // name no grant.
  auto report = [&](const char* action, std::optional<std::string> ref, bool changed) {
    std::string out = std::string("{\n  \"action\": \"") + action + "\",\n";
    if (ref) out += "  \"ref_name\": \"" + *ref + "\",\n";
    out += std::string("  \"changed\": ") + (changed ? "true" : "false") + ",\n  \"store\": \"" + default_store +
           "\"\n}\n";
    return out;
  };
  struct Step {
    std::vector<std::string> args;
    int exit_code;
    std::string out;  // exact
    std::string err;  // start
  } steps[] = {
      {{"forwarding", "audit", "--output", "text"}, 0,
       "forwarding: disabled\n  (kill switch off \u2014 no grant below is live)\n  no grants configured\n", ""},
      {{"forwarding", "disable"}, 0, report("disabled", std::nullopt, false), ""},
      {{"forwarding", "enable"}, 0, report("enabled", std::nullopt, true), ""},
      {{"forwarding", "enable"}, 0, report("enabled", std::nullopt, false), ""},
      {{"forwarding", "allow", "github-token", "--header", "Authorization", "--provider", "0x10", "--capability",
        "github.*", "--purpose", "api"},
       0, report("allowed", "github-token", true), ""},
      {{"forwarding", "allow", "github-token", "--header", "Authorization", "--provider", "0x10", "--capability",
        "github.*"},
       0, report("allowed", "github-token", true), ""},
      {{"forwarding", "allow", "nobody", "--header", "X-Api-Key"}, 0, report("allowed", "nobody", true), ""},
      {{"forwarding", "allow", "jar", "--header", "Cookie"}, 2, "",
       "zev-edev: configuring \"cookie\" requires the explicit cookie override"},
      {{"forwarding", "allow", "hop", "--header", "Connection", "--provider", "a"}, 2, "",
       "zev-edev: header \"connection\" cannot be forwarded: hop-by-hop headers are never forwarded"},
      {{"forwarding", "allow", "hop", "--header", "Proxy-Authorization", "--provider", "a"}, 2, "",
       "zev-edev: header \"proxy-authorization\" cannot be forwarded: hop-by-hop headers are never forwarded"},
      {{"forwarding", "allow", "wide", "--header", "X-A", "--any-provider", "--provider", "a"}, 2, "",
       "zev-edev: secret ref \"wide\" allows any provider; secrets must be bound to specific providers"},
      {{"forwarding", "allow", "Bad Ref", "--header", "X-A"}, 2, "", "zev-edev: invalid secret ref name \"Bad Ref\": "},
      {{"forwarding", "rm", "unknown"}, 0, report("removed", "unknown", false), ""},
      {{"forwarding", "audit", "--output", "text"}, 0,
       "forwarding: ENABLED\n"
       "  [secret] github-token -> authorization  providers=0x10  capabilities=github.*\n"
       "  [secret] nobody -> x-api-key  providers=(none)  capabilities=(none)\n",
       ""},
      {{"forwarding", "audit", "--output", "ndjson"}, 0,
       "{\"enabled\":true,\"secret_grants\":[{\"kind\":\"secret\",\"ref_name\":\"github-token\",\"header\":"
       "\"authorization\",\"providers\":\"0x10\",\"capabilities\":[\"github.*\"],\"purpose\":null},{\"kind\":"
       "\"secret\",\"ref_name\":\"nobody\",\"header\":\"x-api-key\",\"providers\":\"(none)\",\"capabilities\":[],"
       "\"purpose\":null}],\"plain_grants\":[]}\n",
       ""},
      {{"forwarding", "rm", "nobody"}, 0, report("removed", "nobody", true), ""},
      {{"forwarding", "set-value", "github-token"}, 1, "",
       "zev-edev: this `zev-edev` build has no secret value store; secret values cannot be entered"},
  };
  // Standard output is compared whole, the error text only by its beginning, so a message may go
  // on with details.
  for (const Step& s : steps) {
    std::string trace;
    for (const auto& w : s.args) trace += w + " ";
    SCOPED_TRACE(trace);
    auto r = run(s.args);
    EXPECT_EQ(r.exit_code, s.exit_code) << r.err;
    EXPECT_EQ(r.out, s.out);
    EXPECT_EQ(r.err.rfind(s.err, 0), 0u) << r.err;
  }
  // A cookie header is stored only with the override.
  auto forced = run({"forwarding", "allow", "jar", "--header", "Cookie", "--provider", "p", "--force"});
  EXPECT_EQ(forced.exit_code, 0) << forced.err;
  // Reads the program's own file back through the library, which shows fields that the audit
  // output doesn't print.
  auto loaded = mcp::ForwardingStore::load(default_store).value();
  EXPECT_TRUE(loaded.config.secrets.at("jar").allow_cookie);
  // The second `allow` for github-token gave no purpose, so the "api" from the first must be gone:
  // allowing a name again replaces the grant instead of merging it.
  EXPECT_FALSE(loaded.config.secrets.at("github-token").purpose);  // replaced whole
}

TEST_F(ForwardingProcess, SavesAreStableAndAStoreOnlyOpensWhenAsked) {
  ASSERT_EQ(run({"forwarding", "enable"}).exit_code, 0);
  const std::string first = testing::read_text(default_store);
  ASSERT_EQ(run({"forwarding", "enable"}).exit_code, 0);
  // Enabling twice must give the same bytes, not just the same meaning.
  EXPECT_EQ(testing::read_text(default_store), first);

  const std::string absent = home / "no/such/dir/forwarding.json";
  // With --inspect-target the command only reports which store it would use and where that choice
  // came from, here the flag, and saves no grant.
  auto inspected = run({"forwarding", "allow", "r", "--header", "X", "--store", absent, "--inspect-target",
                        "--output", "ndjson"});
  EXPECT_EQ(inspected.exit_code, 0) << inspected.err;
  EXPECT_NE(inspected.out.find("\"store\":\"" + absent + "\""), std::string::npos) << inspected.out;
  EXPECT_NE(inspected.out.find("\"store\":\"flag\""), std::string::npos) << inspected.out;
  // Looks at the topmost missing directory, so creating even one parent would be noticed.
  EXPECT_NE(::access((home / "no").c_str(), F_OK), 0);
}

TEST_F(ForwardingProcess, ACorruptStoreFailsEverySubcommandUntouched) {
  const std::string store = home / "bad.json";
  // Valid JSON, but with a schema version the store refuses, so being parseable isn't enough.
  testing::write_text(store, "{\"schema_version\": 2}");
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"forwarding", "enable", "--store", store},
           {"forwarding", "disable", "--store", store},
           {"forwarding", "allow", "r", "--header", "X", "--provider", "p", "--store", store},
           {"forwarding", "rm", "r", "--store", store},
           {"forwarding", "audit", "--store", store}}) {
    SCOPED_TRACE(args[1]);
    auto r = run(args);
    // Exit code 1 sets a bad store apart from a refused argument, which gives 2.
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err.rfind("zev-edev: forwarding store at " + store + " is corrupt: ", 0), 0u) << r.err;
    // The commands that save must stop before writing, or they would replace a file they could not
    // read.
    EXPECT_EQ(testing::read_text(store), "{\"schema_version\": 2}");
  }
}

// Every `allow` reads the store, adds a grant and saves it. If two of them overlapped without
// excluding each other, the later save would drop the earlier grant.
TEST_F(ForwardingProcess, ConcurrentAllowsBothLand) {
  constexpr int kWriters = 6;
  std::vector<pid_t> children;
  for (int i = 0; i < kWriters; ++i) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child leaves through _exit, so it skips the fixture's destructors; otherwise the first
    // child to finish would remove the home directory that the others are still using.
    if (pid == 0) {
      auto r = run({"forwarding", "allow", "ref-" + std::to_string(i), "--header", "X-Key", "--provider", "p"});
      _exit(r.exit_code == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    // All writers must have ended before the store is loaded, or the count below could come too
    // early.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A child killed by a signal has no exit status, so WIFEXITED is checked first.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // The names ref-0 to ref-5 are distinct, so six entries mean that no save was lost; one
  // overwritten grant would leave five.
  EXPECT_EQ(mcp::ForwardingStore::load(default_store).value().config.secrets.size(), static_cast<size_t>(kWriters));
}

}  // namespace
}  // namespace zev
