#include "cli/commands/wrap.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <map>

#include "cli/argv_support.h"
#include "cli/process_support.h"
#include "support/temp_dir.h"

namespace zev {
namespace {

TEST(WrapTree, ReadBackAndRefusals) {
  auto summary = [](const WrapArgs& a) {
    std::string out = a.name;
    for (const auto& c : a.command) out += " [" + c + "]";
    for (const auto& e : a.env) out += " env=" + e;
    for (const auto& o : a.allow) out += " allow=" + o;
    if (a.listen) out += " listen";
    if (a.credentialed) out += " credentialed";
    if (a.no_credentials) out += " no-credentials";
    if (a.force) out += " force";
    if (a.identity) out += " identity=" + *a.identity;
    if (a.joined) out += " joined=" + *a.joined;
    if (a.attach.psk_hex) out += " psk=" + *a.attach.psk_hex;
    return out;
  };
  struct Case {
    std::vector<std::string> argv;
    std::string want;  // the read-back summary, or the start of the refusal
  } cases[] = {
      {{"wrap", "files", "--", "npx", "--yes", "-y", "pkg"}, "files [npx] [--yes] [-y] [pkg]"},
      {{"wrap", "--env", "A=1", "files", "--env", "B", "--allow", "0x10", "--allow", "7", "--", "node"},
       "files [node] env=A=1 env=B allow=0x10 allow=7"},
      {{"wrap", "files", "--listen", "--psk-hex", std::string(64, 'b'), "--no-credentials", "--", "s"},
       "files [s] listen no-credentials psk=" + std::string(64, 'b')},
      {{"wrap", "files", "--listen", "--psk-hex", "ab", "--", "s"}, "exit 2"},
      {{"wrap", "files", "--joined", "D", "--", "s"}, "files [s] joined=D"},
      {{"wrap", "files"}, "exit 2"},
      {{"wrap", "files", "--"}, "exit 2"},
      {{"wrap", "--", "node", "server.js"}, "exit 2"},
      {{"wrap", "files", "node", "--", "server.js"}, "exit 2"},
      {{"wrap", "files", "--credentialed", "--no-credentials", "--", "s"}, "exit 2"},
      {{"wrap", "files", "--no-credentials", "--credentialed", "--", "s"}, "exit 2"},
      {{"wrap", "files", "--joined", "D", "--listen", "--", "s"}, "exit 2"},
      {{"wrap", "files", "--identity", "I", "--joined", "D", "--", "s"}, "exit 2"},
      {{"wrap", "files", "--identity", "I", "--identity", "J", "--", "s"}, "exit 2"},
      {{"wrap", "files", "--listen", "--listen", "--", "s"}, "exit 2"},
  };
  for (const Case& c : cases) {
    std::string trace;
    for (const auto& w : c.argv) trace += w + " ";
    SCOPED_TRACE(trace);
    auto cli = test::parse_cli_words(c.argv);
    if (!cli.ok()) {
      EXPECT_EQ(cli.error().rfind(c.want, 0), 0u) << cli.error();
      continue;
    }
    const auto* wrap = std::get_if<WrapArgs>(&cli.value().command);
    ASSERT_NE(wrap, nullptr);
    EXPECT_EQ(summary(*wrap), c.want);
  }
}

const std::string kWrapPsk(64, 'a');

struct WrapProcessFixture : ::testing::Test {
  testing::TempDir home;
  std::map<std::string, std::optional<std::string>> env = test::scratch_user_env(home.path());
  std::string identity = home / "op.toml";
  std::string script = std::string(ZEV_SOURCE_DIR) + "/tests/mcp/scripted_child.js";

  WrapProcessFixture() {
    auto made = run({"identity", "generate", "--out", identity});
    EXPECT_EQ(made.exit_code, 0) << made.err;
  }
  test::ProcessResult run(std::vector<std::string> args) {
    args.insert(args.begin(), ZEV_EDEV_BINARY);
    return test::run_process(args, {}, env);
  }
  std::string config(const std::string& body) {
    const std::string path = home / "config.toml";
    testing::write_text(path, body, 0600);
    return path;
  }
};

TEST_F(WrapProcessFixture, StartUpRefusals) {
  const std::string with_node = config("[default]\nnode_id = \"0x1f\"\n");
  const std::string short_psk = home / "short.toml";
  testing::write_text(short_psk, "[default]\npsk_hex = \"abcd\"\n", 0600);
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string err;  // start of standard error
  } cases[] = {
      {{"wrap", "w", "--listen", "--", "node", script}, 2, "zev-edev: --listen requires --psk-hex or profile psk_hex"},
      {{"--config", with_node, "wrap", "w", "--listen", "--psk-hex", kWrapPsk, "--", "node", script}, 2,
       "zev-edev: --listen conflicts with remote peer settings"},
      {{"wrap", "w", "--listen", "--node-addr", "127.0.0.1:9", "--psk-hex", kWrapPsk, "--", "node"}, 2,
       "zev-edev: --listen conflicts with remote peer settings"},
      {{"--config", short_psk, "wrap", "w", "--listen", "--", "node"}, 2,
       "zev-edev: --psk-hex must be exactly 32 bytes of hex: "},
      {{"wrap", "w", "--listen", "--bind", "224.0.0.1:5", "--psk-hex", kWrapPsk, "--", "node"}, 2,
       "zev-edev: --bind must be a local interface or wildcard, not multicast or broadcast"},
      {{"wrap", "w", "--", "node"}, 2, "zev-edev: zev-edev wrap needs a mesh peer to join."},
      {{"wrap", "w", "--listen", "--psk-hex", kWrapPsk, "--", "node"}, 2,
       "zev-edev: zev-edev wrap needs an operator identity: pass --identity <PATH>"},
      {{"wrap", "w", "--owner-root", kWrapPsk, "--listen", "--psk-hex", kWrapPsk, "--", "node"}, 2,
       "zev-edev: --owner-root is not available in this build"},
      {{"wrap", "w", "--listen", "--psk-hex", kWrapPsk, "--identity", identity, "--env", "NOEQUALS", "--", "node"}, 2,
       "zev-edev: --env \"NOEQUALS\" must be KEY=VALUE"},
      {{"wrap", "w", "--listen", "--psk-hex", kWrapPsk, "--identity", identity, "--allow", "zz", "--", "node"}, 2,
       "zev-edev: --allow \"zz\": "},
      {{"wrap", "w", "--listen", "--psk-hex", kWrapPsk, "--identity", identity, "--", "zev-no-such-mcp-server"}, 3,
       "zev-edev: wrap failed: wrapped MCP server error: failed to spawn MCP server: "},
      {{"wrap", "w", "--listen", "--psk-hex", kWrapPsk, "--identity", identity, "--no-credentials", "--", "node", script},
       3, "zev-edev: wrap failed: credential classification: --no-credentials lowers the credential status"},
      {{"wrap", "w", "--node-addr", "127.0.0.1:9", "--node-pubkey", kWrapPsk, "--node-id", "0x1", "--psk-hex", kWrapPsk,
        "--identity", identity, "--", "node"},
       6, "zev-edev: routed handshake with 127.0.0.1:9 (node_id=1) failed: "},
  };
  for (const Case& c : cases) {
    std::string trace;
    for (const auto& w : c.args) trace += w + " ";
    SCOPED_TRACE(trace);
    auto r = run(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(WrapProcessFixture, InspectionReportsWhereTheListenSettingsCameFrom) {
  struct Case {
    std::string profile;
    std::string bind_source;
  } cases[] = {
      {"[default]\nbind = \"127.0.0.1:0\"\n", "\"bind\":\"profile\""},
      {"[default]\n", "\"bind\":\"default\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bind_source);
    auto r = run({"--config", config(c.profile), "--output", "ndjson", "wrap", "w", "--listen", "--inspect-target",
                  "--psk-hex", kWrapPsk, "--", "node", script});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find(c.bind_source), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"psk\":\"flag\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"mode\":\"flag\""), std::string::npos) << r.out;
  }
}

bool wrap_child_alive(pid_t pid) { return ::kill(pid, 0) == 0; }

pid_t read_child_pid(const std::string& path) {
  std::ifstream in(path);
  pid_t pid = 0;
  in >> pid;
  return pid;
}

TEST_F(WrapProcessFixture, ServesFollowsChangesAndEndsWithTheChild) {
  const std::string pidfile = home / "child.pid";
  env["ZEV_CHILD_PIDFILE"] = pidfile;
  std::vector<std::string> argv = {ZEV_EDEV_BINARY, "wrap", "files", "--listen", "--psk-hex", kWrapPsk, "--identity",
                                   identity, "--allow", "0x10", "--allow", "7", "--", "node", script};
  test::ChildProcess wrap(argv, env);
  auto wrapped = wrap.read_line();
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(wrapped->rfind(R"({"event":"wrapped","connection":{"bind":"127.0.0.1:)", 0), 0u) << *wrapped;
  EXPECT_NE(wrapped->find(R"(,"name":"files","tools":["echo","plain"],"skipped":["   "],"visibility":"owner_only",)"
                          R"("scope":"same_root_identity","allowed_origins":[16,7]})"),
            std::string::npos)
      << *wrapped;
  const pid_t child = read_child_pid(pidfile);
  ASSERT_GT(child, 0);

  ASSERT_EQ(::kill(child, SIGUSR1), 0);
  EXPECT_EQ(wrap.read_line(), R"({"event":"tools_changed","added":["b"],"removed":["echo","plain"]})");

  ASSERT_EQ(::kill(child, SIGKILL), 0);
  EXPECT_EQ(wrap.read_line(), R"({"event":"server_exited"})");
  EXPECT_EQ(wrap.wait_exit(std::chrono::seconds(60)), 0);
}

TEST_F(WrapProcessFixture, TerminationEndsTheCommandAndItsChild) {
  const std::string pidfile = home / "child.pid";
  env["ZEV_CHILD_PIDFILE"] = pidfile;
  std::vector<std::string> argv = {ZEV_EDEV_BINARY, "wrap", "files", "--listen", "--psk-hex", kWrapPsk,
                                   "--identity", identity, "--", "node", script};
  test::ChildProcess wrap(argv, env);
  auto wrapped = wrap.read_line();
  ASSERT_TRUE(wrapped);
  const pid_t child = read_child_pid(pidfile);
  ASSERT_GT(child, 0);
  wrap.send_signal(SIGTERM);
  EXPECT_EQ(wrap.wait_exit(std::chrono::seconds(60)), 0);
  EXPECT_EQ(wrap.read_line(), std::nullopt);  // no server_exited after an interrupt
  EXPECT_FALSE(wrap_child_alive(child));
}

}  // namespace
}  // namespace zev
