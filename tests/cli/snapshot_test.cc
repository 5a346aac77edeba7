/*
 * Checks the snapshot commands from words to output: how arguments parse, how a snapshot built by
 * hand is counted and rendered as NDJSON and YAML, and what whole command runs print, refuse and
 * leave on disk. The rendering tests compare exact text, so key order, nulls and variant shapes
 * are pinned. The process tests share a home directory per test and look at exit code, stdout and
 * stderr separately. The last one runs beside a live node to show that --local commands neither
 * read it nor share state with each other.
 */
#include "cli/commands/snapshot.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <set>

#include "cli/argv_support.h"
#include "cli/cli_args.h"
#include "cli/local_gate.h"
#include "cli/output/printer.h"
#include "cli/output/supervisor_records.h"
#include "cli/command_process.h"
#include "cli/process_support.h"
#include "support/temp_dir.h"
#include "support/build_paths.h"

namespace zev {
namespace {

namespace fs = std::filesystem;

TEST(SnapshotTree, ParsedAndRefused) {
  struct Case {
    std::vector<std::string> words;
    SnapshotCommand want;
  };
  // The expected fields are view, inspect-target, identity, node and local, in that order. The
  // first row pins the defaults, among them node 1; the second gives its flags in another order
  // than the fields.
  const Case cases[] = {
      {{"snapshot", "get"}, {SnapshotView::Get, false, std::nullopt, 1, false}},
      {{"snapshot", "get", "--node", "2", "--local", "--identity", "op.toml"}, {SnapshotView::Get, false, "op.toml", 2, true}},
      {{"snapshot", "status", "--inspect-target", "--local"}, {SnapshotView::Status, true, std::nullopt, 1, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words.back());
    auto cli = test::parse_cli_words(c.words);
    ASSERT_TRUE(cli.ok()) << cli.error();
    EXPECT_EQ(std::get<SnapshotCommand>(cli->command), c.want);
  }
  // In turn: no subcommand, a hex node id, a negative one, a stray positional and an unknown
  // subcommand.
  const std::vector<std::vector<std::string>> refused = {
      {"snapshot"}, {"snapshot", "get", "--node", "0x2"}, {"snapshot", "get", "--node", "-1"},
      {"snapshot", "status", "7"}, {"snapshot", "list"},
  };
  for (const auto& words : refused) {
    SCOPED_TRACE(words.back());
    auto cli = test::parse_cli_words(words);
    ASSERT_FALSE(cli.ok());
    // Searching backwards from position 0 can match at the start only, so this is a prefix test.
    EXPECT_EQ(cli.error().rfind("exit 2: ", 0), 0u) << cli.error();
  }
}

// Builds the fixture for the count and form checks. Its rows mix absent, zero and extreme values
// so that a renderer which confuses them gives different text.
RedoZuSnapshot busy_snapshot() {
  RedoZuSnapshot s;
  // Running and crash looping at once: lifecycle and restart state are separate, and the summary
  // counts both. The NaN has no JSON form and must come out as null there.
  SnapshotDaemonRow running_looping{"a", DaemonLifecycle::Running, std::nullopt, std::nanf(""),
                                    {RestartKind::CrashLooping, 7}, 3, 4};
  // The float must print as 0.1, not as the longer decimal it would show once widened to double.
  SnapshotDaemonRow stopped_backing{"b", DaemonLifecycle::Stopped, DaemonHealth{DaemonHealthKind::Degraded, "slow"},
                                    0.1f, {RestartKind::BackingOff, 9}, 0, 0};
  // A default DaemonHealth renders as "Healthy", while the nullopt of the first daemon renders as
  // null.
  SnapshotDaemonRow starting{"c", DaemonLifecycle::Starting, DaemonHealth{}, 0.5f, {}, 0, 0};
  // Keys are listed out of order on purpose: 9 must precede 10, which a sort by text would
  // reverse. The largest 64-bit value exceeds what a double holds exactly, so it shows that keys
  // do not pass through one.
  s.daemons = {{10, running_looping}, {9, stopped_backing}, {UINT64_MAX, starting}};
  // The holders 3, 2 must come out as [2,3]. Chain 1 has no desired count and prints null, chain 2
  // has a count of zero and prints 0.
  s.replicas = {{1, SnapshotReplicaRow{{3, 2}, std::nullopt, 2}}, {2, SnapshotReplicaRow{{}, 0, std::nullopt}}};
  // Health stays unset, which the summary counts as unknown and the record prints as null.
  SnapshotPeerRow unknown;
  unknown.inventory.capability_set = {"b", "a", "B"};
  unknown.inventory.saturation_trend = INFINITY;
  SnapshotPeerRow degraded;
  degraded.health = PeerHealth::Degraded;
  degraded.maintenance = MaintenanceKind::Recovery;
  SnapshotPeerRow unreachable;
  unreachable.health = PeerHealth::Unreachable;
  s.peers = {{4, unknown}, {5, degraded}, {6, unreachable}};
  s.avoid_list = {{6, SnapshotAvoidRow{"rtt", 1000}}};
  s.freeze_remaining_ms = 42;
  s.runtime_epoch_id = 77;
  return s;
}

TEST(SnapshotRecords, CountsAndFormOfABusySnapshot) {
  const RedoZuSnapshot s = busy_snapshot();
  // Three daemons give five daemon counts: "a" is running and crash looping, "b" stopped and
  // backing off, "c" starting. Restart counts therefore do not add up with lifecycle counts to the
  // number of daemons.
  StatusSummary want;
  want.peers_degraded = 1;
  want.peers_unreachable = 1;
  want.peers_unknown = 1;
  want.daemons_running = 1;
  want.daemons_starting = 1;
  want.daemons_stopped = 1;
  want.daemons_backing_off = 1;
  want.daemons_crash_looping = 1;
  want.replica_chains = 2;
  want.avoid_list_entries = 1;
  want.freeze_remaining_ms = 42;
  // The fixture does not set local maintenance, so this pins the default of a new snapshot as
  // active.
  want.local_maintenance_active = true;
  EXPECT_EQ(StatusSummary::of(s), want);

  auto line = render_result(snapshot_record(s), OutputFormat::Ndjson);
  ASSERT_TRUE(line.ok());
  const std::string& t = *line;
  // Keys in numeric order, the largest as its twenty digits; NaN and
  // infinity as null; capabilities in byte order.
  EXPECT_EQ(t.rfind(R"({"daemons":{"9":{"name":"b","lifecycle":"Stopped","health":{"Degraded":{"reason":"slow"}},)"
                    R"("saturation":0.1,"restart_state":{"BackingOff":{"until_ms":9}},"placement":0,"age_ms":0},)"
                    R"("10":{"name":"a","lifecycle":"Running","health":null,"saturation":null,)"
                    R"("restart_state":{"CrashLooping":{"until_ms":7}},"placement":3,"age_ms":4},)"
                    R"("18446744073709551615":{"name":"c","lifecycle":"Starting","health":"Healthy",)"
                    R"("saturation":0.5,"restart_state":"Idle","placement":0,"age_ms":0}},)"
                    R"("replicas":{"1":{"holders":[2,3],"desired_count":null,"leader":2},)"
                    R"("2":{"holders":[],"desired_count":0,"leader":null}},)"
                    R"("peers":{"4":{"rtt_ms":null,"health":null,"maintenance":null,"cpu_load_1m":null,)"
                    R"("mem_used_bytes":null,"mem_total_bytes":null,"disk_used_bytes":null,"disk_total_bytes":null,)"
                    R"("saturation_trend":null,"capability_set":["B","a","b"],"software_version":null,)"
                    R"("forked_from":null},)",
                    0),
            0u)
      << t;
  EXPECT_NE(t.find(R"("5":{"rtt_ms":null,"health":"Degraded","maintenance":"Recovery",)"), std::string::npos);
  // The closing brace and newline are part of the match, which fixes runtime_epoch_id as the last
  // key and the line as terminated.
  EXPECT_NE(t.find(R"("avoid_list":{"6":{"reason":"rtt","ttl_ms":1000}},"local_maintenance":"Active",)"
                   R"("recently_emitted":[],"recent_failures":[],"freeze_remaining_ms":42,"admin_audit":[],)"
                   R"("log_ring":[],"in_flight_migrations":[],"runtime_epoch_id":77})"
                   "\n"),
            std::string::npos)
      << t;
  // YAML has its own spelling for NaN and infinity, so the values that NDJSON turns into null
  // survive here.
  auto yaml = render_result(snapshot_record(s), OutputFormat::Yaml);
  ASSERT_TRUE(yaml.ok());
  EXPECT_NE(yaml->find("saturation: .nan"), std::string::npos) << *yaml;
  EXPECT_NE(yaml->find("saturation_trend: .inf"), std::string::npos) << *yaml;
  // Variants with fields carry their name as a tag; map keys are integers.
  EXPECT_NE(yaml->find("daemons:\n  9:\n    name: b\n    lifecycle: Stopped\n    health: !Degraded\n"
                       "      reason: slow\n"),
            std::string::npos)
      << *yaml;
  // The leading newline and the spaces are part of the check: they pin the nesting depth, with
  // until_ms one level below the tag.
  EXPECT_NE(yaml->find("\n    restart_state: !BackingOff\n      until_ms: 9\n"), std::string::npos) << *yaml;
  EXPECT_NE(yaml->find("\n  18446744073709551615:\n    name: c\n"), std::string::npos) << *yaml;
  // A variant without fields is a plain word with no tag.
  EXPECT_NE(yaml->find("    restart_state: Idle\n"), std::string::npos) << *yaml;
}

TEST(SnapshotRecords, AuditEntriesAndRingRows) {
  // The quotes in the message must be escaped in the output. The raw string below holds those
  // backslashes literally, as JSON text.
  AdminAuditEntry rejected{3, 1700, AdminEvent{FlushAvoidLists{AvoidFlushGlobal{}}}, {5, 6},
                           AdminOutcome{AdminOutcomeKind::Rejected, "freeze_in_effect", "say \"no\""}, true};
  // The event type DrainNode is written under the name "Drain", and 90 seconds become an object
  // with secs 90 and nanos 0.
  AdminAuditEntry drain{4, 1800, AdminEvent{DrainNode{7, WideDuration::from_secs(90)}}, {}, AdminOutcome::unverified(),
                        false};
  struct Case {
    OutValue record;
    std::string line;
  };
  // A variant with fields becomes an object with its name as the one key, a variant without fields
  // a bare string such as "ThawCluster". The rule holds when nested too: the flush scope is
  // "Global" in one row and {"Local":{"node":2}} in another. Absent optionals stay in the record
  // as null, and empty lists as [].
  const Case cases[] = {
      {admin_audit_entry_record(rejected),
       R"({"seq":3,"committed_at_ms":1700,"event":{"FlushAvoidLists":{"scope":"Global"}},"operator_ids":[5,6],)"
       R"("outcome":{"Rejected":{"kind":"freeze_in_effect","message":"say \"no\""}},"chain_pending":true})"},
      {admin_audit_entry_record(drain),
       R"({"seq":4,"committed_at_ms":1800,"event":{"Drain":{"node":7,"drain_for":{"secs":90,"nanos":0}}},)"
       R"("operator_ids":[],"outcome":"Unverified","chain_pending":false})"},
      {admin_event_record(EnterMaintenance{1, std::nullopt}), R"({"EnterMaintenance":{"node":1,"drain_for":null}})"},
      {admin_event_record(ThawCluster{}), R"("ThawCluster")"},
      {admin_event_record(FlushAvoidLists{AvoidFlushLocal{2}}), R"({"FlushAvoidLists":{"scope":{"Local":{"node":2}}}})"},
      {admin_event_record(ForceRestartDaemon{DaemonRef{8, "ix"}}),
       R"({"ForceRestartDaemon":{"daemon":{"id":8,"name":"ix"}}})"},
      {admin_event_record(DropReplicas{3, {}}), R"({"DropReplicas":{"node":3,"chains":[]}})"},
      {log_ring_entry_record(LogRingEntry{1, 2, LogLevel::Warn, std::nullopt, 9, "m", false}),
       R"({"seq":1,"ts_ms":2,"level":"Warn","daemon_id":null,"node_id":9,"message":"m","chain_pending":false})"},
      {failure_record_record(FailureRecord{5, "executor", "why", 6}),
       R"({"seq":5,"source":"executor","reason":"why","recorded_at_ms":6})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // The rendered event ends in a newline, which the table leaves out and the comparison adds.
    auto line = render_event(c.record, OutputFormat::Ndjson);
    ASSERT_TRUE(line.ok());
    EXPECT_EQ(*line, c.line + "\n");
  }
}

class SnapshotProcess : public test::CommandProcessTest {
 protected:
  // Kept apart from home_, so that an identity file placed here does not show up when a test lists
  // the home directory.
  testing::TempDir dir_;
};

TEST_F(SnapshotProcess, FreshSupervisor) {
  // Zero counts and the null freeze are printed, not dropped, so a reader of the output finds the
  // same keys on an idle supervisor.
  auto status = run({"snapshot", "status", "--local", "--output", "ndjson"});
  ASSERT_EQ(status.exit_code, 0) << status.err;
  EXPECT_EQ(status.out,
            R"({"peers":{"healthy":0,"degraded":0,"unreachable":0,"unknown":0},"daemons":{"running":0,"starting":0,)"
            R"("stopping":0,"stopped":0,"backing_off":0,"crash_looping":0},"replica_chains":0,"avoid_list_entries":0,)"
            R"("recently_emitted_count":0,"recent_failure_count":0,"admin_audit_ring_depth":0,)"
            R"("freeze_remaining_ms":null,"local_maintenance_active":true})"
            "\n");
  // No identity is needed: an ephemeral one with its warning.
  EXPECT_EQ(status.err.rfind(kLocalNotice, 0), 0u) << status.err;
  // The warning is looked for on stderr; the exact match above shows that stdout carries the
  // record and nothing else.
  EXPECT_NE(status.err.find("no operator identity configured; using an ephemeral keypair"), std::string::npos)
      << status.err;

  auto get = run({"snapshot", "get", "--local", "--output", "ndjson"});
  ASSERT_EQ(get.exit_code, 0) << get.err;
  // The prefix stops before the value of runtime_epoch_id, which is left unchecked.
  EXPECT_EQ(get.out.rfind(R"({"daemons":{},"replicas":{},"peers":{},"avoid_list":{},"local_maintenance":"Active",)"
                          R"("recently_emitted":[],"recent_failures":[],"freeze_remaining_ms":null,"admin_audit":[],)"
                          R"("log_ring":[],"in_flight_migrations":[],"runtime_epoch_id":)",
                          0),
            0u)
      << get.out;
  // Neither command may leave anything in the home directory, the ephemeral keypair included.
  EXPECT_TRUE(fs::is_empty(home_.path()));
}

TEST_F(SnapshotProcess, Refusals) {
  // Without --local the command is refused with exit code 2. The message is built with the
  // subcommand name, so each caller must pass its own.
  auto status = run({"snapshot", "status"});
  EXPECT_EQ(status.exit_code, 2);
  EXPECT_EQ(status.err, "zev-edev: " + local_only_refusal("snapshot status").message + "\n");
  // Asking for an inspection does not lift the need for --local.
  auto get = run({"snapshot", "get", "--inspect-target"});
  EXPECT_EQ(get.exit_code, 2);
  EXPECT_EQ(get.err, "zev-edev: " + local_only_refusal("snapshot get").message + "\n");
  // With --local the inspection succeeds and reports the node from --node. Stderr stays empty: the
  // local notice and the keypair warning belong to a real run. The pattern has a space after the
  // colon because this is json, not ndjson.
  auto scope = run({"snapshot", "get", "--inspect-target", "--local", "--node", "4", "--output", "json"});
  EXPECT_EQ(scope.exit_code, 0) << scope.err;
  EXPECT_NE(scope.out.find("\"supervisor_node_id\": 4"), std::string::npos) << scope.out;
  EXPECT_EQ(scope.err, "");
  // --local alone would be accepted, so it is --timeout that brings exit code 2, with nothing on
  // stdout.
  auto timed = run({"snapshot", "get", "--local", "--timeout", "5s"});
  EXPECT_EQ(timed.exit_code, 2);
  EXPECT_EQ(timed.out, "");
}

// Every file under a directory, relative to it, but the node's own state
// directory (the running node keeps writing there).
std::set<std::string> tree_outside_state(const std::string& root) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).string();
    // The slash in the prefix matters: a sibling such as "state2" stays in the set. Directories
    // are listed as well as files, and the sorted set makes two listings comparable whatever order
    // the iterator gives.
    if (rel != "state" && rel.rfind("state/", 0) != 0) out.insert(rel);
  }
  return out;
}

// Beside a running `up` in the same home: the temporary supervisor is the
// command's own (a commit made by one command is not seen by the next, and
// the node is not read), and the commands leave no file behind.
TEST_F(SnapshotProcess, BesideARunningNodeTheSupervisorIsTheCommandsOwn) {
  const std::string identity = dir_ / "op.toml";
  // 62 zeros and "2b" make the 64 digits that a 32-byte seed needs.
  testing::write_text(identity, "seed_hex = \"" + std::string(62, '0') + "2b\"\n");
  // Port 0 lets the system pick a free port, so parallel runs do not collide. The state directory
  // is placed at home_/state because that is the name the listing skips.
  test::ChildProcess up({ZEV_EDEV_BINARY, "up", "--state-dir", home_ / "state", "--bind", "127.0.0.1:0"},
                        env_);
  const std::optional<std::string> ready = up.read_line();
  ASSERT_TRUE(ready.has_value());
  ASSERT_NE(ready->find("\"event\":\"ready\""), std::string::npos) << *ready;
  // Taken after the ready line, so that what the node creates while starting is in both listings
  // and not blamed on the commands.
  const std::set<std::string> before = tree_outside_state(home_.path());

  auto commit = run({"admin", "cordon", "7", "--local", "--identity", identity, "--output", "ndjson"});
  ASSERT_EQ(commit.exit_code, 0) << commit.err;
  EXPECT_EQ(commit.out.rfind(R"({"commit_id":1,)", 0), 0u) << commit.out;
  // The same commit again must get id 1 again; a supervisor that outlived the first command would
  // already hold that commit.
  auto again = run({"admin", "cordon", "7", "--local", "--identity", identity, "--output", "ndjson"});
  EXPECT_EQ(again.out.rfind(R"({"commit_id":1,)", 0), 0u) << again.out;
  auto status = run({"snapshot", "status", "--local", "--output", "ndjson"});
  ASSERT_EQ(status.exit_code, 0) << status.err;
  // Two commits were made just before, yet the audit ring is empty, because this command starts
  // with a supervisor of its own.
  EXPECT_NE(status.out.find(R"("admin_audit_ring_depth":0,)"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find(R"("peers":{"healthy":0,"degraded":0,"unreachable":0,"unknown":0})"), std::string::npos);
  // Compares names, not contents: an entry added or removed outside the state directory fails the
  // test, a rewritten file does not.
  EXPECT_EQ(tree_outside_state(home_.path()), before);
}

}  // namespace
}  // namespace zev
