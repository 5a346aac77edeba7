/*
 * Tests the wrap command at two levels: argument words parsed inside the test process, and the
 * built binary run against a scripted Node server whose behaviour is steered through environment
 * variables. A typical process test starts wrap, waits for its first output line or for a mark in
 * the child's log, and then reads the child's pid from a file. It then signals one of the two
 * processes and checks the exit code, the remaining output and that the child is gone. The wait
 * has to come before the pid is read, because the child writes that file while wrap is starting.
 */
#include "cli/commands/wrap.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "cli/argv_support.h"
#include "cli/command_process.h"
#include "cli/process_support.h"
#include "cli/target.h"
#include "core/identity/delegation_gate.h"
#include "core/rpc/call_rpc.h"
#include "platform/hex.h"
#include "support/runtime_support.h"
#include "support/temp_dir.h"
#include "support/build_paths.h"

// GCC 12 pairs asio's coroutine-frame operator new and delete wrongly after
// inlining and warns about a mismatch that does not exist.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zev {
namespace {

TEST(WrapTree, ReadBackAndRefusals) {
  // Flattens the parsed arguments in a fixed order, not in the order they were typed. The input
  // "--listen --psk-hex ... --no-credentials" therefore reads back as "listen no-credentials
  // psk=...", and an expected string has to follow the order of these lines.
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
    if (a.owner_root) out += " owner-root=" + *a.owner_root;
    if (a.revocation_store) out += " store=" + *a.revocation_store;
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
      {{"wrap", "files", "--owner-root", " 0xZZ", "--revocation-store", "r.json", "--", "s"},
       "files [s] owner-root= 0xZZ store=r.json"},
      {{"wrap", "files", "--owner-root", "a", "--owner-root", "b", "--", "s"}, "exit 2"},
      {{"wrap", "files", "--revocation-store", "", "--", "s"}, "exit 2"},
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
      // A mismatch shows in both directions: an unexpected refusal does not begin with the wanted
      // summary, and an unexpected success gives a summary that differs from "exit 2".
      EXPECT_EQ(cli.error().rfind(c.want, 0), 0u) << cli.error();
      continue;
    }
    const auto* wrap = std::get_if<WrapArgs>(&cli.value().command);
    ASSERT_NE(wrap, nullptr);
    EXPECT_EQ(summary(*wrap), c.want);
  }
}

// Sixty-four hex digits, so 32 bytes once decoded. The refusal cases also use it wherever a
// well-formed 32-byte value is needed, such as a node public key or the base of an owner root.
const std::string kWrapPsk(64, 'a');

// Members are initialized in the order they are declared, so home has to come before env and
// identity, which are built from its path. The constructor already runs the binary and needs them
// ready.
struct WrapProcessFixture : ::testing::Test {
  testing::TempDir home;
  std::map<std::string, std::optional<std::string>> env = test::scratch_user_env(home.path());
  std::string identity = home / "op.toml";
  std::string script = std::string(ZEV_SOURCE_DIR) + "/tests/mcp/scripted_child.js";

  WrapProcessFixture() {
    auto made = run({"identity", "generate", "--out", identity});
    // A constructor cannot use the ASSERT macros, so a failed generate is recorded here and the
    // test body still runs.
    EXPECT_EQ(made.exit_code, 0) << made.err;
  }
  test::ProcessResult run(std::vector<std::string> args) {
    // The arguments are taken by value so that the binary path can be put in front. Changes a test
    // makes to env before the call reach the process.
    args.insert(args.begin(), ZEV_EDEV_BINARY);
    return test::run_process(args, {}, env);
  }
  std::string config(const std::string& body) {
    // Each call overwrites the same file. A test that needs two profiles at once has to write the
    // second under another name, as StartUpRefusals does with short.toml.
    const std::string path = home / "config.toml";
    testing::write_text(path, body, 0600);
    return path;
  }
};

TEST_F(WrapProcessFixture, StartUpRefusals) {
  const std::string with_node = config("[default]\nnode_id = \"0x1f\"\n");
  const std::string short_psk = home / "short.toml";
  testing::write_text(short_psk, "[default]\npsk_hex = \"abcd\"\n", 0600);
  const std::string shared_key = home / "shared.psk";
  // Written with mode 0644, where the profiles use 0600. The case that reads it expects exit 2.
  testing::write_text(shared_key, kWrapPsk + "\n", 0644);
  // The rows also pin the order of the checks. The --owner-root rows give no identity either, yet
  // must report the root, so that check comes before the identity one. Bad arguments or settings
  // end with 2, a server or credential failure with 3 and a failed handshake with 6. In the
  // 33-byte row, 64 digits plus "00" make 66 digits, which is 33 bytes.
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string err;  // start of standard error
  } cases[] = {
      {{"wrap", "w", "--listen", "--", "node", script}, 2,
       "zev-edev: --listen requires --psk-from, --psk-hex or profile psk_hex"},
      {{"wrap", "w", "--listen", "--psk-from", "file:" + shared_key, "--", "node", script}, 2,
       "zev-edev: --psk-from file:" + shared_key + ": "},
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
      {{"wrap", "w", "--owner-root", "0x" + kWrapPsk + "00", "--listen", "--psk-hex", kWrapPsk, "--", "node"}, 2,
       "zev-edev: --owner-root must be 32 bytes (64 hex chars), got 33"},
      {{"wrap", "w", "--owner-root", " " + kWrapPsk, "--listen", "--psk-hex", kWrapPsk, "--", "node"}, 2,
       "zev-edev: --owner-root: invalid hex: "},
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
    // The text may stand anywhere in standard error, so a line printed ahead of it does not fail
    // the case.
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
    // No identity is passed, which a real listening start refuses with exit 2. Inspection has to
    // succeed without one.
    auto r = run({"--config", config(c.profile), "--output", "ndjson", "wrap", "w", "--listen", "--inspect-target",
                  "--psk-hex", kWrapPsk, "--", "node", script});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find(c.bind_source), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"psk\":\"flag\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"mode\":\"flag\""), std::string::npos) << r.out;
  }
}

// Signal 0 delivers nothing and only probes whether the pid exists. A child that has died but has
// not been reaped still counts as alive, so a false result shows that it was reaped as well.
bool wrap_child_alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// Gives 0 when the file is missing or holds no number. Callers assert that the pid is above 0
// before they use it, because kill with pid 0 would signal the test's own process group.
pid_t read_child_pid(const std::string& path) {
  std::ifstream in(path);
  pid_t pid = 0;
  in >> pid;
  return pid;
}

// Kills a process once a step outlasts its deadline: a read waiting on the
// process then ends, and the test fails naming the step it stopped at
// instead of running into the suite's timeout.
class StepDeadline {
 public:
  // The first step's time starts running here, at construction, without a call to next_step.
  StepDeadline(pid_t pid, std::chrono::seconds limit) : pid_(pid), limit_(limit), watcher_([this] { watch(); }) {}
  ~StepDeadline() {
    {
      // Setting the flag under the lock keeps it from changing between the watcher's check and its
      // wait, where the wake-up would be lost and the join would last until the deadline.
      std::lock_guard lock(mu_);
      done_ = true;
    }
    wake_.notify_all();
    // The thread uses the mutex, the condition variable and the flags, so it has to end before
    // they are destroyed.
    watcher_.join();
  }
  // Starts the next step's deadline; false when an earlier one ran out.
  bool next_step() {
    std::lock_guard lock(mu_);
    // The new limit counts from now, so time left over from the previous step is not carried
    // forward. Once fired_ is set it stays set, and moving due_ no longer restarts the watcher.
    due_ = std::chrono::steady_clock::now() + limit_;
    wake_.notify_all();
    return !fired_;
  }
  bool fired() const {
    std::lock_guard lock(mu_);
    return fired_;
  }

 private:
  void watch() {
    std::unique_lock lock(mu_);
    while (!done_ && !fired_) {
      // The clock is read again because due_ may have moved during the wait. With a 60 s limit and
      // a new step at 59 s, a wait that times out at 60 s finds due_ at 119 s and goes round again
      // instead of killing the process.
      if (wake_.wait_until(lock, due_) == std::cv_status::timeout && std::chrono::steady_clock::now() >= due_) {
        // Set before the kill and under the lock, so a test whose read ends because of the kill
        // already sees fired() as true.
        fired_ = true;
        ::kill(pid_, SIGKILL);
      }
    }
  }

  pid_t pid_;
  std::chrono::seconds limit_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  // Reads limit_, which therefore has to be declared above it.
  std::chrono::steady_clock::time_point due_ = std::chrono::steady_clock::now() + limit_;
  bool done_ = false;
  bool fired_ = false;
  // Declared last because the thread starts running as soon as it is constructed and uses the
  // members above.
  std::thread watcher_;
};

// The failure text in the test below spells out "60 s", so the two have to change together.
constexpr std::chrono::seconds kWrapStepWait{60};

TEST_F(WrapProcessFixture, ServesFollowsChangesAndEndsWithTheChild) {
  const std::string pidfile = home / "child.pid";
  env["ZEV_CHILD_PIDFILE"] = pidfile;
  std::vector<std::string> argv = {ZEV_EDEV_BINARY, "wrap", "files", "--listen", "--psk-hex", kWrapPsk, "--identity",
                                   identity, "--allow", "0x10", "--allow", "7", "--", "node", script};
  test::ChildProcess wrap(argv, env);
  StepDeadline deadline(wrap.pid(), kWrapStepWait);
  // An empty read looks the same whether wrap was killed or its output just ended. This asks the
  // deadline which of the two it was.
  auto stopped = [&](const char* step) {
    return std::string(deadline.fired() ? "wrap killed after 60 s" : "wrap's output ended") + " waiting for " + step;
  };
  auto wrapped = wrap.read_line();
  ASSERT_TRUE(wrapped) << stopped("the wrapped event after the start");
  // The port is not known in advance and the public key differs with the node, so the line is
  // checked in two pieces: the start up to the port, and the part from the name onward.
  EXPECT_EQ(wrapped->rfind(R"({"event":"wrapped","connection":{"bind":"127.0.0.1:)", 0), 0u) << *wrapped;
  // The --allow values keep their command-line order and print in decimal, so 0x10 and 7 become
  // [16,7]. The tool with a blank name is reported under skipped and does not stop the start.
  EXPECT_NE(wrapped->find(R"(,"name":"files","tools":["echo","plain"],"skipped":["   "],"visibility":"owner_only",)"
                          R"("scope":"same_root_identity","allowed_origins":[16,7]})"),
            std::string::npos)
      << *wrapped;
  // Read after the wrapped line, by which time the child is running and has listed its tools.
  const pid_t child = read_child_pid(pidfile);
  ASSERT_GT(child, 0);

  ASSERT_TRUE(deadline.next_step());
  // The signal makes the scripted child change its list from echo and plain to b. The event names
  // the differences, so both old tools appear as removed.
  ASSERT_EQ(::kill(child, SIGUSR1), 0);
  auto changed = wrap.read_line();
  ASSERT_TRUE(changed) << stopped("tools_changed after the child's list_changed");
  EXPECT_EQ(*changed, R"({"event":"tools_changed","added":["b"],"removed":["echo","plain"]})");

  ASSERT_TRUE(deadline.next_step());
  // The child is killed here, not wrap, which has to notice the loss, report it and then end by
  // itself with exit code 0.
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  auto exited = wrap.read_line();
  ASSERT_TRUE(exited) << stopped("server_exited after the child was killed");
  EXPECT_EQ(*exited, R"({"event":"server_exited"})");
  EXPECT_EQ(wrap.wait_exit(std::chrono::seconds(60)), 0) << "wrap did not end after server_exited";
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
  // An interrupt counts as a normal end, so the exit code is 0.
  EXPECT_EQ(wrap.wait_exit(std::chrono::seconds(60)), 0);
  EXPECT_EQ(wrap.read_line(), std::nullopt);  // no server_exited after an interrupt
  // Checked at once, without polling: the child has to be reaped by the time wrap has exited.
  EXPECT_FALSE(wrap_child_alive(child));
}

// A child that never finishes starting holds off neither an interrupt nor
// its own end: the command ends as an interrupt does and reaps the child.
TEST_F(WrapProcessFixture, TerminationDuringStartEndsTheCommandAndReapsTheChild) {
  // Each mode stalls the start in its own way. The text in seen shows that the exchange has
  // reached the stage the case is about; a signal sent earlier would test an interrupt at some
  // other point.
  struct Case {
    const char* mode;
    const char* seen;  // in the child's log once the start stalls there
  } cases[] = {
      {"silent", R"("method":"initialize")"},
      {"no_listing", R"("method":"tools/list")"},
      {"garbage", "-32601"},
      {"huge_line", "-32601"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // File names differ by mode, so a log left by one case cannot satisfy the next case's wait and
    // an old pid cannot be read for a new child.
    const std::string log = home / (std::string(c.mode) + ".log");
    const std::string pidfile = home / (std::string(c.mode) + ".pid");
    const std::string errors = home / (std::string(c.mode) + ".err");
    env["ZEV_CHILD_LOG"] = log;
    env["ZEV_CHILD_PIDFILE"] = pidfile;
    env["ZEV_WRAP_ERR"] = errors;
    // The shell sends standard error to a file and leaves standard output for read_line. exec
    // replaces the shell with wrap, so the pid this object signals is wrap's own; without it
    // SIGTERM would reach the shell. $0 is the binary, and $@ holds its arguments, with the mode
    // going to the child script as its last one.
    test::ChildProcess wrap({"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>\"$ZEV_WRAP_ERR\"", ZEV_EDEV_BINARY, "wrap", "w",
                             "--listen", "--psk-hex", kWrapPsk, "--identity", identity, "--", "node", script, c.mode},
                            env);
    // Nothing is printed on standard output at this stage, so the child's log is polled. A file
    // that does not exist yet reads as empty and the wait goes on.
    ASSERT_TRUE(testing::eventually(
        [&] {
          std::ifstream in(log);
          std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
          return all.find(c.seen) != std::string::npos;
        },
        std::chrono::seconds(60)));
    const pid_t child = read_child_pid(pidfile);
    ASSERT_GT(child, 0);
    wrap.send_signal(SIGTERM);
    EXPECT_EQ(wrap.wait_exit(std::chrono::seconds(60)), 0);
    EXPECT_EQ(wrap.read_line(), std::nullopt);  // no wrapped event
    EXPECT_FALSE(wrap_child_alive(child));
    EXPECT_NE(testing::read_text(errors).find("zev-edev: wrap: interrupted while starting; nothing was published\n"),
              std::string::npos)
        << testing::read_text(errors);
  }
}

// A server listing more tools than one announcement holds: the command
// fails at start and says why, instead of serving tools no peer hears of.
TEST_F(WrapProcessFixture, MoreToolsThanOneAnnouncementHoldsFailAtStart) {
  const std::string pidfile = home / "child.pid";
  env["ZEV_CHILD_PIDFILE"] = pidfile;
  std::string tools = "[";
  // An entry is about 100 characters of JSON, so the listing comes to roughly 20,000 characters,
  // far more than the size named in the expected message.
  for (int i = 0; i < 200; ++i) {
    if (i != 0) tools += ",";
    tools += R"({"name":"tool_)" + std::to_string(i) +
             R"(","description":"reads one record of the catalogue","inputSchema":{"type":"object"}})";
  }
  env["ZEV_CHILD_TOOLS"] = tools + "]";
  // Returns once the command has ended, so a failed start has to end the process by itself,
  // without a signal.
  auto r = run({"wrap", "many", "--listen", "--psk-hex", kWrapPsk, "--identity", identity, "--", "node", script});
  EXPECT_EQ(r.exit_code, 3) << r.err;
  EXPECT_NE(r.err.find("zev-edev: wrap failed: capability announce failed: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("announce: the announcement is "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(" bytes, over the 8104-byte limit of one packet; nothing was published"), std::string::npos)
      << r.err;
  EXPECT_EQ(r.out, "");
  const pid_t child = read_child_pid(pidfile);
  ASSERT_GT(child, 0);
  // Waits up to 100 times 50 ms, about 5 seconds. Here the child may outlive the command for a
  // moment, unlike in the termination tests, where it is checked at once.
  for (int i = 0; i < 100 && wrap_child_alive(child); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_FALSE(wrap_child_alive(child));
}

// Tools whose own entries fit the first announcement, but whose invoke
// services, once registered, push it past one packet: the start fails
// when the whole set is checked, instead of printing `wrapped` and then
// failing each later announcement.
TEST_F(WrapProcessFixture, ServicesThatOutgrowTheAnnouncementFailTheStart) {
  const std::string pidfile = home / "child.pid";
  const std::string errors = home / "wrap.err";
  env["ZEV_CHILD_PIDFILE"] = pidfile;
  env["ZEV_WRAP_ERR"] = errors;
  // Fourteen tools of 60-byte names come to about 7,400 bytes at the first
  // publish; their services add a tag of about 68 bytes each, past 8,104.
  std::string tools = "[";
  // By the figures above, 7,400 plus 14 times 68 is 8,352, which is 248 bytes over the limit,
  // while the first publish still fits. Changing the count or the name length moves both sums and
  // can turn this into the case of the previous test.
  for (int i = 0; i < 14; ++i) {
    std::string name = "catalogue_record_reader_number_" + std::to_string(i);
    // The number stands before the padding, so the names stay distinct at equal length.
    name.resize(60, 'x');
    if (i != 0) tools += ",";
    tools += R"({"name":")" + name + R"("})";
  }
  env["ZEV_CHILD_TOOLS"] = tools + "]";
  // Started as a child instead of through run, because a command that wrongly served would not end
  // by itself. Reading its first line lets the test notice that and stop it.
  test::ChildProcess wrap({"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>\"$ZEV_WRAP_ERR\"", ZEV_EDEV_BINARY, "wrap",
                           "grown", "--listen", "--psk-hex", kWrapPsk, "--identity", identity, "--", "node", script},
                          env);
  const std::optional<std::string> line = wrap.read_line();
  // The message is evaluated only when the check fails, which is when line holds a value to
  // dereference.
  EXPECT_EQ(line, std::nullopt) << "the command served: " << *line;
  if (line) wrap.send_signal(SIGTERM);
  EXPECT_EQ(wrap.wait_exit(std::chrono::seconds(60)), 3);
  const std::string err = testing::read_text(errors);
  EXPECT_NE(err.find("zev-edev: wrap failed: capability announce failed: "), std::string::npos) << err;
  EXPECT_NE(err.find("announce: the announcement is "), std::string::npos) << err;
  EXPECT_NE(err.find(" bytes, over the 8104-byte limit of one packet; nothing was published"), std::string::npos)
      << err;
  const pid_t child = read_child_pid(pidfile);
  ASSERT_GT(child, 0);
  EXPECT_TRUE(testing::eventually([&] { return !wrap_child_alive(child); }, std::chrono::seconds(30)));
}

// The secret is one byte repeated 32 times, so a given fill yields the same key on each run and
// different fills give different identities.
EntityKeypair seeded_key(uint8_t fill) {
  ByteArray<32> seed{};
  seed.fill(fill);
  return EntityKeypair::from_secret(seed);
}

// The value of `"key":"..."` in a one-line JSON record.
std::string json_field(const std::string& line, const std::string& key) {
  // Takes the first match at any depth, so it also reaches keys nested under connection. The value
  // ends at the next quote, which suits addresses and hex but not text with escaped quotes. A
  // missing key gives an empty string.
  const std::string open = "\"" + key + "\":\"";
  const size_t at = line.find(open);
  if (at == std::string::npos) return {};
  const size_t from = at + open.size();
  return line.substr(from, line.find('"', from) - from);
}

// The wrap process's own node, as the wrapped event names it.
RemoteAttachTarget wrap_target(const std::string& wrapped) {
  RemoteAttachTarget t;
  // Port 0 lets the system choose a free port for the caller's side.
  t.bind = *SocketAddr::parse("127.0.0.1:0");
  t.node_addr = *SocketAddr::parse(json_field(wrapped, "bind"));
  t.node_pubkey = hex_decode_array<32>(json_field(wrapped, "node_pubkey")).value();
  // Base 16 accepts the 0x prefix, so "0x000000000000001f" gives 31.
  t.node_id = std::stoull(json_field(wrapped, "node_id"), nullptr, 16);
  auto psk = hex_decode_array<32>(kWrapPsk).value();
  t.psk = SecretBytes<32>(std::span<const uint8_t, 32>(psk));
  return t;
}

// A caller outside the owner scope (a node key of its own) reaches the wrapped
// tools only with a chain from the owner root: admitted, replayed, another
// root, an issuer revoked by `identity revoke`, and a corrupt store.
TEST_F(WrapProcessFixture, DelegatedCallersPassTheOwnerRootGate) {
  const EntityKeypair root = seeded_key(0x31);
  const EntityKeypair middle = seeded_key(0x32);
  const EntityKeypair leaf = seeded_key(0x33);
  const EntityKeypair stranger = seeded_key(0x34);
  const std::string root_text = "0x" + hex_encode(root.entity_id().bytes);
  // The test creates no file at this path before wrap starts. The first revoke step below is what
  // has the store written.
  const std::string store = home / "revocations.json";
  const std::string errors = home / "wrap.err";
  env["ZEV_WRAP_ERR"] = errors;
  test::ChildProcess wrap({"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>\"$ZEV_WRAP_ERR\"", ZEV_EDEV_BINARY, "wrap", "files",
                           "--listen", "--psk-hex", kWrapPsk, "--identity", identity, "--owner-root", root_text,
                           "--revocation-store", store, "--", "node", script},
                          env);
  auto wrapped = wrap.read_line();
  ASSERT_TRUE(wrapped);
  EXPECT_NE(wrapped->find(",\"delegation_root\":\"" + root_text + "\"}"), std::string::npos) << *wrapped;

  auto rt = testing::make_runtime(2);
  auto target = std::make_shared<RemoteAttachTarget>(wrap_target(*wrapped));
  // Copied out now because the target is moved from when the caller attaches.
  const NodeId wrap_node = target->node_id;
  auto attached = rt->block_on([target]() -> asio::awaitable<Result<Zori, CliError>> {
    auto attaching = build_cli_zori(std::nullopt, std::move(*target));
    co_return co_await std::move(attaching);
  });
  ASSERT_TRUE(attached.ok());
  ASSERT_TRUE(attached->ok()) << attached->error().message;
  auto caller = std::make_shared<Zori>(std::move(attached->value()));

  const std::string body = R"({"q":1})";
  const uint64_t now = unix_secs(std::chrono::system_clock::now());
  // Three chains end at leaf: root through middle, root directly, and stranger directly. The one
  // that is extended once is issued with 1, the other two with 0.
  DelegationChain chain = DelegationChain::issue(root, middle.entity_id(), 1, 3600, now).value();
  ASSERT_TRUE(chain.extend(middle, leaf.entity_id(), now).ok());
  const DelegationChain direct = DelegationChain::issue(root, leaf.entity_id(), 0, 3600, now).value();
  const DelegationChain foreign = DelegationChain::issue(stranger, leaf.entity_id(), 0, 3600, now).value();
  // The envelope is made from the tool name, the body and the nonce, so call has to send the same
  // tool and body. Using a nonce again gives the replay case.
  auto signed_by_leaf = [&](const DelegationChain& c, uint64_t nonce) {
    const DelegatedCall call = c.sign_call(leaf, "echo", as_bytes(body), now, nonce);
    return std::vector<RpcHeader>{{"zez-delegation", call.chain}, {"zez-delegation-sig", call.envelope}};
  };
  // "admitted" or "status N: text".
  auto call = [&](std::vector<RpcHeader> headers) -> std::string {
    auto node = caller->node();
    // Capturing body by reference works because block_on does not return before the coroutine has
    // finished.
    auto done = rt->block_on([node, wrap_node, &body, headers]() -> asio::awaitable<Result<RpcResponse, RpcCallError>> {
      RpcCallOptions options;
      options.headers = headers;
      auto calling = call_rpc(node, wrap_node, "echo", SharedBytes::copy_of(as_bytes(body)), std::move(options));
      co_return co_await std::move(calling);
    });
    // Two results are nested: done tells whether the coroutine ran to its end, and *done is the
    // outcome of the call itself.
    if (!done.ok()) return "join failed";
    if (done->ok()) {
      const std::string answer(as_chars((*done)->body.span()));
      // The backslashes are part of the searched text. The child's answer carries the request as
      // an escaped JSON string, so finding it shows that the body reached the tool.
      return answer.find(R"(\"q\":1)") != std::string::npos ? "admitted" : "unexpected answer " + answer;
    }
    const RpcCallError& e = done->error();
    if (e.kind != RpcCallError::Kind::ServerStatus) return e.message();
    return "status " + std::to_string(e.status) + ": " + e.text;
  };
  auto revoke = [&](const EntityKeypair& issuer) {
    // Runs as a separate process while wrap keeps serving, so the next call shows whether wrap
    // picks up the change without a restart.
    auto r = run({"identity", "revoke", "--revocation-store", store, hex_encode(issuer.entity_id().bytes)});
    EXPECT_EQ(r.exit_code, 0) << r.err;
  };
  auto corrupt = [&] { testing::write_text(store, "{\"floors\": [", 0600); };

  struct Step {
    const char* what;
    std::function<void()> before;
    std::vector<RpcHeader> headers;
    std::string outcome;
  };
  // The order matters, since wrap keeps its state between steps. Nonce 1 has to be used once
  // before its replay is refused, and the revocation of middle still holds when the direct chain
  // is admitted, because middle is not part of that chain. The corrupt store comes last because it
  // refuses a chain that was admitted just before. Headers are signed while this array is built,
  // ahead of the first call.
  const Step steps[] = {
      {"no chain", {}, {}, "status 32769: caller root identity does not match owner scope"},
      {"chain from the owner root", {}, signed_by_leaf(chain, 1), "admitted"},
      {"the same envelope again", {}, signed_by_leaf(chain, 1), "status 32773: delegation nonce already seen (replay)"},
      {"another root", {}, signed_by_leaf(foreign, 2),
       "status 32773: delegation chain does not verify: NotAuthorized"},
      {"middle issuer revoked", [&] { revoke(middle); }, signed_by_leaf(chain, 3),
       "status 32773: delegation chain does not verify: Revoked"},
      {"a chain around the revoked issuer", {}, signed_by_leaf(direct, 4), "admitted"},
      {"corrupt store", corrupt, signed_by_leaf(direct, 5),
       "status 32773: delegation chain does not verify: revocation store unreadable"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.before) step.before();
    EXPECT_EQ(call(step.headers), step.outcome);
  }

  (void)rt->block_on([caller]() -> asio::awaitable<void> {
    // The caller leaves the mesh before wrap is told to stop.
    auto stopping = Zori::shutdown(std::move(*caller));
    (void)co_await std::move(stopping);
  });
  wrap.send_signal(SIGTERM);
  // Waiting for the exit first means the error file is complete when it is read below.
  EXPECT_EQ(wrap.wait_exit(std::chrono::seconds(60)), 0);

  const std::string err = testing::read_text(errors);
  // These are searched for one by one. The unreadable-store message is split in two because the
  // reason between the halves is not pinned.
  const std::string expected[] = {
      "zev-edev wrap: delegation gate enabled (owner root " + root_text +
          "); chain-rooted callers are verified + audited; revocations honored from " + store + "\n",
      "zev-edev wrap: delegated invoke admitted \u2014 tool=echo leaf=" + hex_encode(leaf.entity_id().bytes) +
          " root=" + hex_encode(root.entity_id().bytes) + "\n",
      "zev-edev wrap: revocation store unreadable (revocation store at " + store + " is corrupt: ",
      "); refusing delegated calls until it reads cleanly\n",
  };
  for (const std::string& line : expected) EXPECT_NE(err.find(line), std::string::npos) << line << "\nin:\n" << err;
}

// `wrap --joined`: the device of an installed join wraps a server as the
// member, attached to the node it enrolled with, at the address the join
// names or through its relay when it names only that.
class WrapJoinedProcess : public test::CommandProcessTest {};

TEST_F(WrapJoinedProcess, AJoinedDeviceWrapsAsTheMember) {
  const std::string script = std::string(ZEV_SOURCE_DIR) + "/tests/mcp/scripted_child.js";
  // A directory that never joined is refused before anything starts.
  auto refused = run({"wrap", "files", "--joined", home_ / "nowhere", "--bind", "127.0.0.1:0", "--", "node", script});
  EXPECT_EQ(refused.exit_code, 2) << refused.err;
  EXPECT_NE(refused.err.find("has not joined a mesh (no join state)"), std::string::npos) << refused.err;
  EXPECT_EQ(refused.out, "");

  std::unique_ptr<test::ChildProcess> relay;
  // One relay serves both cases and is stopped after the loop.
  const std::string relay_addr = start_relay(relay);
  struct Case {
    const char* name;
    std::vector<std::string> owner_args;
    nlohmann::json relay;  // what the join reports
  };
  // With a loopback bind the join reports a contact and no relay. With a wildcard bind and a relay
  // it reports the relay and no contact, which the two checks after the join compare.
  const Case cases[] = {
      {"the enroller's address", {"--bind", "127.0.0.1:0"}, nullptr},
      {"only the enroller's relay", {"--bind", "0.0.0.0:0", "--relay", relay_addr}, relay_addr},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Numbered directories give each case a fresh owner and device, so the second does not start
    // from the first one's state.
    const std::string owner_dir = home_ / ("owner" + std::to_string(n));
    const std::string device_dir = home_ / ("device" + std::to_string(n));
    ++n;
    std::vector<std::string> owner_args = {"--state-dir", owner_dir, "--enroll", "--no-port-mapping"};
    owner_args.insert(owner_args.end(), c.owner_args.begin(), c.owner_args.end());
    std::unique_ptr<test::ChildProcess> owner;
    // The steps feed each other: the owner has to be ready, its invite supplies the token, and the
    // join fills the device directory that wrap is given.
    nlohmann::json ready = start_up(owner, owner_args);
    ASSERT_EQ(ready["event"], "ready") << ready.dump();
    nlohmann::json invite = run_json({"invite", "create", "--state-dir", owner_dir, "--ttl", "1h"});
    ASSERT_TRUE(invite.contains("token"));
    nlohmann::json joined = run_json({"join", invite["token"], "--state-dir", device_dir, "--yes"});
    ASSERT_EQ(joined["state"], "joined");
    EXPECT_EQ(joined["relay"], c.relay);
    EXPECT_EQ(joined["contact"] == nullptr, c.relay != nullptr) << joined.dump();

    const std::string pidfile = home_ / "child.pid";
    // Both cases use the same pid file. Removing it keeps the second from reading the pid of the
    // first child.
    std::filesystem::remove(pidfile);
    env_["ZEV_CHILD_PIDFILE"] = pidfile;
    // Neither an identity nor a key is passed, unlike in the listening starts above, because the
    // joined directory stands in for them.
    test::ChildProcess wrap({ZEV_EDEV_BINARY, "wrap", "files", "--joined", device_dir, "--bind", "127.0.0.1:0",
                             "--", "node", script},
                            env_);
    auto line = wrap.read_line();
    ASSERT_TRUE(line);
    auto wrapped = nlohmann::json::parse(*line);
    EXPECT_EQ(wrapped["event"], "wrapped") << *line;
    EXPECT_EQ(wrapped["tools"], nlohmann::json({"echo", "plain"})) << *line;
    EXPECT_EQ(wrapped["connection"]["bind"].get<std::string>().rfind("127.0.0.1:", 0), 0u) << *line;
    const pid_t child = read_child_pid(pidfile);
    ASSERT_GT(child, 0);

    wrap.send_signal(SIGTERM);
    EXPECT_EQ(wrap.wait_exit(std::chrono::seconds(60)), 0);
    EXPECT_FALSE(wrap_child_alive(child));
    // Taken out again so that the next round's owner and commands do not inherit it.
    env_.erase("ZEV_CHILD_PIDFILE");
    // The owner is stopped after wrap has ended, so wrap has its peer for the whole run.
    stop(owner);
  }
  stop(relay);
}

}  // namespace
}  // namespace zev
