/*
 * Tests the `gateway` commands at three levels. Word lists are first parsed into a GatewayCommand.
 * The functions behind the commands are then called in-process, against a real mesh node whose
 * SubnetGateway the test installs itself. Last, the whole program is run and its exit code, stdout
 * and stderr are compared. Expected texts are shared between the in-process and the process tests,
 * so both must give the same bytes.
 */
#include "cli/commands/gateway.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/argv_support.h"
#include "cli/cli_args.h"
#include "cli/cli_context.h"
#include "cli/command_process.h"
#include "cli/local_gate.h"
#include "cli/output/printer.h"
#include "cli/process_support.h"
#include "core/subnet/subnet_gateway.h"
#include "core/subnet/subnet_state.h"
#include "core/zori/node.h"
#include "support/handshake_keys.h"
#include "tests/support/runtime_support.h"
#include "tests/support/temp_dir.h"

// GCC 12 pairs asio's coroutine-frame operator new and delete wrongly after
// inlining and warns about a mismatch that does not exist.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zev {
namespace gateway_test {
namespace {

// Compared in full, both with the message check_gateway_export returns and with the program's
// stderr, so a change of one character in the refusal fails both tests.
constexpr const char* kExportRefusal =
    "zev-edev gateway export is read-validation-only today: arguments parse but the substrate mutate path requires "
    "a write-capable mesh handle that the CLI's read-only VeskClient doesn't own. Set the export rule via the "
    "operator daemon's config or the substrate's `SubnetGateway::export_channel` API directly until the "
    "write-attach surface lands.";

// The indented form of a record with no gateway: `local_subnet` is null rather than an empty
// string, the list is empty and the counters are 0. The default and `text` outputs must match it,
// including the final newline.
constexpr const char* kNotInstalledJson =
    "{\n  \"gateway_installed\": false,\n  \"local_subnet\": null,\n  \"forwarded\": 0,\n  \"dropped\": 0,\n"
    "  \"peer_subnet_count\": 0,\n  \"peer_subnets\": [],\n  \"export_rules\": 0\n}\n";

// Records a failure and returns a default GatewayCommand when the words don't parse, so the
// calling loop goes on to its next case. If the words parse to another command, std::get throws.
GatewayCommand read_back(const std::vector<std::string>& words) {
  auto cli = test::parse_cli_words(words);
  EXPECT_TRUE(cli.ok()) << (cli.ok() ? "" : cli.error());
  if (!cli.ok()) return GatewayCommand{};
  return std::get<GatewayCommand>(cli->command);
}

// Accepted lines are compared as whole commands, so an option that was not given must leave its
// field at the default. Refused lines are checked only for their exit status prefix.
TEST(GatewayTree, ReadBackAndRefusals) {
  StatsArgs stats;
  ExportsArgs exports;
  // Both scope flags may be given together and in either order: the command line below puts
  // `--inspect-target` first.
  exports.local_scope.local = true;
  exports.local_scope.inspect_target = true;
  exports.identity = "op.toml";
  exports.node = 0;
  ExportArgs rule;
  rule.channel = "c1";
  rule.targets = {"3.7.2", "global"};
  ExportArgs hash_literal;
  hash_literal.channel = "0x12";
  hash_literal.targets = {"global"};
  // 18446744073709551615, the largest value 64 bits can hold. One more is in the refused list
  // below.
  hash_literal.node = UINT64_MAX;
  const struct {
    std::vector<std::string> words;
    GatewayCommand parsed;
  } cases[] = {
      {{"gateway", "stats"}, stats},
      {{"gateway", "exports", "--inspect-target", "--local", "--identity", "op.toml", "--node", "0"}, exports},
      {{"gateway", "export", "c1", "3.7.2", "global"}, rule},
      {{"gateway", "export", "--identity", "op.toml", "c1", "3.7.2", "global"},
       [&] {
         // Only the identity differs from `rule`, which shows that an option placed before the
         // channel doesn't shift the channel or the targets.
         ExportArgs a = rule;
         a.identity = "op.toml";
         return a;
       }()},
      // The channel rules are the body's, not the parser's.
      {{"gateway", "export", "--node", "18446744073709551615", "0x12", "global"}, hash_literal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words.back());
    EXPECT_EQ(read_back(c.words), c.parsed);
  }

  // Covers a missing subcommand, channel or target, and scope flags that `export` doesn't take.
  // Node ids in hex, past 64 bits or negative are refused, as are a repeated flag, an identity
  // with no value or an empty one, a stray word, and `stat` as a shortened `stats`.
  const std::vector<std::vector<std::string>> refused = {
      {"gateway"},
      {"gateway", "export", "c1"},
      {"gateway", "export"},
      {"gateway", "export", "--local", "c1", "global"},
      {"gateway", "export", "--inspect-target", "c1", "global"},
      {"gateway", "stats", "--node", "0x10"},
      {"gateway", "stats", "--node", "18446744073709551616"},
      {"gateway", "stats", "--node", "-1"},
      {"gateway", "stats", "--local", "--local"},
      {"gateway", "exports", "--identity"},
      {"gateway", "exports", "--identity", ""},
      {"gateway", "stats", "c1"},
      {"gateway", "stat"},
  };
  for (const auto& words : refused) {
    SCOPED_TRACE(words.back());
    auto cli = test::parse_cli_words(words);
    // Stops here if the line parsed, since error() is only meaningful on a failed result.
    ASSERT_FALSE(cli.ok());
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(cli.error().rfind("exit 2: ", 0), 0u) << cli.error();
  }
}

// There is no successful outcome: even valid input ends in kExportRefusal. The channel is checked
// first, then the targets in order, and the first problem found decides the message. A different
// message therefore shows how far the checks got.
TEST(GatewayExport, ChecksTheChannelThenEachTargetAndAlwaysRefuses) {
  const std::string bad_hash =
      "channel `0x12`: a hash literal must be EXACTLY lowercase `0x` followed by 16 lowercase hex digits, as "
      "`zev-edev gateway exports` renders it. Short, long, or uppercase forms are refused rather than widened or "
      "reinterpreted (a short value is indistinguishable from the collidable 16-bit wire hint). Prefer the channel "
      "name: the canonical hash derives from it directly.";
  // The second row fixes what is accepted: a hash with all 16 digits, `global` in any case or with
  // spaces around it, a single level, and zeros ahead of a later level. A level must fit in 8
  // bits, so 300 is refused. A lone space counts as empty, yet the message still quotes the space
  // as typed.
  const struct {
    std::string channel;
    std::vector<std::string> targets;
    std::string message;
  } cases[] = {
      {"news", {"3.7.2"}, kExportRefusal},
      {"0x00000000000000ab", {"GLOBAL", " global ", "3", "0.0.0.1"}, kExportRefusal},
      // A bad channel comes before any target.
      {"0x12", {"1.2.3.4.5"}, bad_hash},
      {"news", {"1.2.3.4.5"}, "subnet `1.2.3.4.5`: SubnetId supports at most 4 levels, got 5"},
      {"news", {"x"}, "subnet `x`: SubnetId could not parse `x`: level `x` not a u8: invalid digit found in string"},
      {"news",
       {"3.300"},
       "subnet `3.300`: SubnetId could not parse `3.300`: level `300` not a u8: number too large to fit in target "
       "type"},
      {"news",
       {"3..7"},
       "subnet `3..7`: SubnetId could not parse `3..7`: level `` not a u8: cannot parse integer from empty string"},
      {"news",
       {"3.7."},
       "subnet `3.7.`: SubnetId could not parse `3.7.`: level `` not a u8: cannot parse integer from empty string"},
      {"news", {" "}, "subnet ` `: SubnetId could not parse ` `: empty"},
      // Only the first bad target is named.
      {"news", {"global", "x", "1.2.3.4.5"},
       "subnet `x`: SubnetId could not parse `x`: level `x` not a u8: invalid digit found in string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.channel + " " + c.targets.front());
    ExportArgs a;
    a.channel = c.channel;
    a.targets = c.targets;
    const CliError e = check_gateway_export(a);
    // Bad input and the standing refusal share the usage exit code, so only the message tells them
    // apart.
    EXPECT_EQ(e.code, kExitUsage);
    EXPECT_EQ(e.message, c.message);
  }
}

// A handle that carries a node: the command line's own context, given a
// mesh node the way a hosting supervisor would have one.
class GatewayOverANode : public ::testing::Test {
 protected:
  // Declared before context_ so that it is destroyed after it: members go in reverse order, and
  // the context needs the runtime for its release.
  std::unique_ptr<Runtime> rt_ = testing::make_runtime(2);
  std::optional<CliContext> context_;

  // Builds a context that has no mesh node yet. There are two results to check, the outer one from
  // block_on and the inner one from the build itself. A failed assertion here skips the test body
  // but still runs TearDown.
  void SetUp() override {
    Profile profile;
    profile.endpoint = "in-process";
    auto built = rt_->block_on([&]() { return CliContext::build(profile, std::nullopt, 1, false); });
    ASSERT_TRUE(built.ok() && built->ok());
    context_.emplace(std::move(*built).value());
  }
  // The context is released on the runtime before it is destroyed. The check covers a SetUp that
  // failed before filling context_.
  void TearDown() override {
    if (context_) (void)rt_->block_on([&]() { return context_->release(); });
    context_.reset();
  }
  // Call this before subnet(), and only in tests that want a node. Port 0 on loopback lets the
  // system choose a free port, so tests running side by side don't collide. The key outlives the
  // coroutine because block_on waits for it to finish.
  void attach_node() {
    const SecretBytes<32> psk = testing::secret_of(0x44);
    auto built = rt_->block_on([&]() -> asio::awaitable<Result<Zori, SdkError>> {
      Result<Zori, SdkError> z = co_await Zori::build(Zori::builder("127.0.0.1:0", psk).value());
      co_return z;
    });
    ASSERT_TRUE(built.ok() && built->ok());
    context_->zori.emplace(std::move(*built).value());
  }
  // Needs attach_node() to have succeeded, because it goes through context_->zori without a check.
  SubnetNodeState& subnet() { return *context_->zori->node()->subnet_state(); }
};

// The two missing pieces are tried in turn, first no node and then a node without a gateway. Both
// give a null pointer, which the stats and rows functions accept: they return default stats and no
// rows instead of failing.
TEST_F(GatewayOverANode, WithoutANodeOrAGatewayNothingIsInstalled) {
  EXPECT_EQ(context_gateway(*context_), nullptr);
  attach_node();
  EXPECT_EQ(context_gateway(*context_), nullptr);
  EXPECT_EQ(gateway_stats(nullptr), GatewayStats{});
  EXPECT_TRUE(gateway_export_rows(nullptr).empty());
  EXPECT_EQ(render_result(gateway_stats_record(gateway_stats(nullptr)), OutputFormat::Table).value(),
            kNotInstalledJson);
  // With no format chosen, an empty list still prints as a JSON array and a newline, not as
  // nothing.
  EXPECT_EQ(render_result(gateway_export_rows_record({}), std::nullopt).value(), "[]\n");
}

TEST_F(GatewayOverANode, ReadsTheInstalledGateway) {
  attach_node();
  // An id packs one level per byte, highest byte first, and trailing zero bytes are not shown:
  // 0x03070200 reads as 3.7.2, 0x03080000 as 3.8 and 0x03070209 as 3.7.2.9. An id of 0 is
  // `global`.
  auto gateway = std::make_shared<SubnetGateway>(
      SubnetId{0x03070200}, std::vector<SubnetId>{SubnetId{0x03080000}, SubnetId{0}, SubnetId{0x03070209}});
  // Added in descending hash order; a small hash keeps its 16 digits.
  gateway->export_channel(ChannelHash{0xfedcba9876543210}, {SubnetId{0}});
  gateway->export_channel(ChannelHash{0x1f}, {SubnetId{0x03070000}, SubnetId{0x04000000}});
  // A rule with no targets is still a rule: it counts in `export_rules` and gets a row with a
  // target count of 0.
  gateway->export_channel(ChannelHash{0x0123456789abcdef}, {});
  // The counters are set by hand, so the expected 5 and 2 don't depend on any traffic.
  gateway->forwarded.store(5);
  gateway->dropped.store(2);
  subnet().install_gateway(gateway);
  ASSERT_EQ(context_gateway(*context_), gateway);

  const GatewayStats stats = gateway_stats(context_gateway(*context_).get());
  GatewayStats expected;
  expected.gateway_installed = true;
  expected.local_subnet = "3.7.2";
  expected.forwarded = 5;
  expected.dropped = 2;
  expected.peer_subnet_count = 3;
  // Peers stay in the order given to the constructor, unlike the export rows below, which come out
  // sorted by hash.
  expected.peer_subnets = {"3.8", "global", "3.7.2.9"};
  expected.export_rules = 3;
  EXPECT_EQ(stats, expected);

  const std::vector<GatewayExportRow> rows = gateway_export_rows(gateway.get());
  const std::vector<GatewayExportRow> expected_rows = {
      {"0x000000000000001f", 2, {"3.7", "4"}},
      {"0x0123456789abcdef", 0, {}},
      {"0xfedcba9876543210", 1, {"global"}},
  };
  EXPECT_EQ(rows, expected_rows);

  // A global gateway; a rule given again replaces the old one.
  auto global = std::make_shared<SubnetGateway>(SubnetId{0});
  global->export_channel(ChannelHash{7}, {SubnetId{0x01000000}});
  // Both calls use hash 7, so one row remains, with target 2 and not 1.
  global->export_channel(ChannelHash{7}, {SubnetId{0x02000000}});
  subnet().install_gateway(global);
  EXPECT_EQ(gateway_stats(context_gateway(*context_).get()).local_subnet, "global");
  EXPECT_EQ(gateway_export_rows(global.get()),
            (std::vector<GatewayExportRow>{{"0x0000000000000007", 1, {"2"}}}));
  // Installing null takes the gateway away again, and lookups go back to returning null.
  subnet().install_gateway(nullptr);
  EXPECT_EQ(context_gateway(*context_), nullptr);

  // The records in every format: keys in order (jq), YAML a reader takes,
  // ndjson one line.
  const OutValue record = gateway_stats_record(stats);
  const std::string json = render_result(record, OutputFormat::Json).value();
  // The key order check is left out where jq is not installed. The command exits with 0 only if
  // the shell finds it.
  if (::system("command -v jq >/dev/null 2>&1") == 0) {
    // `keys_unsorted` keeps the order of the document, while plain `keys` would sort the names and
    // hide a change of order.
    auto keys = test::run_process({"jq", "-c", "keys_unsorted"}, json);
    EXPECT_EQ(keys.out,
              "[\"gateway_installed\",\"local_subnet\",\"forwarded\",\"dropped\",\"peer_subnet_count\","
              "\"peer_subnets\",\"export_rules\"]\n");
    auto row_keys = test::run_process(
        {"jq", "-c", "map(keys_unsorted)"},
        render_result(gateway_export_rows_record(rows), OutputFormat::Json).value());
    EXPECT_EQ(row_keys.out, std::string("[") + "[\"channel_hash\",\"target_count\",\"targets\"]," +
                                "[\"channel_hash\",\"target_count\",\"targets\"]," +
                                "[\"channel_hash\",\"target_count\",\"targets\"]]\n");
  }
  // The list is one record, so ndjson prints the whole array on one line rather than a line for
  // each row.
  const std::string ndjson = render_result(gateway_export_rows_record(rows), OutputFormat::Ndjson).value();
  EXPECT_EQ(ndjson,
            "[{\"channel_hash\":\"0x000000000000001f\",\"target_count\":2,\"targets\":[\"3.7\",\"4\"]},"
            "{\"channel_hash\":\"0x0123456789abcdef\",\"target_count\":0,\"targets\":[]},"
            "{\"channel_hash\":\"0xfedcba9876543210\",\"target_count\":1,\"targets\":[\"global\"]}]\n");
  EXPECT_EQ(render_result(record, OutputFormat::Ndjson).value(),
            "{\"gateway_installed\":true,\"local_subnet\":\"3.7.2\",\"forwarded\":5,\"dropped\":2,"
            "\"peer_subnet_count\":3,\"peer_subnets\":[\"3.8\",\"global\",\"3.7.2.9\"],\"export_rules\":3}\n");
  // Python's YAML reader is the judge here. Left bare, 3.8 would load as a number, so the quotes
  // around '3.8' in the expected output show that it arrived as text.
  auto yaml = test::run_process({"/usr/bin/python3", "-c",
                           "import sys, yaml\n"
                           "d = yaml.safe_load(sys.stdin)\n"
                           "print(list(d), d['local_subnet'], d['peer_subnets'], d['forwarded'], "
                           "d['gateway_installed'])\n"},
                          render_result(record, OutputFormat::Yaml).value());
  EXPECT_EQ(yaml.exit_code, 0) << yaml.err;
  EXPECT_EQ(yaml.out,
            "['gateway_installed', 'local_subnet', 'forwarded', 'dropped', 'peer_subnet_count', 'peer_subnets', "
            "'export_rules'] 3.7.2 ['3.8', 'global', '3.7.2.9'] 5 True\n");
}

using GatewayProcess = test::CommandProcessTest;

// Data goes to stdout and the notice about the local supervisor to stderr, so the output can be
// piped as it is. No `--output` and `text` give the same indented JSON, and ndjson gives the
// compact form.
TEST_F(GatewayProcess, ReadsOfTheTemporarySupervisorShowNoGateway) {
  const struct {
    std::vector<std::string> words;
    std::string out;
  } cases[] = {
      {{"gateway", "stats", "--local"}, kNotInstalledJson},
      {{"gateway", "stats", "--local", "--output", "text"}, kNotInstalledJson},
      {{"gateway", "exports", "--local", "--output", "json"}, "[]\n"},
      {{"gateway", "stats", "--local", "--output", "ndjson"},
       "{\"gateway_installed\":false,\"local_subnet\":null,\"forwarded\":0,\"dropped\":0,\"peer_subnet_count\":0,"
       "\"peer_subnets\":[],\"export_rules\":0}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words.back());
    auto r = run(c.words);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err.rfind(kLocalNotice, 0), 0u) << r.err;
  }
  // YAML must carry the empty values too: null loads as None and the empty list as [], not as
  // strings.
  auto yaml = run({"gateway", "stats", "--local", "--output", "yaml"});
  ASSERT_EQ(yaml.exit_code, 0) << yaml.err;
  auto read = test::run_process({"/usr/bin/python3", "-c",
                           "import sys, yaml\nd = yaml.safe_load(sys.stdin)\n"
                           "print(d['gateway_installed'], d['local_subnet'], d['peer_subnets'], d['export_rules'])\n"},
                          yaml.out);
  EXPECT_EQ(read.out, "False None [] 0\n") << yaml.out;
}

TEST_F(GatewayProcess, RefusalsComeBeforeAnyConfigurationIsRead) {
  // A configuration that cannot be loaded: reading it would fail first.
  const std::string config = home_ / "bad.toml";
  // The table header is never closed, so this is not valid TOML.
  zev::testing::write_text(config, "[default\n");
  for (const char* sub : {"stats", "exports"}) {
    SCOPED_TRACE(sub);
    // Without `--local`, `--inspect-target` doesn't help: both reading commands are refused. Exact
    // stderr proves the order, since a configuration error would read differently.
    auto r = run({"--config", config, "gateway", sub, "--inspect-target"});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "zev-edev: " + local_only_refusal(std::string("gateway ") + sub).message + "\n");
  }
  // `export` never reads it either, and starts nothing.
  auto refused = run({"--config", config, "gateway", "export", "news", "3.7.2", "global"});
  EXPECT_EQ(refused.exit_code, 2);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, std::string("zev-edev: ") + kExportRefusal + "\n");
  // The first target is valid, so this also shows that later targets are checked in the real
  // program.
  auto bad_target = run({"gateway", "export", "news", "global", "1.2.3.4.5"});
  EXPECT_EQ(bad_target.exit_code, 2);
  EXPECT_EQ(bad_target.err, "zev-edev: subnet `1.2.3.4.5`: SubnetId supports at most 4 levels, got 5\n");

  // With --local the configuration is read: its failure is the command's.
  auto loaded = run({"--config", config, "gateway", "stats", "--local"});
  EXPECT_NE(loaded.exit_code, 0);
  // The missing notice shows that loading failed before the local supervisor was announced.
  EXPECT_EQ(loaded.err.find(kLocalNotice), std::string::npos) << loaded.err;

  // With both scope flags the command reports the target it would read, including the node id from
  // `--node`, and exits before the notice is printed, which is why stderr is empty.
  auto scope = run({"gateway", "exports", "--local", "--inspect-target", "--node", "9", "--output", "json"});
  EXPECT_EQ(scope.exit_code, 0) << scope.err;
  EXPECT_NE(scope.out.find("\"supervisor_node_id\": 9"), std::string::npos) << scope.out;
  EXPECT_EQ(scope.err, "");

  // The duration itself is well formed; the option is refused for this command with a usage error.
  auto timed = run({"gateway", "stats", "--local", "--timeout", "5s"});
  EXPECT_EQ(timed.exit_code, 2);
  EXPECT_NE(timed.err.find("--timeout is not supported"), std::string::npos) << timed.err;
}

TEST_F(GatewayProcess, HelpListsTheTreeInOrder) {
  // The group alone is a usage error, so its listing is on stderr. Help that was asked for,
  // further down, goes to stdout with status 0.
  auto bare = run({"gateway"});
  EXPECT_EQ(bare.exit_code, 2);
  const std::string& listing = bare.err;
  const size_t stats = listing.find("  stats");
  const size_t exports = listing.find("  exports");
  // The trailing space matters: without it the search would stop at the `exports` line, which
  // comes earlier.
  const size_t export_line = listing.find("  export ");
  ASSERT_NE(stats, std::string::npos) << listing;
  EXPECT_LT(stats, exports);
  EXPECT_LT(exports, export_line);

  auto help = run({"gateway", "export", "--help"});
  EXPECT_EQ(help.exit_code, 0) << help.err;
  // The backslashes are part of the printed help text, not just C++ escaping: the output reads
  // `\[preview\]`.
  EXPECT_NE(help.out.find("\\[preview\\] Add an explicit export rule"), std::string::npos) << help.out;
  EXPECT_LT(help.out.find("<CHANNEL>"), help.out.find("<TARGETS>..."));
  EXPECT_LT(help.out.find("<TARGETS>..."), help.out.find("--identity <IDENTITY>"));
  // Matches the parser test, where `export` refuses `--local`.
  EXPECT_EQ(help.out.find("--local"), std::string::npos);
}

}  // namespace
}  // namespace gateway_test
}  // namespace zev

#pragma GCC diagnostic pop
