// `zev-edev aggregator`: its read-back, its printed records, and the command
// as a process, locally and against daemons that answer scripted replies.
#include "cli/commands/aggregator.h"

#include <gtest/gtest.h>

#include <deque>
#include <sstream>

#include "cli/argv_support.h"
#include "cli/command_process.h"
#include "cli/output/printer.h"
#include "core/aggregator/aggregator_client_error.h"
#include "core/aggregator/fold_query.h"
#include "core/aggregator/registry_client.h"
#include "core/aggregator/registry_protocol.h"
#include "core/capabilities/fold_registry.h"
#include "platform/hex.h"
#include "support/build_paths.h"

namespace zev {
namespace aggregator_test {
namespace {

namespace fs = std::filesystem;

// Sixty-four hex digits, so 32 bytes. The daemon and the command under test must be given the same
// value, which is why the flags, the profile and the PSK file below all take it from here.
const std::string kDaemonPsk(64, 'd');

// Each subcommand is parsed in process and its arguments taken out of two nested variants.
// std::get throws when another alternative is held, so it also checks that the words selected the
// right subcommand.
TEST(AggregatorArgs, ReadBackOfEachSubcommand) {
  auto inspect = test::parse_cli_words({"aggregator", "inspect"});
  ASSERT_TRUE(inspect.ok()) << inspect.error();
  const auto& i = std::get<AggregatorInspectArgs>(std::get<AggregatorCommand>(inspect->command));
  EXPECT_FALSE(i.local_scope.local || i.local_scope.inspect_target);
  EXPECT_EQ(i.node, 1u);
  EXPECT_FALSE(i.identity);

  // Target and kind are kept as the text that was typed. They are turned into numbers when the
  // command runs, where a bad value gets its own message and exit code 2.
  auto query = test::parse_cli_words({"aggregator", "query", "0x2A", "--kind", "7"});
  ASSERT_TRUE(query.ok()) << query.error();
  const auto& q = std::get<AggregatorQueryArgs>(std::get<AggregatorCommand>(query->command));
  EXPECT_EQ(q.target, "0x2A");
  EXPECT_EQ(q.kind, "7");
  EXPECT_FALSE(q.fresh);
  EXPECT_FALSE(q.attach.names_target() || q.attach.bind || q.attach.inspect_target);

  // The grammar lets --local, --remote and --node-id stand together; a clash such as --local with
  // --node-id is refused when the command runs. The --node value is 2^64 - 1, the largest a 64-bit
  // node number can hold, while --node-id stays text.
  auto ls = test::parse_cli_words({"aggregator", "ls", "--local", "--remote", "--node-id", "5", "--node",
                                   "18446744073709551615"});
  ASSERT_TRUE(ls.ok()) << ls.error();
  const auto& l = std::get<AggregatorLsArgs>(std::get<AggregatorCommand>(ls->command));
  EXPECT_TRUE(l.local_scope.local && l.remote);
  EXPECT_EQ(l.attach.remote_node_id, "5");
  EXPECT_EQ(l.node, UINT64_MAX);

  // Zero replicas passes the parser and is refused later by the command itself, whereas 256, one
  // more than a byte holds, is refused by the parser in the loop below.
  auto spawn = test::parse_cli_words({"aggregator", "spawn", "--name", "g", "--template", "t", "--replica-count", "0"});
  ASSERT_TRUE(spawn.ok()) << spawn.error();
  EXPECT_EQ(std::get<AggregatorSpawnArgs>(std::get<AggregatorCommand>(spawn->command)).replica_count, 0);
  auto scale = test::parse_cli_words({"aggregator", "scale", "--name", "g", "--template", "t", "--replica-count", "9"});
  ASSERT_TRUE(scale.ok()) << scale.error();
  EXPECT_EQ(std::get<AggregatorScaleArgs>(std::get<AggregatorCommand>(scale->command)).template_name, "t");

  // The parser's refusals come before any read-back.
  for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
           {"aggregator"},
           {"aggregator", "list"},
           {"aggregator", "query", "1"},
           {"aggregator", "spawn", "--name", "g", "--template", "t", "--replica-count", "256"},
           {"aggregator", "scale", "--name", "g", "--replica-count", "1"}}) {
    // The one-word case has no words[1], so the label falls back to "none" instead of reading past
    // the end.
    SCOPED_TRACE(words.size() > 1 ? words[1] : "none");
    EXPECT_FALSE(test::parse_cli_words(words).ok());
  }
}

// Text becomes a 16-bit kind. Surrounding spaces are dropped, either case of the 0x prefix selects
// hex, and a plus sign may follow the prefix, so "0x+ff" gives 255. 65535 is the last value that
// fits: 65536 is refused in both notations, each with its own wording.
TEST(AggregatorArgs, FoldKindsAsTypedAndAsPrinted) {
  struct Case {
    const char* text;
    std::optional<uint16_t> kind;
    std::string refusal;
  };
  const Case cases[] = {
      {"7", 7, ""},
      {" 7 ", 7, ""},
      {"+7", 7, ""},
      {"0x+ff", 255, ""},
      {"0XFFFF", 65535, ""},
      {"0x10000", std::nullopt, "invalid hex: number too large to fit in target type"},
      {"65536", std::nullopt, "invalid integer: number too large to fit in target type"},
      {"", std::nullopt, "invalid integer: cannot parse integer from empty string"},
      {"0x", std::nullopt, "invalid hex: cannot parse integer from empty string"},
      {"-1", std::nullopt, "invalid integer: invalid digit found in string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto k = parse_fold_kind(c.text);
    // This has to stop the test on a mismatch, because the branches below read the value of a
    // result that must be ok, or the error of one that must not be.
    ASSERT_EQ(k.ok(), c.kind.has_value());
    if (c.kind) {
      EXPECT_EQ(*k, *c.kind);
    } else {
      EXPECT_EQ(k.error(), c.refusal);
    }
  }
  // Printing pads to four lower-case hex digits, so 16 becomes 0x0010 however it was typed.
  EXPECT_EQ(fold_kind_text(16), "0x0010");
  EXPECT_EQ(fold_kind_text(65535), "0xffff");
}

// The remote call spends what --timeout leaves, and its timeout is then the
// command's own; without --timeout the client's limit and the call's failure.
TEST(AggregatorCallBudget, FollowsTimeoutAndReportsWhatTheCallAwaited) {
  using std::chrono::seconds;
  // A fixed point in time stands in for the clock, so the budgets are exact: a deadline at 130 s
  // seen at 100 s leaves 30 s, and one at 99 s leaves zero, not a negative duration.
  const Deadline now = Deadline(seconds(100));
  EXPECT_EQ(aggregator_call_budget(std::nullopt, now), kAggregatorCallTimeout);
  EXPECT_EQ(aggregator_call_budget(now + seconds(30), now), seconds(30));
  EXPECT_EQ(aggregator_call_budget(now - seconds(1), now), Duration::zero());

  const std::string waited = "timeout after 29000ms waiting for the reply-channel subscription at the target";
  // Both errors are named locals because the cases below hold references to them; a temporary
  // would be gone before the loop reads it.
  const AggregatorClientError late =
      AggregatorClientError::of_transport(RpcCallError::timeout(29000, kWaitingForSubscription));
  const AggregatorClientError unrouted = AggregatorClientError::of_transport(RpcCallError::no_route(5, "gone"));
  struct Case {
    const char* name;
    const AggregatorClientError& error;
    std::optional<Deadline> deadline;
    CliError expected;
  };
  // Two things decide the result: whether the failure is a timeout and whether a deadline was
  // given. Only both together give exit code 7 and the --timeout wording. A timeout without a
  // deadline, or a missing route with one, is an ordinary call failure with code 3.
  const Case cases[] = {
      {"timeout under --timeout", late, now,
       cli_error(std::string(kTimeoutExceeded) + "; it was waiting for aggregator.registry list: " + waited, 7)},
      {"timeout of the default limit", late, std::nullopt,
       cli_error("aggregator.registry list failed: transport: " + waited, 3)},
      {"other failure under --timeout", unrouted, now,
       cli_error("aggregator.registry list failed: transport: no route to target 0x5: gone", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(aggregator_call_failure("aggregator.registry list", c.error, c.deadline), c.expected);
  }
}

// Records are built by hand and rendered without a process, so that the exact text of a format is
// compared, including key order and the final newline.
TEST(AggregatorRecords, PrintedFormsInEachFormat) {
  // The subnet prints one number per leading byte and drops the trailing zero bytes: 0x0A010000 is
  // 10, 1, 0, 0 and prints as "10.1". The group below leaves its subnet at the default, which
  // prints as "global".
  SummaryAnnouncement s{SubnetId{0x0A010000}, 16, 4, {{"up", 3}}};
  const auto compact = render_result(summary_row_record(s), OutputFormat::Ndjson);
  ASSERT_TRUE(compact.ok());
  EXPECT_EQ(*compact, R"({"fold_kind":"0x0010","source_subnet":"10.1","buckets":[["up",3]],"generation":4})"
                      "\n");
  RegistryGroupSummary g;
  g.name = "g";
  // Eight bytes print as sixteen hex digits; the small values show that each byte keeps its
  // leading zero.
  g.group_seed_fingerprint.bytes = {0, 1, 2, 3, 4, 5, 6, 0xab};
  const auto view = render_result(group_view_record(g), OutputFormat::Ndjson);
  ASSERT_TRUE(view.ok());
  EXPECT_EQ(*view,
            R"({"name":"g","group_seed_fingerprint":"00010203040506ab","source_subnet":"global","fold_kinds":[],)"
            R"("replica_count":0,"replicas":[]})"
            "\n");
  // An absent optional is printed as null and its key stays in place, so a reader finds the same
  // keys whatever the replica's state.
  const auto replica = render_result(replica_record(RegistryReplicaSummary{1, true, std::nullopt, std::nullopt}),
                                     OutputFormat::Yaml);
  ASSERT_TRUE(replica.ok());
  EXPECT_EQ(*replica, "generation: 1\nhealthy: true\ndiagnostic: null\nplacement_node_id: null\n");
}

// A daemon process: a node serving fixed replies for the two services.
struct Daemon {
  // The process is held by unique_ptr, so a Daemon can be moved but not copied, and daemon() below
  // moves it into the fixture.
  std::unique_ptr<test::ChildProcess> child;
  std::string id, addr, key;
};

class AggregatorProcess : public test::CommandProcessTest {
 protected:
  // A deque, because push_back leaves references to its existing elements valid. A test may start
  // a second daemon while still holding the Daemon& of the first, which a growing vector could
  // invalidate.
  std::deque<Daemon> daemons_;

  // Starts a provider with one fixed reply for each service and returns it once it has announced
  // itself. The replies go on the command line as hex. The default query reply serves tests that
  // call only the registry.
  Daemon& daemon(const Bytes& registry_reply, const Bytes& query_reply = Bytes{0, 0, 0}) {
    Daemon d;
    d.child = std::make_unique<test::ChildProcess>(std::vector<std::string>{
        ZEV_TOOL_PROVIDER, "--psk", kDaemonPsk, "--no-metadata", "--reply", kAggregatorRegistryService,
        hex_encode(registry_reply), "--reply", kFoldQueryService, hex_encode(query_reply)});
    // The ready line carries the id, address and public key the command needs to reach the daemon,
    // so it is read before anything is run. It also has to be taken off the output first, or
    // request_seen() would return it as the first request.
    auto line = d.child->read_line();
    EXPECT_TRUE(line && line->starts_with("ready ")) << line.value_or("(no output)");
    std::istringstream words(line.value_or(""));
    std::string ready;
    words >> ready >> d.id >> d.addr >> d.key;
    daemons_.push_back(std::move(d));
    return daemons_.back();
  }
  // The complete explicit target: address, public key, node id and PSK. With one of them missing,
  // the remote forms are refused before a connection is tried.
  static std::vector<std::string> target(const Daemon& d) {
    return {"--node-addr", d.addr, "--node-pubkey", d.key, "--node-id", d.id, "--psk-hex", kDaemonPsk};
  }
  // Runs the command with the daemon's target flags appended after its own arguments; args is
  // taken by value so that the caller's list is untouched.
  test::ProcessResult against(std::vector<std::string> args, const Daemon& d) {
    for (const std::string& a : target(d)) args.push_back(a);
    return run(args);
  }
  // The request line the daemon printed for the last call it answered.
  static std::string request_seen(Daemon& d) { return d.child->read_line().value_or("(none)"); }
};

// Returns the last stderr line that starts with the program's prefix, or an empty string if there
// is none. Notices printed earlier, and lines without the prefix, therefore do not disturb the
// comparison with the final error.
std::string last_line(const std::string& text) {
  std::istringstream in(text);
  std::string line, last;
  while (std::getline(in, line)) {
    if (line.starts_with("zev-edev: ")) last = line;
  }
  return last;
}

// No daemon is started here, so each refusal has to come from the arguments alone. All of them
// exit with 2 and leave stdout empty.
TEST_F(AggregatorProcess, RefusalsBeforeAnyDaemonIsReached) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string message;
  };
  const std::string local_only =
      "cannot read a running deployment or administer it. Pass --local only for development use. Starts a "
      "temporary supervisor for this command; does not inspect a running node. Remote Vesk administration is not "
      "implemented; remote aggregator RPC is a separate, explicitly targeted operation.";
  // Some rows also fix the order of the checks. A bad kind or target number is reported although
  // no remote target is given either, and a replica count of 0 is reported although --node-id 5
  // alone is an incomplete target. Only a query with good numbers gets as far as the missing
  // target message.
  const Case cases[] = {
      {{"aggregator", "inspect"}, 2, "zev-edev: `aggregator inspect` " + local_only},
      {{"aggregator", "ls"}, 2, "zev-edev: `aggregator ls` " + local_only},
      {{"aggregator", "ls", "--remote"}, 2, "zev-edev: --remote requires a complete target from flags or profile"},
      {{"aggregator", "ls", "--local", "--node-id", "5"}, 2,
       "zev-edev: --local conflicts with explicit remote target flags"},
      {{"aggregator", "query", "1", "--kind", "0x10000"}, 2,
       "zev-edev: kind `0x10000`: invalid hex: number too large to fit in target type"},
      {{"aggregator", "query", "nine", "--kind", "1"}, 2,
       "zev-edev: target `nine`: invalid integer: invalid digit found in string"},
      {{"aggregator", "query", "9", "--kind", "1"}, 2,
       "zev-edev: zev-edev aggregator query needs a remote daemon target: pass --node-addr <IP:PORT> "
       "--node-pubkey <HEX> --node-id <N> --psk-from file:<PATH> (each can be defaulted in the profile as `node_addr` / "
       "`node_pubkey` / `node_id` / `psk_hex`)."},
      {{"aggregator", "spawn", "--name", "g", "--template", "t", "--replica-count", "0", "--node-id", "5"}, 2,
       "zev-edev: replica_count must be > 0"},
      {{"aggregator", "scale", "--name", "  ", "--template", "t", "--replica-count", "1"}, 2,
       "zev-edev: --name must not be empty"},
      {{"aggregator", "spawn", "--name", "g", "--template", "\t", "--replica-count", "1"}, 2,
       "zev-edev: --template must not be empty"},
      {{"--timeout", "5s", "aggregator", "inspect", "--local"}, 2, ""},
      {{"--timeout", "5s", "aggregator", "ls", "--local"}, 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    auto r = run(c.args);
    EXPECT_EQ(r.exit_code, c.code) << r.err;
    EXPECT_EQ(r.out, "");
    // An empty message marks the two --timeout rows with --local; for them a phrase is searched
    // for in the whole of stderr instead of comparing the last prefixed line.
    if (!c.message.empty()) {
      EXPECT_EQ(last_line(r.err), c.message);
    } else {
      EXPECT_NE(r.err.find("--timeout is not supported for this command/mode"), std::string::npos) << r.err;
    }
  }
}

TEST_F(AggregatorProcess, LocalModesReportNothingInstalled) {
  auto inspect = run_json({"aggregator", "inspect", "--local"});
  // Key order is read from the raw output, because nlohmann::json sorts object keys when it parses
  // and would hide a changed order.
  EXPECT_EQ(test::printed_keys(last_out_),
            (std::vector<std::string>{"aggregator_installed", "source_subnet", "fold_kinds", "summary_interval_secs",
                                      "generation", "summary_count", "summaries"}));
  EXPECT_EQ(inspect["aggregator_installed"], false);
  EXPECT_TRUE(inspect["source_subnet"].is_null());
  // Checked as text as well: once parsed, 0 and 0.0 compare equal, and the interval must be
  // printed as a fraction.
  EXPECT_NE(last_out_.find("\"summary_interval_secs\": 0.0"), std::string::npos) << last_out_;

  // The compact form is compared whole on stdout, while the notice about the temporary supervisor
  // goes to stderr, so piped output stays pure JSON.
  auto ls = run({"aggregator", "ls", "--local", "--output", "ndjson"});
  ASSERT_EQ(ls.exit_code, 0) << ls.err;
  EXPECT_EQ(ls.out, "{\"registry_installed\":false,\"group_count\":0,\"groups\":[]}\n");
  EXPECT_NE(ls.err.find("zev-edev: --local: Starts a temporary supervisor"), std::string::npos);

  auto scope = run_json({"aggregator", "inspect", "--local", "--inspect-target"});
  EXPECT_EQ(scope["supervisor_node_id"], 1);
}

// One daemon answers both services, and the test walks through list, query, a target from the
// profile, target inspection and --timeout. Each call that reaches the daemon is followed by one
// request_seen(), which keeps the printed request lines in step with the calls.
TEST_F(AggregatorProcess, RemoteFormsAgainstADaemon) {
  RegistryGroupSummary g;
  g.name = "edge";
  g.group_seed_fingerprint = SeedFingerprint::of(ByteArray<32>{});
  g.source_subnet = SubnetId{0x0A000000};
  g.fold_kinds = {1, 0xff};
  // One healthy replica placed on node 12 and one unhealthy with a diagnostic and no placement.
  // The listing must derive healthy_count 1 and replica_count 2 from them.
  g.replicas = {RegistryReplicaSummary{3, true, std::nullopt, 12}, RegistryReplicaSummary{0, false, "behind", {}}};
  SummaryAnnouncement s{SubnetId{0x0A000000}, 7, 2, {{"up", 5}}};
  Daemon& d = daemon(compact_encode(RegistryResponse{RegistryResponse::Groups{{g}}}),
                     compact_encode(FoldQueryResponse{FoldQueryResponse::Summaries{7, {s}}}));

  auto listed = against({"aggregator", "ls", "--output", "json"}, d);
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  // The list request has no arguments, so its body is the single byte 00.
  EXPECT_EQ(request_seen(d), "request aggregator.registry 00");
  // The remote listing names the node that answered in target_node_id, where the local listing has
  // registry_installed instead.
  EXPECT_EQ(test::printed_keys(listed.out), (std::vector<std::string>{"target_node_id", "group_count", "groups"}));
  auto report = nlohmann::json::parse(listed.out);
  EXPECT_EQ(report["target_node_id"], std::stoull(d.id));
  EXPECT_EQ(report["groups"][0]["group_seed_fingerprint"], g.group_seed_fingerprint.to_string());
  EXPECT_EQ(report["groups"][0]["fold_kinds"], nlohmann::json({"0x0001", "0x00ff"}));
  EXPECT_EQ(report["groups"][0]["healthy_count"], 1);
  EXPECT_EQ(report["groups"][0]["replica_count"], 2);
  EXPECT_EQ(report["groups"][0]["replicas"][1]["diagnostic"], "behind");
  EXPECT_TRUE(report["groups"][0]["replicas"][1]["placement_node_id"].is_null());

  auto queried = against({"aggregator", "query", d.id, "--kind", " 7 ", "--fresh", "--output", "ndjson"}, d);
  ASSERT_EQ(queried.exit_code, 0) << queried.err;
  // The body is the kind followed by the fresh flag: " 7 " is trimmed to 07, and --fresh gives 01.
  EXPECT_EQ(request_seen(d), "request fold.query 0701");
  EXPECT_EQ(queried.out, "{\"target_node_id\":" + d.id +
                             ",\"fold_kind\":\"0x0007\",\"fresh\":true,\"summary_count\":1,\"summaries\":[{\"fold_"
                             "kind\":\"0x0007\",\"source_subnet\":\"10\",\"buckets\":[[\"up\",5]],\"generation\":2}]}\n");

  // A complete target in the profile selects the remote listing.
  const std::string config = home_ / "config.toml";
  // The same four target values as the flags, under the default profile. The file holds the PSK,
  // so it is written with mode 0600.
  testing::write_text(config, "[default]\nnode_addr = \"" + d.addr + "\"\nnode_pubkey = \"" + d.key +
                                  "\"\nnode_id = \"" + d.id + "\"\npsk_hex = \"" + kDaemonPsk + "\"\n",
                      0600);
  auto from_profile = run({"--config", config, "aggregator", "ls", "--output", "json"});
  ASSERT_EQ(from_profile.exit_code, 0) << from_profile.err;
  EXPECT_EQ(nlohmann::json::parse(from_profile.out)["group_count"], 1);
  EXPECT_EQ(request_seen(d), "request aggregator.registry 00");

  // Inspection builds no node: the daemon sees no request.
  auto inspected = run_json({"--config", config, "aggregator", "ls", "--remote", "--inspect-target"});
  // The profile supplies the target, but the remote mode itself was chosen by --remote, and the
  // provenance records that as "flag".
  EXPECT_EQ(inspected["mode"], "remote");
  EXPECT_EQ(inspected["provenance"]["mode"], "flag");
  // Had this spawn been sent, its request line, which begins with 01, would be waiting when
  // request_seen() is called again at the end of the test.
  auto spawn_inspected = run_json(
      {"--config", config, "aggregator", "spawn", "--name", "g", "--template", "t", "--replica-count", "1",
       "--inspect-target"});
  EXPECT_EQ(spawn_inspected["mode"], "remote");
  // Target values from the profile give way to --local with a notice, unlike target flags typed
  // beside --local, which are refused as a conflict.
  auto local_ignores = run({"--config", config, "aggregator", "ls", "--local", "--output", "json"});
  ASSERT_EQ(local_ignores.exit_code, 0) << local_ignores.err;
  EXPECT_NE(local_ignores.err.find("zev-edev: --local explicitly ignores profile remote target defaults"),
            std::string::npos);

  // --timeout bounds the remote forms.
  auto bounded = against({"--timeout", "30s", "aggregator", "ls", "--output", "json"}, d);
  EXPECT_EQ(bounded.exit_code, 0) << bounded.err;
  EXPECT_EQ(request_seen(d), "request aggregator.registry 00");
}

// The replies are chosen per service and not per request, so a daemon can give a well-formed
// answer of the wrong sort. That is reported as a codec failure and an error reply as a server
// failure; both exit with 3.
TEST_F(AggregatorProcess, UnexpectedAndRefusingRepliesFailWithCode3) {
  Daemon& lister = daemon(compact_encode(RegistryResponse{RegistryResponse::Groups{{}}}));
  auto spawned = against({"aggregator", "spawn", "--name", "n", "--template", "t", "--replica-count", "2"}, lister);
  EXPECT_EQ(spawned.exit_code, 3) << spawned.err;
  EXPECT_EQ(last_line(spawned.err),
            "zev-edev: aggregator.registry spawn failed: codec: unexpected response for Spawn: Groups([])");
  // The body is 01 for spawn, then the template, the name and the count: 01 74 is the one-byte
  // string "t", 01 6e is "n", and 02 is the replica count.
  EXPECT_EQ(request_seen(lister), "request aggregator.registry 010174016e02");
  EXPECT_EQ(spawned.out, "");

  Daemon& refuser = daemon(compact_encode(
      RegistryResponse{AggregatorRegistryError{AggregatorRegistryError::Kind::UnknownTemplate, "t"}}),
      compact_encode(FoldQueryResponse{FoldQueryError{FoldQueryError::Kind::UnknownKind, 7, ""}}));
  auto scaled = against({"aggregator", "scale", "--name", "n", "--template", "t", "--replica-count", "2"}, refuser);
  EXPECT_EQ(scaled.exit_code, 3);
  EXPECT_EQ(last_line(scaled.err), "zev-edev: aggregator.registry scale failed: server: UnknownTemplate(\"t\")");
  // Scale starts with 03 and puts the name before the template, the reverse of spawn. Both strings
  // have length one, so an exchange of the two would show only in these bytes.
  EXPECT_EQ(request_seen(refuser), "request aggregator.registry 03016e017402");
  auto queried = against({"aggregator", "query", refuser.id, "--kind", "7"}, refuser);
  EXPECT_EQ(queried.exit_code, 3);
  // Without --fresh the failed call is labelled "latest". The error prints the kind alone and not
  // its empty detail text.
  EXPECT_EQ(last_line(queried.err), "zev-edev: fold.query (latest) failed: server: UnknownKind { kind: 7 }");
  // The listing gets the same scripted registry error as the scale before it, which shows that a
  // refusal is reported for list too, whatever error it carries.
  auto listed = against({"aggregator", "ls"}, refuser);
  EXPECT_EQ(listed.exit_code, 3);
  EXPECT_EQ(last_line(listed.err), "zev-edev: aggregator.registry list failed: server: UnknownTemplate(\"t\")");
}

// A running node answers the remote forms itself: it hosts no groups and
// refuses to spawn or scale.
TEST_F(AggregatorProcess, RemoteFormsAgainstARunningNode) {
  // The file holds the 64 hex characters themselves, not the 32 bytes they stand for; the cast
  // only views those characters as bytes.
  const std::string psk =
      write_owner_only("node.psk", ByteSpan(reinterpret_cast<const uint8_t*>(kDaemonPsk.data()), kDaemonPsk.size()));
  std::unique_ptr<test::ChildProcess> up;
  const nlohmann::json ready =
      start_up(up, {"--state-dir", home_ / "state", "--psk-from", "file:" + psk});
  ASSERT_EQ(ready["event"], "ready") << ready.dump();
  // The target flags come from the node's own ready record. They are collected once and appended
  // to each call by against_up below.
  const std::vector<std::string> target = {"--node-addr", ready["bind"],     "--node-pubkey", ready["public_key"],
                                           "--node-id",   ready["node_id"], "--psk-hex",     kDaemonPsk};
  auto against_up = [&](std::vector<std::string> args) {
    args.insert(args.end(), target.begin(), target.end());
    return run(args);
  };
  auto listed = against_up({"aggregator", "ls", "--output", "json"});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  auto report = nlohmann::json::parse(listed.out);
  // The ready record gives the node id in hex, so it is read in base 16 here, while the scripted
  // daemon's id above is read as decimal. The report prints a number in both cases.
  EXPECT_EQ(report["target_node_id"], std::stoull(ready["node_id"].get<std::string>(), nullptr, 16));
  EXPECT_EQ(report["group_count"], 0);
  // The node is reached and answers, so this is a server refusal with code 3 and not a transport
  // failure. Scaling below gets its own refusal text.
  auto spawned = against_up({"aggregator", "spawn", "--name", "n", "--template", "t", "--replica-count", "2"});
  EXPECT_EQ(spawned.exit_code, 3);
  EXPECT_EQ(last_line(spawned.err), "zev-edev: aggregator.registry spawn failed: server: SpawnNotSupported");
  auto scaled = against_up({"aggregator", "scale", "--name", "n", "--template", "t", "--replica-count", "2"});
  EXPECT_EQ(scaled.exit_code, 3);
  EXPECT_EQ(last_line(scaled.err), "zev-edev: aggregator.registry scale failed: server: ScaleNotSupported");
  stop(up);
}

}  // namespace
}  // namespace aggregator_test
}  // namespace zev
