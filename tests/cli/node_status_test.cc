/*
 * Checks the node status report twice over: first by calling the functions that build it, then by
 * running the real program against a node in another process. The in-process tests feed canned
 * replies and failure kinds to the report builders, and lay out lock and control files by hand for
 * status_command. The process tests start a helper child in a chosen mode, run `node status` on
 * the same state directory and compare exit code, output and error text. Several tests reuse one
 * directory from step to step, so what an earlier step left on disk is part of the next step's
 * input.
 */
#include "cli/commands/node_status.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "cli/output/printer.h"
#include "cli/process_support.h"
#include "core/node_state/control_file.h"
#include "core/node_state/up_lock.h"
#include "support/temp_dir.h"
#include "support/build_paths.h"

namespace zev {
namespace {

// Written into the control file by hand below, and also expected back from the helper node in the
// command tests, so it has to equal the value that the helper reports.
const std::string kIncarnation = "0123456789abcdef0123456789abcdef";

// The members stand in alphabetical order here, while the expected records begin with incarnation
// and pid. That difference shows that the printed order comes from the report and not from the
// reply. The cases edit this text by exact substring, so its spacing and spelling matter.
const std::string kNode =
    R"({"bind":"127.0.0.1:4000","entity_id":"e","incarnation":"i","node_id":"0x000000000000001f","pid":7,"psk_source":"generated","public_key":"b","started_at":5,"trust_domain":"d"})";

// Swaps the first occurrence of `from`, for example "pid":7 for "pid":"7". `from` must occur in
// kNode: otherwise find gives npos and replace throws std::out_of_range.
std::string node_with(const std::string& from, const std::string& to) {
  std::string t = kNode;
  return t.replace(t.find(from), from.size(), to);
}

// A node object that lacks a required member, has one of the wrong type or repeats one is dropped
// whole, while the state beside it is kept. Unknown node members are merely left out. Optional
// top-level members that are null or of the wrong type vanish without spoiling the rest, and a
// state that is not text becomes "unknown".
TEST(NodeStatus, ReportFromTheReply) {
  struct Case {
    const char* what;
    std::string reply;
    std::string printed;  // compact JSON of the record
  } cases[] = {
      {"fresh node",
       R"({"channel":null,"channels":[],"link":null,"node":)" + kNode +
           R"(,"org":null,"org_pending":0,"state":"ready","subnet_expires_at":null})",
       R"({"state":"ready","state_dir":"/s","node":{"incarnation":"i","pid":7,"node_id":"0x000000000000001f","entity_id":"e","public_key":"b","bind":"127.0.0.1:4000","psk_source":"generated","trust_domain":"d","started_at":5},"org_pending":0})"},
      {"every passed member",
       R"({"link":{"z":1,"a":[true,null]},"org":"o","org_pending":3,"state":"draining","subnet_expires_at":99})",
       R"({"state":"draining","state_dir":"/s","subnet_expires_at":99,"link":{"a":[true,null],"z":1},"org":"o","org_pending":3})"},
      {"node without started_at", R"({"state":"ready","node":)" + node_with(R"(,"started_at":5)", "") + "}",
       R"({"state":"ready","state_dir":"/s"})"},
      {"pid as text", R"({"state":"ready","node":)" + node_with(R"("pid":7)", R"("pid":"7")") + "}",
       R"({"state":"ready","state_dir":"/s"})"},
      {"repeated node member", R"({"state":"ready","node":)" + node_with(R"("pid":7)", R"("pid":7,"pid":7)") + "}",
       R"({"state":"ready","state_dir":"/s"})"},
      {"repeated nested member",
       R"({"state":"ready","node":)" +
           node_with(R"("pid":7)", R"("pid":7,"joined":{"issuer_fingerprint":"f","domain_name":"d","attached":true,"path":"a","path":"b"})") +
           "}",
       R"({"state":"ready","state_dir":"/s"})"},
      {"repeats elsewhere are not the node's",
       R"({"link":{"a":1,"a":2},"node":)" + kNode + R"(,"state":"ready"})",
       R"({"state":"ready","state_dir":"/s","node":{"incarnation":"i","pid":7,"node_id":"0x000000000000001f","entity_id":"e","public_key":"b","bind":"127.0.0.1:4000","psk_source":"generated","trust_domain":"d","started_at":5},"link":{"a":2}})"},
      {"unknown node members", R"({"state":"ready","node":)" + node_with(R"("pid":7)", R"("pid":7,"extra":{})") + "}",
       R"({"state":"ready","state_dir":"/s","node":{"incarnation":"i","pid":7,"node_id":"0x000000000000001f","entity_id":"e","public_key":"b","bind":"127.0.0.1:4000","psk_source":"generated","trust_domain":"d","started_at":5}})"},
      {"state as number", R"({"state":3})", R"({"state":"unknown","state_dir":"/s"})"},
      {"wrong member types",
       R"({"state":"ready","org":5,"org_pending":-1,"subnet_expires_at":"9","link":null})",
       R"({"state":"ready","state_dir":"/s"})"},
      {"not an object", R"(["ready"])", R"({"state":"unknown","state_dir":"/s"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StatusReport r = status_from_reply("/s", c.reply);
    auto printed = render_result(r.record(), OutputFormat::Ndjson);
    // The next line dereferences the result, so a failed render has to end the test here.
    ASSERT_TRUE(printed.ok());
    // Ndjson output is one compact line, so the newline is added here and not repeated in each
    // case.
    EXPECT_EQ(*printed, c.printed + "\n");
  }
}

// NoControlFile is the one kind here that yields "starting": a held lock with nothing published
// yet is a normal phase of startup. The rest yield "unknown", and the last two build their detail
// from the name of the kind.
TEST(NodeStatus, ReportFromAClientFailure) {
  struct Case {
    ControlError::Kind kind;
    const char* state;
    const char* detail;
  } cases[] = {
      {ControlError::Kind::NoControlFile, "starting",
       "the lifetime lock is held but the control endpoint is not published yet"},
      {ControlError::Kind::Unauthenticated, "unknown",
       "the control endpoint did not authenticate; not trusting it"},
      {ControlError::Kind::Unreachable, "unknown", "control endpoint: Unreachable"},
      {ControlError::Kind::Protocol, "unknown", "control endpoint: Protocol"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    StatusReport r = status_from_failure("/s", c.kind);
    EXPECT_EQ(r.state, c.state);
    EXPECT_EQ(r.detail, c.detail);
    // A failed request gives nothing to describe the node with, so the member must be absent and
    // not filled with defaults.
    EXPECT_FALSE(r.node);
  }
}

// The input shuffles the members of enrollment and joined, and the output must still follow the
// fixed order. Objects passed through as they are, such as channel, come out sorted by key:
// {"b":1,"a":0} prints as {"a":0,"b":1}. Inside enrollment and joined, absent members such as
// endpoint and contact print as null, unlike absent top-level members, which are omitted.
TEST(NodeStatus, NestedReportsKeepTheirDeclaredOrder) {
  const std::string node =
      node_with(R"("pid":7)",
                R"("pid":7,"org":"f","org_state":{"state":"invalid","detail":"x"},"joined":{"attached":false,"domain_name":"home","issuer_fingerprint":"F","channel":{"b":1,"a":0}},"enrollment":{"listen":"l","port_mapping":"disabled","enrollment_key":"k","issuer":"i","issuer_fingerprint":"F","domain_name":"d","created":["port","issuer"],"channels":[{"root":"r","channel":"c"}]})");
  StatusReport r = status_from_reply("/s", R"({"state":"ready","node":)" + node + "}");
  // A rejected node would still render as a valid shorter record, so its presence is checked
  // before the text is compared.
  ASSERT_TRUE(r.node);
  auto printed = render_result(r.record(), OutputFormat::Ndjson);
  ASSERT_TRUE(printed.ok());
  EXPECT_EQ(*printed,
            R"({"state":"ready","state_dir":"/s","node":{"incarnation":"i","pid":7,"node_id":"0x000000000000001f","entity_id":"e","public_key":"b","bind":"127.0.0.1:4000","psk_source":"generated","trust_domain":"d","started_at":5,)"
            R"("enrollment":{"endpoint":null,"listen":"l","port_mapping":"disabled","mapped_tcp":null,"mapped_udp":null,"enrollment_key":"k","issuer":"i","issuer_fingerprint":"F","domain_name":"d","created":["port","issuer"],"channels":[{"channel":"c","root":"r"}]},)"
            R"("joined":{"channel":{"a":0,"b":1},"issuer_fingerprint":"F","domain_name":"home","contact":null,"attached":false},)"
            R"("org":"f","org_state":{"detail":"x","state":"invalid"}}})"
            "\n");
}

// Three steps on one directory, in an order that matters: nothing there yet, then a lock taken and
// released, then a control file left behind.
TEST(NodeStatus, LockStatesWithoutANode) {
  testing::TempDir dir;
  const std::string node = dir / "node";
  auto never = status_command(dir.path());
  ASSERT_TRUE(never.ok());
  EXPECT_EQ(never->state, "stopped");
  EXPECT_EQ(never->detail, "no node has run with this state directory");
  EXPECT_EQ(never->state_dir, dir.path());
  // Asking for the status must not create the node directory.
  EXPECT_FALSE(std::filesystem::exists(node));

  std::filesystem::create_directories(node);
  { auto lock = acquire_up_lock(node); }
  // The lock was released at the end of the block above, so this sees a directory that has been
  // used but has no holder.
  auto clean = status_command(dir.path());
  ASSERT_TRUE(clean.ok());
  EXPECT_EQ(clean->state, "stopped");
  // The missing detail is what tells a node that stopped normally from one that never ran.
  EXPECT_FALSE(clean->detail);

  ControlFile f;
  f.incarnation = kIncarnation;
  f.secret = std::string(64, '1');
  ASSERT_TRUE(f.write(node).ok());
  // Nothing listens behind this control file. The free lock together with the file's presence is
  // enough for stale_metadata.
  auto stale = status_command(dir.path());
  ASSERT_TRUE(stale.ok());
  EXPECT_EQ(stale->state, "stale_metadata");
  EXPECT_EQ(stale->detail, "a control file remains but no process holds the lifetime lock");
}

TEST(NodeStatus, UnexaminableLockFails) {
  testing::TempDir dir;
  const std::string node = dir / "node";
  std::filesystem::create_directories(node);
  // The relative target resolves in the link's own directory, so the link points at itself and
  // opening it fails with ELOOP. Unlike a permission bit, this also holds when the tests run as
  // root.
  std::filesystem::create_symlink("up.lock", node + "/up.lock");
  auto r = status_command(dir.path());
  ASSERT_FALSE(r.ok());
  // A lock that can't be examined is an error and not a "stopped" or "unknown" report, since
  // neither would be known to be true.
  EXPECT_EQ(r.error(), cli_error("lifetime lock " + node + ": " + errno_text(ELOOP), 1));
}

// ---- the real program against a node in another process --------------------

std::map<std::string, std::optional<std::string>> isolated_env(const testing::TempDir& home) {
  // With HOME in a temporary directory and no XDG values, the program's default paths fall below
  // that home, which StateDirectoryRefusals depends on. The developer's own profile and
  // configuration stay out of the results.
  return {{"HOME", home.path()},
          {"XDG_DATA_HOME", std::nullopt},
          {"XDG_CONFIG_HOME", std::nullopt},
          {"ZEZ_ZORI_PROFILE", std::nullopt},
          {"ZEZ_ZORI_CONFIG", std::nullopt}};
}

// A node process in `mode`, in place once it said so.
struct NodeChild {
  NodeChild(const std::string& node_dir, const std::string& mode, const std::string& reply = {})
      : child({ZEV_CLI_CHILD, "node", node_dir, mode, reply}) {
    // Without this wait the status command could run before the child has set up its lock and
    // files. The line is expected in every mode, so it says nothing about the state to be
    // reported. EXPECT is used because a fatal gtest assertion can't stand in a constructor.
    EXPECT_TRUE(child.wait_for_line("ready")) << mode;
  }
  // The node lasts as long as this member. Later steps on the same directory count on the lock
  // being free once the enclosing scope ends.
  test::ChildProcess child;
};

// Builds the default output, which is indented by two spaces and ends in a newline; an empty
// `detail` leaves the member out. Nothing is escaped, so the arguments must not contain quotes or
// backslashes.
std::string pretty(const std::string& state_dir, const std::string& state,
                   const std::optional<std::string>& detail) {
  std::string out = "{\n  \"state\": \"" + state + "\",\n  \"state_dir\": \"" + state_dir + "\"";
  if (detail) out += ",\n  \"detail\": \"" + *detail + "\"";
  return out + "\n}\n";
}

TEST(NodeStatusCommand, EveryStateAgainstANodeProcess) {
  testing::TempDir home, dir;
  const std::string node = dir / "node";
  auto env = isolated_env(home);
  auto status = [&] {
    return test::run_process({ZEV_EDEV_BINARY, "node", "status", "--state-dir", dir.path()}, {}, env);
  };

  // Must come before the first child, as the node directory must not exist yet.
  auto never = status();
  EXPECT_EQ(never.exit_code, 0) << never.err;
  EXPECT_EQ(never.out, pretty(dir.path(), "stopped", "no node has run with this state directory"));
  EXPECT_FALSE(std::filesystem::exists(node));

  struct Case {
    const char* mode;
    const char* state;
    std::optional<std::string> detail;
  } cases[] = {
      {"starting", "starting", "the lifetime lock is held but the control endpoint is not published yet"},
      {"unauthenticated", "unknown", "the control endpoint did not authenticate; not trusting it"},
      {"unreachable", "unknown", "control endpoint: Unreachable"},
      {"protocol", "unknown", "control endpoint: Protocol"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // Clears what the previous mode left, so that each child starts without a control file. On the
    // first pass there is nothing to remove, which is not an error.
    std::filesystem::remove(node + "/control.json");
    NodeChild child(node, c.mode);
    auto r = status();
    // Even an "unknown" state counts as a successful answer: the reason goes into the detail on
    // standard output, and standard error stays empty.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, pretty(dir.path(), c.state, c.detail));
    EXPECT_EQ(r.err, "");
  }

  // The last node's control.json outlived it.
  auto stale = status();
  EXPECT_EQ(stale.exit_code, 0) << stale.err;
  EXPECT_EQ(stale.out, pretty(dir.path(), "stale_metadata",
                              "a control file remains but no process holds the lifetime lock"));

  {
    NodeChild ready(node, "ready");
    auto r = test::run_process(
        {ZEV_EDEV_BINARY, "node", "status", "--state-dir", dir.path(), "--output", "ndjson"}, {}, env);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The process id differs from run to run, so the expected text takes it from the child.
    const std::string pid = std::to_string(ready.child.pid());
    EXPECT_EQ(r.out, R"({"state":"ready","state_dir":")" + dir.path() +
                         R"(","node":{"incarnation":")" + kIncarnation + R"(","pid":)" + pid +
                         R"(,"node_id":"0x000000000000001f","entity_id":")" + std::string(64, 'e') +
                         R"(","public_key":")" + std::string(64, 'b') +
                         R"(","bind":"127.0.0.1:4000","psk_source":"generated","trust_domain":")" +
                         std::string(32, 'd') + R"(","started_at":1700000000},"org_pending":0})" + "\n");

    // A node that accepted a stop and has not let go yet says so.
    auto down = test::run_process({ZEV_EDEV_BINARY, "down", "--state-dir", dir.path()}, {}, env);
    EXPECT_EQ(down.exit_code, 0) << down.err;
    auto after = status();
    EXPECT_EQ(after.exit_code, 0);
    // By the time `down` returns, the lock is free and no control file remains; a leftover one
    // would give stale_metadata and a detail instead.
    EXPECT_EQ(after.out, pretty(dir.path(), "stopped", std::nullopt));
  }
  {
    // This node accepts the shutdown but keeps its lock. With a wait of 0s `down` gives up at once
    // with exit code 7, which leaves the node in place to be seen as "draining".
    NodeChild wedged(node, "wedged");
    auto down = test::run_process({ZEV_EDEV_BINARY, "down", "--state-dir", dir.path(), "--wait", "0s"}, {}, env);
    EXPECT_EQ(down.exit_code, 7);
    EXPECT_EQ(down.err, "zev-edev: node incarnation " + kIncarnation +
                            " accepted shutdown but still holds its lifetime lock after 0ns; state "
                            "is running or unknown\n");
    auto draining = test::run_process(
        {ZEV_EDEV_BINARY, "node", "status", "--state-dir", dir.path(), "--output", "ndjson"}, {}, env);
    EXPECT_EQ(draining.exit_code, 0) << draining.err;
    // Only the start is compared: the state, the directory and the fact that a draining node still
    // describes itself.
    EXPECT_TRUE(draining.out.starts_with(R"({"state":"draining","state_dir":")" + dir.path() +
                                         R"(","node":{"incarnation":")"))
        << draining.out;
  }
}

// The helper answers with the given text, so these replies take the whole path through the control
// endpoint, the report and the printer.
TEST(NodeStatusCommand, RepliesPassedThrough) {
  testing::TempDir home, dir;
  const std::string node = dir / "node";
  auto env = isolated_env(home);
  struct Case {
    const char* what;
    std::string reply;
    // Holds the closing brace too: a bare "}" means that nothing may follow state_dir.
    std::string out;  // after the state_dir member
  } cases[] = {
      {"link, org and expiry",
       R"({"state":"ready","link":{"state":"attached","scope":"1.2"},"org":"acme","org_pending":2,"subnet_expires_at":1800000000,"channel":null,"channels":[]})",
       R"(,"subnet_expires_at":1800000000,"link":{"scope":"1.2","state":"attached"},"org":"acme","org_pending":2})"},
      {"unreadable node", R"({"state":"ready","node":{"incarnation":"i"}})", "}"},
      {"state not text", R"({"state":false,"org":null})", "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    NodeChild child(node, "reply", c.reply);
    auto r = test::run_process(
        {ZEV_EDEV_BINARY, "node", "status", "--state-dir", dir.path(), "--output", "ndjson"}, {}, env);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The expected state hangs on the case's title, so renaming "state not text" would make that
    // case expect "ready".
    const std::string state = std::string(c.what) == "state not text" ? "unknown" : "ready";
    EXPECT_EQ(r.out, R"({"state":")" + state + R"(","state_dir":")" + dir.path() + "\"" + c.out + "\n");
  }
}

TEST(NodeStatusCommand, StateDirectoryRefusals) {
  testing::TempDir home;
  auto env = isolated_env(home);
  // A profile the configuration knows but whose name cannot be a directory.
  std::filesystem::create_directories(home / ".config/zev-edev");
  const std::string config = home / ".config/zev-edev/config.toml";
  // The name starts with a dot, which a bare TOML key can't contain, hence the quotes. The
  // temporary stream closes at the end of the statement, so the text is on disk before the program
  // reads it.
  std::ofstream(config) << "[profiles.\".hidden\"]\n";
  ::chmod(config.c_str(), 0600);
  // No --state-dir is given, so the directory has to come from the profile name, and that is what
  // gets refused.
  auto bad = test::run_process({ZEV_EDEV_BINARY, "--profile", ".hidden", "node", "status"}, {}, env);
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_EQ(bad.err, "zev-edev: profile name is not usable as a directory name; pass --state-dir\n");
  EXPECT_EQ(bad.out, "");

  // The default profile resolves below the data directory.
  auto fresh = test::run_process({ZEV_EDEV_BINARY, "node", "status"}, {}, env);
  // The configuration written above is still in place and lists only .hidden, so the default
  // profile works without an entry of its own.
  EXPECT_EQ(fresh.exit_code, 0) << fresh.err;
  EXPECT_EQ(fresh.out, pretty(home / ".local/share/zev-edev/nodes/default", "stopped",
                              "no node has run with this state directory"));

}

TEST(NodeStatusCommand, WriteFailure) {
  testing::TempDir dir;
  // The directory is empty and would report "stopped" with exit code 0, so the failure can only
  // come from writing the result.
  auto r = test::run_with_closed_stdout({ZEV_EDEV_BINARY, "node", "status", "--state-dir", dir.path()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.starts_with("zev-edev: write status: ")) << r.err;
}

TEST(NodeStatusCommand, Grammar) {
  testing::TempDir home;
  auto env = isolated_env(home);
  auto bare = test::run_process({ZEV_EDEV_BINARY, "node"}, {}, env);
  EXPECT_EQ(bare.exit_code, 2);
  // Both streams are searched, so the test does not fix which of them carries the usage text.
  EXPECT_NE((bare.out + bare.err).find("status"), std::string::npos) << bare.err;
  auto help = test::run_process({ZEV_EDEV_BINARY, "node", "status", "--help"}, {}, env);
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("--state-dir <DIR>"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("Node state directory (as given to `zev-edev up`)"), std::string::npos);
  // The global --timeout option must be refused, with the exit code of a usage error, and not
  // silently ignored.
  auto timeout = test::run_process({ZEV_EDEV_BINARY, "--timeout", "1s", "node", "status"}, {}, env);
  EXPECT_EQ(timeout.exit_code, 2);
  EXPECT_TRUE(timeout.err.starts_with("zev-edev: --timeout is not supported")) << timeout.err;
}

}  // namespace
}  // namespace zev
