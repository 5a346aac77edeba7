/*
 * Checks the commands that read a supervisor, from their words down to their output. The first
 * tests stay in the test process: words are parsed into argument records, level names are mapped,
 * and an audit ring in a hand-made snapshot is filtered through a client. The later ones run the
 * built program through the shared process fixture and compare exit code, standard output and
 * standard error. Between them they fix an order of checks: a bad level is reported before a
 * missing --local, and a missing --local before an unreadable configuration.
 */
#include "cli/commands/supervisor_reads.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "cli/argv_support.h"
#include "cli/cli_args.h"
#include "cli/local_gate.h"
#include "cli/command_process.h"
#include "cli/process_support.h"
#include "core/redozu/redozu_handle.h"
#include "support/python.h"
#include "support/temp_dir.h"
#include "support/build_paths.h"

namespace zev {
namespace {

namespace fs = std::filesystem;

// T is the record of a command group, and the caller's std::get then picks the subcommand out of
// it. An ASSERT cannot be used in a function that returns a value, so a parse failure is recorded
// with EXPECT and a default T is returned.
template <class T>
T read_back(const std::vector<std::string>& words) {
  auto cli = test::parse_cli_words(words);
  EXPECT_TRUE(cli.ok()) << (cli.ok() ? "" : cli.error());
  if (!cli.ok()) return T{};
  return std::get<T>(cli->command);
}

TEST(SupervisorReadTrees, ParsedRecords) {
  // Each expected record starts from its defaults and sets only what the words name, so the
  // comparison also shows that no other field was touched.
  AuditRecentArgs recent;
  recent.limit = 5;
  recent.start_ms = 10;
  recent.end_ms = 20;
  recent.scope.local = true;
  EXPECT_EQ(std::get<AuditRecentArgs>(read_back<AuditCommand>(
                {"audit", "recent", "-n", "5", "--start-ms", "10", "--end-ms", "20", "--local"})),
            recent);
  // Without -n the limit is 100.
  EXPECT_EQ(std::get<AuditRecentArgs>(read_back<AuditCommand>({"audit", "recent"})).limit, 100u);
  AuditStreamArgs stream;
  stream.force_only = true;
  stream.since = 42;
  EXPECT_EQ(std::get<AuditStreamArgs>(read_back<AuditCommand>({"audit", "stream", "--force-only", "--since", "42"})),
            stream);
  LogTailArgs tail;
  tail.follow = true;
  // The daemon id may be hexadecimal, 0x10 being 16, whereas --since and --since-seq refuse the
  // same text below.
  tail.daemon = 16;
  tail.node_filter = 7;
  // The parser keeps any word as the level; whether it names one is decided later by
  // parse_min_level.
  tail.min_level = "loud";
  EXPECT_EQ(std::get<LogTailArgs>(read_back<LogCommand>(
                {"log", "tail", "-f", "--daemon", "0x10", "--node-filter", "7", "--min-level", "loud"})),
            tail);
  FailuresTailArgs failures;
  EXPECT_EQ(std::get<FailuresTailArgs>(read_back<FailuresCommand>({"failures", "tail"})), failures);
  PeerLsArgs peer;
  // The largest 64-bit id must pass unchanged; one more, 18446744073709551616, is among the
  // refused words below.
  peer.node = UINT64_MAX;
  EXPECT_EQ(std::get<PeerLsArgs>(read_back<PeerCommand>({"peer", "ls", "--node", "18446744073709551615"})), peer);
  DaemonLsArgs daemon;
  daemon.scope.inspect_target = true;
  EXPECT_EQ(std::get<DaemonLsArgs>(read_back<DaemonCommand>({"daemon", "ls", "--inspect-target"})), daemon);

  // The time window needs both of its ends and belongs to recent only, as does -n, which stream
  // refuses. A group without a subcommand is refused too.
  const std::vector<std::vector<std::string>> refused = {
      {"audit"},
      {"audit", "recent", "-n", "-1"},
      {"audit", "recent", "--start-ms", "10"},
      {"audit", "recent", "--end-ms", "20"},
      {"audit", "stream", "-n", "5"},
      {"audit", "stream", "--start-ms", "1", "--end-ms", "2"},
      {"log", "tail", "--since", "0x10"},
      {"failures", "tail", "--since-seq", "0x10"},
      {"peer", "ls", "--node", "18446744073709551616"},
      {"daemon", "ls", "--since-seq", "5"},
      {"peer"},
  };
  for (const auto& words : refused) {
    SCOPED_TRACE(words.back());
    auto cli = test::parse_cli_words(words);
    ASSERT_FALSE(cli.ok());
    EXPECT_EQ(cli.error().rfind("exit 2: ", 0), 0u) << cli.error();
  }
}

TEST(SupervisorReads, MinimumLevels) {
  // Case is ignored, and warning is a second spelling of warn.
  const std::pair<const char*, LogLevel> accepted[] = {
      {"trace", LogLevel::Trace}, {"DEBUG", LogLevel::Debug}, {"Info", LogLevel::Info},
      {"warn", LogLevel::Warn},   {"WARNING", LogLevel::Warn}, {"error", LogLevel::Error},
  };
  for (const auto& [text, level] : accepted) {
    SCOPED_TRACE(text);
    auto r = parse_min_level(text);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, level);
  }
  auto refused = parse_min_level("Verbose");
  ASSERT_FALSE(refused.ok());
  // The message quotes the word in lower case, so Verbose comes back as verbose.
  EXPECT_EQ(refused.error(), cli_error("log level must be one of trace|debug|info|warn|error; got verbose", 2));
}

TEST(SupervisorReads, RecentAuditIsNewestFirstFilteredAndCut) {
  ManualClock clock;
  RedoZuEventQueue queue = make_event_queue(4);
  RedoZuSnapshot s;
  std::vector<AdminAuditEntry> ring;
  // Entry n has time 100n and operator n % 2, so entry 3 is at 300 by operator 1. Entry 4 is the
  // one ThawCluster among CordonNode events, which gives the force filter exactly one match.
  for (uint64_t seq = 1; seq <= 5; ++seq) {
    AdminEvent event = seq == 4 ? AdminEvent{ThawCluster{}} : AdminEvent{CordonNode{seq}};
    ring.push_back(AdminAuditEntry{seq, 100 * seq, event, {seq % 2}, AdminOutcome::unverified(), false});
  }
  // The ring is stored oldest first; the newest-first order expected below is the work of
  // select_recent_audit.
  s.admin_audit = std::make_shared<const std::vector<AdminAuditEntry>>(ring);
  auto cell = std::make_shared<SnapshotCell>(std::move(s));
  VeskClient client(make_keypair_handle(EntityKeypair::generate()), queue.handle, cell, clock);
  // Reduces the selection to its sequence numbers in the order returned, so one comparison covers
  // both content and order.
  auto seqs = [&](const AuditRecentArgs& a) {
    std::vector<uint64_t> out;
    for (const AdminAuditEntry& e : select_recent_audit(client, a)) out.push_back(e.seq);
    return out;
  };
  struct Case {
    const char* name;
    AuditRecentArgs args;
    std::vector<uint64_t> seqs;
  };
  AuditRecentArgs all;
  AuditRecentArgs two;
  // The cut keeps the newest entries, 5 and 4, not the first two of the ring.
  two.limit = 2;
  AuditRecentArgs odd_operator;
  odd_operator.by_operator = 1;
  // Both ends belong to the window: the entries at exactly 200 and 400 are returned along with the
  // one at 300.
  AuditRecentArgs window;
  window.start_ms = 200;
  window.end_ms = 400;
  // A start after the end selects nothing and is not an error.
  AuditRecentArgs inverted;
  inverted.start_ms = 400;
  inverted.end_ms = 200;
  AuditRecentArgs force;
  force.force_only = true;
  AuditRecentArgs since;
  // The given sequence number itself is left out: since 3 yields 5 and 4.
  since.since = 3;
  const Case cases[] = {
      {"all", all, {5, 4, 3, 2, 1}},     {"limit 2", two, {5, 4}},          {"operator", odd_operator, {5, 3, 1}},
      {"window", window, {4, 3, 2}},     {"inverted", inverted, {}},        {"force only", force, {4}},
      {"since", since, {5, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(seqs(c.args), c.seqs);
  }
}

using SupervisorReadProcess = test::CommandProcessTest;

TEST_F(SupervisorReadProcess, ListingsOfAFreshSupervisor) {
  struct Case {
    std::vector<std::string> words;
    std::string out;
  };
  // The required tags come out sorted and without repeats: b, a, b becomes a, b. One --tag may
  // take several words. An id given with --peer is reported under the same node key as one given
  // with --node, and the table format of cap show is indented JSON.
  const Case cases[] = {
      {{"peer", "ls", "--local", "--output", "json"}, "[]\n"},
      {{"daemon", "ls", "--local", "--output", "ndjson"}, "[]\n"},
      {{"audit", "recent", "--local", "-n", "2", "--output", "ndjson"}, "[]\n"},
      {{"audit", "recent", "--local", "--start-ms", "9", "--end-ms", "1", "--output", "json"}, "[]\n"},
      // The temporary supervisor carries no node and knows no peer.
      {{"channel", "ls", "--local"}, "[]\n"},
      {{"channel", "visibility", "news", "--local", "--output", "ndjson"},
       R"({"channel":"news","visibility":null,"wire_hash":null,"canonical_hash":null})"
       "\n"},
      {{"cap", "nodes", "--local", "--output", "ndjson"}, "[]\n"},
      {{"cap", "show", "--local", "--node", "7", "--output", "ndjson"}, R"({"node":7,"capabilities":[]})"
                                                                         "\n"},
      {{"cap", "show", "--local", "--peer", "9", "--output", "table"},
       "{\n  \"node\": 9,\n  \"capabilities\": []\n}\n"},
      {{"cap", "query", "--local", "--tag", "b", "a", "--tag", "b", "--output", "ndjson"},
       R"({"required":["a","b"],"matched_nodes":[]})"
       "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words[0] + " " + c.words[1]);
    auto r = run(c.words);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err.rfind(kLocalNotice, 0), 0u) << r.err;
  }
  // None of the listings may leave a file behind in the home directory.
  EXPECT_TRUE(fs::is_empty(home_.path()));

  // YAML as python3-yaml reads it, keys in the record's order.
  auto yaml = run({"cap", "query", "--local", "--tag", "b", "--tag", "a", "--output", "yaml"});
  ASSERT_EQ(yaml.exit_code, 0) << yaml.err;
  // The output is handed to Python as a bytes literal, which spares any quoting, and read back
  // with a real YAML parser. Python dictionaries keep insertion order, so the JSON text also
  // checks the order of the keys.
  EXPECT_EQ(testing::run_python("import json, yaml\nprint(json.dumps(yaml.safe_load(" +
                             testing::py_bytes(as_bytes(yaml.out)) + ".decode())))"),
            "{\"required\": [\"a\", \"b\"], \"matched_nodes\": []}\n");
}

TEST_F(SupervisorReadProcess, RefusalsAndScopeReports) {
  // A configuration that cannot be read: refusing first means it never is.
  const std::string config = home_ / "broken.toml";
  // The table header is never closed and the value is missing, so this is not valid TOML. The
  // temporary stream closes at the end of the statement, which puts the text on disk before the
  // first run.
  std::ofstream(config) << "[profiles.default\nidentity = ";
  struct Case {
    std::string label;
    std::vector<std::string> words;
  };
  // The label is what the refusal must name: group and subcommand, without arguments. The rows
  // with --inspect-target show that asking only for the scope does not lift the need for --local.
  const Case cases[] = {
      {"peer ls", {"peer", "ls"}},
      {"daemon ls", {"daemon", "ls"}},
      {"audit recent", {"audit", "recent"}},
      {"audit stream", {"audit", "stream"}},
      {"log tail", {"log", "tail"}},
      {"failures tail", {"failures", "tail"}},
      {"channel visibility", {"channel", "visibility", "news"}},
      {"channel ls", {"channel", "ls", "--inspect-target"}},
      {"cap show", {"cap", "show", "--inspect-target"}},
      {"cap query", {"cap", "query", "--tag", "x"}},
      {"cap nodes", {"cap", "nodes"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> words = c.words;
    words.insert(words.end(), {"--config", config});
    auto r = run(words);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "zev-edev: " + local_only_refusal(c.label).message + "\n");
    // With --local the configuration is read, and its fault reported.
    words.push_back("--local");
    // The same words plus --local must still fail, but no longer with the gate's message.
    auto local = run(words);
    EXPECT_NE(local.exit_code, 0);
    EXPECT_EQ(local.err.find("cannot read a running deployment"), std::string::npos) << local.err;
  }
  for (const char* read : {"channel ls", "cap nodes", "cap query --tag x", "channel visibility news"}) {
    SCOPED_TRACE(read);
    std::vector<std::string> words;
    std::istringstream split(read);
    // The command is split at white space, so an entry in this list cannot hold an argument with a
    // space in it.
    for (std::string w; split >> w;) words.push_back(w);
    words.insert(words.end(), {"--local", "--inspect-target", "--node", "5", "--output", "json"});
    auto scope = run(words);
    EXPECT_EQ(scope.exit_code, 0) << scope.err;
    EXPECT_NE(scope.out.find("\"supervisor_node_id\": 5"), std::string::npos) << scope.out;
    // No notice on standard error means that no temporary supervisor was started for the report.
    EXPECT_EQ(scope.err, "");
  }
  // The level is judged before the gate.
  auto level = run({"log", "tail", "--min-level", "verbose"});
  EXPECT_EQ(level.exit_code, 2);
  EXPECT_EQ(level.err, "zev-edev: log level must be one of trace|debug|info|warn|error; got verbose\n");

  // Without --node the scope names supervisor node 1.
  auto scope = run({"daemon", "ls", "--local", "--inspect-target", "--output", "json"});
  EXPECT_EQ(scope.exit_code, 0) << scope.err;
  EXPECT_NE(scope.out.find("\"supervisor_node_id\": 1"), std::string::npos) << scope.out;
  EXPECT_EQ(scope.err, "");

  auto timed = run({"failures", "tail", "--local", "--timeout", "5s"});
  EXPECT_EQ(timed.exit_code, 2);
  EXPECT_NE(timed.err.find("--timeout is not supported"), std::string::npos) << timed.err;
}

TEST_F(SupervisorReadProcess, FollowersEndOnInterruptWithSuccess) {
  // The notice is matched as a line, so its last character, the line break, is dropped.
  const std::string notice(kLocalNotice, std::strlen(kLocalNotice) - 1);
  struct Case {
    std::string command;
    int signo;
  };
  const Case cases[] = {
      {"log tail --local", SIGINT},
      {"log tail --local -f --min-level warning", SIGTERM},
      {"failures tail --local --since-seq 10", SIGINT},
      {"audit stream --local --force-only", SIGTERM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    // Standard error joins the output, so the notice (written after the
    // signals are taken over) says when to interrupt.
    test::ChildProcess child({"/bin/sh", "-c", "exec \"$0\" " + c.command + " 2>&1", ZEV_EDEV_BINARY},
                             env_);
    ASSERT_TRUE(child.wait_for_line(notice));
    // The shell command uses exec, so the program takes the shell's place: the signal reaches it
    // directly, and the exit code read next is its own.
    child.send_signal(c.signo);
    // Both signals must end a follower with code 0 within ten seconds; a process killed by the
    // signal's default action would not exit normally.
    EXPECT_EQ(child.wait_exit(std::chrono::seconds(10)), std::optional<int>(0));
  }
}

}  // namespace
}  // namespace zev
