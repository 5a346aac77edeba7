#include "cli/commands/admin.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "cli/argv_support.h"
#include "cli/cli_args.h"
#include "cli/identity_file.h"
#include "cli/local_gate.h"
#include "cli/command_process.h"
#include "cli/process_support.h"
#include "support/temp_dir.h"

namespace zev {
namespace {

namespace fs = std::filesystem;

const std::string kAdminSeedHex = std::string(62, '0') + "2b";

CommonAdminArgs local_common(bool local) {
  CommonAdminArgs c;
  c.local_scope.local = local;
  return c;
}

TEST(AdminTree, ParsedSubcommands) {
  struct Case {
    std::vector<std::string> words;
    AdminCommand want;
  };
  CommonAdminArgs dry;
  dry.dry_run = true;
  CommonAdminArgs committing = local_common(true);
  committing.identity = "op.toml";
  committing.supervisor_node = 9;
  const Case cases[] = {
      {{"drain", "0x1F", "--drain-for", "5m"},
       {AdminAction::Drain, 31, WideDuration::from_secs(300), {}, CommonAdminArgs{}}},
      {{"enter-maintenance", "7"}, {AdminAction::EnterMaintenance, 7, std::nullopt, {}, CommonAdminArgs{}}},
      {{"enter-maintenance", "7", "--drain-for", "1500ms", "--dry-run"},
       {AdminAction::EnterMaintenance, 7, WideDuration::from_millis(1500), {}, dry}},
      {{"exit-maintenance", "1"}, {AdminAction::ExitMaintenance, 1, std::nullopt, {}, CommonAdminArgs{}}},
      {{"cordon", "12345", "--local", "--identity", "op.toml", "--supervisor-node", "9"},
       {AdminAction::Cordon, 12345, std::nullopt, {}, committing}},
      {{"uncordon", "2"}, {AdminAction::Uncordon, 2, std::nullopt, {}, CommonAdminArgs{}}},
      {{"drop-replicas", "7", "--chain", "1", "0x2", "--chain", "3", "--chain", "1"},
       {AdminAction::DropReplicas, 7, std::nullopt, {1, 2, 3, 1}, CommonAdminArgs{}}},
      {{"invalidate-placement", "3"}, {AdminAction::InvalidatePlacement, 3, std::nullopt, {}, CommonAdminArgs{}}},
      {{"restart-all-daemons", "4"}, {AdminAction::RestartAllDaemons, 4, std::nullopt, {}, CommonAdminArgs{}}},
      {{"clear-avoid-list", "0xABCD"}, {AdminAction::ClearAvoidList, 0xABCD, std::nullopt, {}, CommonAdminArgs{}}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> words{"admin"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    SCOPED_TRACE(c.words[0] + " " + c.words[1]);
    auto cli = test::parse_cli_words(words);
    ASSERT_TRUE(cli.ok()) << cli.error();
    ASSERT_TRUE(std::holds_alternative<AdminCommand>(cli->command));
    EXPECT_EQ(std::get<AdminCommand>(cli->command), c.want);
  }
}

TEST(AdminTree, Refusals) {
  const std::vector<std::vector<std::string>> refused = {
      {"admin", "drain", "7"},                               // --drain-for is required
      {"admin", "drop-replicas", "7"},                       // --chain is required
      {"admin", "drop-replicas", "7", "--chains", "1"},      // the long form is --chain
      {"admin", "drop-replicas", "--chain", "1", "2", "7"},  // every word went to --chain
      {"admin", "drop-replicas", "7", "--chain"},
      {"admin", "cordon"},
      {"admin", "cordon", "1", "2"},
      {"admin", "cordon", "x7"},
      {"admin", "drain", "7", "--drain-for", "soon"},
      {"admin", "cordon", "7", "--inspect-target", "--dry-run"},
      {"admin", "cordon", "7", "--inspect-target", "--dry-run", "--local"},
      {"admin", "evict", "7"},
  };
  for (const auto& words : refused) {
    SCOPED_TRACE(words.back());
    auto cli = test::parse_cli_words(words);
    ASSERT_FALSE(cli.ok());
    EXPECT_EQ(cli.error().rfind("exit 2: ", 0), 0u) << cli.error();
  }
}

// Every file under a directory, relative to it.
std::set<std::string> files_under(const std::string& root) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) out.insert(fs::relative(e.path(), root).string());
  return out;
}

// The identity lives outside the home, which the tests expect unchanged.
class AdminProcess : public test::CommandProcessTest {
 protected:
  void SetUp() override { testing::write_text(identity_, "seed_hex = \"" + kAdminSeedHex + "\"\n"); }

  testing::TempDir dir_;
  std::string identity_ = dir_ / "op.toml";
};

TEST_F(AdminProcess, DryRunPrintsTheEnvelopeWithoutProfileOrIdentity) {
  struct Case {
    std::vector<std::string> words;
    std::string out;
  };
  const Case cases[] = {
      {{"admin", "cordon", "0x10", "--dry-run"}, R"({"dry_run":true,"envelope":{"kind":"cordon","node":16}})"},
      // --local plays no part in a preview.
      {{"admin", "cordon", "0x10", "--dry-run", "--local"},
       R"({"dry_run":true,"envelope":{"kind":"cordon","node":16}})"},
      {{"admin", "drain", "5", "--drain-for", "1h", "--dry-run"},
       R"({"dry_run":true,"envelope":{"kind":"drain","node":5,"drain_for_ms":3600000}})"},
      {{"admin", "drain", "5", "--drain-for", "1500ms", "--dry-run"},
       R"({"dry_run":true,"envelope":{"kind":"drain","node":5,"drain_for_ms":1500}})"},
      {{"admin", "enter-maintenance", "5", "--dry-run"},
       R"({"dry_run":true,"envelope":{"kind":"enter_maintenance","node":5,"drain_for_ms":null}})"},
      {{"admin", "drop-replicas", "18446744073709551615", "--chain", "3", "0x4", "--chain", "3", "--dry-run"},
       R"({"dry_run":true,"envelope":{"kind":"drop_replicas","node":18446744073709551615,"chains":[3,4,3]}})"},
      {{"admin", "restart-all-daemons", "1", "--dry-run"},
       R"({"dry_run":true,"envelope":{"kind":"restart_all_daemons","node":1}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    std::vector<std::string> words = c.words;
    words.insert(words.end(), {"--output", "ndjson"});
    auto r = run(words);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, c.out + "\n");
    EXPECT_EQ(r.err, "");
  }
  // The pretty form keeps the same order.
  auto pretty = run({"admin", "uncordon", "3", "--dry-run", "--output", "json"});
  EXPECT_EQ(pretty.out, "{\n  \"dry_run\": true,\n  \"envelope\": {\n    \"kind\": \"uncordon\",\n    \"node\": 3\n  }\n}\n");
}

TEST_F(AdminProcess, RefusalsBeforeAnythingStarts) {
  const std::string refusal =
      "zev-edev: `admin` cannot read a running deployment or administer it. Pass --local only for development use. "
      "Starts a temporary supervisor for this command; does not inspect a running node. Remote Vesk administration "
      "is not implemented; remote aggregator RPC is a separate, explicitly targeted operation.\n";
  auto plain = run({"admin", "cordon", "7"});
  EXPECT_EQ(plain.exit_code, 2);
  EXPECT_EQ(plain.out, "");
  EXPECT_EQ(plain.err, refusal);
  auto inspect = run({"admin", "cordon", "7", "--inspect-target"});
  EXPECT_EQ(inspect.exit_code, 2);
  EXPECT_EQ(inspect.err, refusal);

  // No identity: the notice, then the context's refusal.
  auto anonymous = run({"admin", "cordon", "7", "--local"});
  EXPECT_EQ(anonymous.exit_code, 2);
  EXPECT_EQ(anonymous.out, "");
  EXPECT_EQ(anonymous.err, std::string(kLocalNotice) + "zev-edev: " + kIdentityRequired + "\n");

  auto timed = run({"admin", "cordon", "7", "--local", "--identity", identity_, "--timeout", "5s"});
  EXPECT_EQ(timed.exit_code, 2);
  EXPECT_NE(timed.err.find("--timeout is not supported for this command/mode"), std::string::npos) << timed.err;
  EXPECT_EQ(timed.out, "");
}

TEST_F(AdminProcess, LocalCommitIsReceiptedAndLeavesNoFile) {
  const std::set<std::string> before = files_under(home_.path());
  auto r = run({"admin", "restart-all-daemons", "7", "--local", "--identity", identity_, "--output", "ndjson"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, kLocalNotice);
  auto id = load_operator_identity(identity_);
  ASSERT_TRUE(id.ok());
  const std::string head = R"({"commit_id":1,"operator_id":)" + std::to_string(id->keypair->origin_hash()) +
                           R"(,"event_kind":"restart_all_daemons","committed_at_ms":)";
  EXPECT_EQ(r.out.rfind(head, 0), 0u) << r.out;
  EXPECT_EQ(r.out.back(), '\n');
  EXPECT_EQ(files_under(home_.path()), before);

  // The scope report starts nothing either.
  auto scope = run({"admin", "cordon", "7", "--local", "--inspect-target", "--identity", identity_, "--output",
                    "json"});
  EXPECT_EQ(scope.exit_code, 0) << scope.err;
  EXPECT_NE(scope.out.find("\"supervisor_node_id\": 1"), std::string::npos) << scope.out;
  EXPECT_EQ(scope.err, "");
  EXPECT_EQ(files_under(home_.path()), before);
}

}  // namespace
}  // namespace zev
