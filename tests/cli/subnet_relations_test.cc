// A joined device's standalone subnet relations through real processes: an
// enroller running a subnet issuer mints standalone subnet links with
// `subnet invite`; the device's running `up` redeems them over its session
// with the enroller (`subnet join`), is admitted there, switches between
// them and leaves them; the relations survive a restart of the device.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>

#include "cli/command_process.h"
#include "cli/process_support.h"
#include "cli/subnet_issuer_support.h"
#include "core/channels/token_chain.h"
#include "platform/clock.h"

namespace zev {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class SubnetRelationsProcess : public test::CommandProcessTest {
 protected:
  // The enroller's subnet issuer: scope 3.9 with attach and route.
  std::vector<std::string> issuer_args() {
    return test::subnet_issuer_flags(
        [this](const std::string& name, ByteSpan bytes) { return write_owner_only(name, bytes); }, "issuer.toml");
  }
  std::string link(const std::string& owner_dir, const std::string& scope) {
    json minted = run_json({"subnet", "invite", scope, "--state-dir", owner_dir, "--ttl", "1h"});
    return minted.value("token", std::string());
  }
  test::ProcessResult device(std::vector<std::string> args) {
    args.insert(args.end(), {"--state-dir", device_dir, "--output", "json"});
    return run(args);
  }

  std::string owner_dir = home_ / "owner";
  std::string device_dir = home_ / "device";
};

TEST_F(SubnetRelationsProcess, JoinSwitchActivateLeaveAndRestart) {
  std::unique_ptr<test::ChildProcess> owner;
  std::vector<std::string> owner_args = {"--state-dir", owner_dir, "--enroll", "--no-port-mapping"};
  for (const std::string& a : issuer_args()) owner_args.push_back(a);
  ASSERT_EQ(start_up(owner, owner_args)["event"], "ready");
  json invite = run_json({"invite", "create", "--state-dir", owner_dir, "--ttl", "1h"});
  json joined = run_json({"join", invite["token"], "--state-dir", device_dir, "--yes"});
  ASSERT_EQ(joined["state"], "joined");
  const std::string device_key = joined["device"];

  // Before the device runs, a join reaches no node.
  const std::string first = link(owner_dir, "3.9.1");
  const std::string second = link(owner_dir, "3.9.2");
  EXPECT_EQ(device({"subnet", "join", first, "--yes"}).exit_code, 6);

  std::unique_ptr<test::ChildProcess> member;
  ASSERT_EQ(start_up(member, {"--state-dir", device_dir})["event"], "ready");

  auto joined_first = device({"subnet", "join", first, "--yes"});
  ASSERT_EQ(joined_first.exit_code, 0) << joined_first.err;
  json r = json::parse(joined_first.out);
  EXPECT_EQ(r["state"], "installed");
  EXPECT_EQ(r["scope"], "3.9.1");
  EXPECT_EQ(r["active"], true);
  EXPECT_EQ(r["admitted"], true) << r.dump();
  EXPECT_EQ(r["device"], device_key);
  EXPECT_EQ(r["previous"], nullptr);
  const std::string membership_dirs = device_dir + "/subnets";
  EXPECT_EQ((std::filesystem::status(membership_dirs).permissions() & std::filesystem::perms::all),
            std::filesystem::perms::owner_all);

  // The same link again: stored already, nothing redeemed twice.
  auto again = device({"subnet", "join", first, "--yes"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(json::parse(again.out)["previous"], nullptr);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(membership_dirs), {}), 1);

  // A second scope at the same verifier needs --switch.
  auto refused = device({"subnet", "join", second, "--yes"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("3.9.1 is the active subnet attachment at this verifier; `subnet join --switch` makes "
                             "3.9.2 active instead (3.9.1 stays stored)"),
            std::string::npos)
      << refused.err;
  auto switched = device({"subnet", "join", second, "--yes", "--switch"});
  ASSERT_EQ(switched.exit_code, 0) << switched.err;
  r = json::parse(switched.out);
  EXPECT_EQ(r["scope"], "3.9.2");
  EXPECT_EQ(r["previous"], "3.9.1");
  EXPECT_EQ(r["previous_withdrawal"], "confirmed");
  EXPECT_EQ(r["admitted"], true);

  struct Step {
    std::vector<std::string> args;
    int exit_code;
    json expect;  // members the reply must hold
  } steps[] = {
      {{"subnet", "activate", "3.9.2"}, 0, {{"changed", false}, {"scope", "3.9.2"}}},
      {{"subnet", "activate", "3.9.1"},
       0,
       {{"changed", true}, {"admitted", true}, {"previous", "3.9.2"}, {"previous_withdrawal", "confirmed"}}},
      {{"subnet", "activate", "3.9.7"}, 1, nullptr},
      {{"subnet", "leave", "3.9.2"},
       0,
       {{"relation", "standalone"}, {"newly_left", true}, {"was_active", false}, {"withdrawal", "not_active"},
        {"credentials", "erased"}}},
      {{"subnet", "leave", "3.9.2"}, 0, {{"newly_left", false}}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.args[1] + " " + step.args[2]);
    auto done = device(step.args);
    ASSERT_EQ(done.exit_code, step.exit_code) << done.out << done.err;
    if (step.expect.is_null()) continue;
    json reply = json::parse(done.out);
    for (const auto& [key, value] : step.expect.items()) EXPECT_EQ(reply[key], value) << key << " " << reply.dump();
  }

  // The running node reports the left membership as left: neither
  // installed nor active, its admission no longer known.
  auto status = device({"node", "status"});
  ASSERT_EQ(status.exit_code, 0) << status.err;
  const json report = json::parse(status.out);
  int listed = 0;
  for (const json& e : report["link"]["standalone"]) {
    if (e.value("scope", "") != "3.9.2") continue;
    ++listed;
    EXPECT_EQ(e.value("state", ""), "left") << e.dump();
    EXPECT_EQ(e.value("detail", ""), "left") << e.dump();
    EXPECT_EQ(e.value("active", true), false) << e.dump();
    EXPECT_FALSE(e.contains("admitted")) << e.dump();
  }
  EXPECT_EQ(listed, 1) << report.dump();

  // A left membership is not redeemed again (the switch rule comes first).
  auto left_again = device({"subnet", "join", second, "--yes", "--switch"});
  EXPECT_EQ(left_again.exit_code, 1);
  EXPECT_NE(left_again.err.find("this device left that subnet membership at unix "), std::string::npos)
      << left_again.err;

  // After a restart the memberships are loaded from disk: 3.9.1 is still
  // the active one.
  stop(member);
  ASSERT_EQ(start_up(member, {"--state-dir", device_dir})["event"], "ready");
  auto still = device({"subnet", "activate", "3.9.1"});
  ASSERT_EQ(still.exit_code, 0) << still.err;
  EXPECT_EQ(json::parse(still.out)["changed"], false);
  stop(member);

  // Without a node the departure is recorded on disk, once.
  auto offline = device({"subnet", "leave", "3.9.1"});
  ASSERT_EQ(offline.exit_code, 0) << offline.err;
  r = json::parse(offline.out);
  EXPECT_EQ(r["newly_left"], true);
  EXPECT_EQ(r["relation"], "standalone");
  EXPECT_EQ(r["runtime"], "not_running");
  EXPECT_EQ(r["was_active"], true);
  EXPECT_EQ(r["withdraw"],
            "unconfirmed: no node is running; its admission ended with its session, which this command cannot observe");
  auto offline_again = device({"subnet", "leave", "3.9.1"});
  ASSERT_EQ(offline_again.exit_code, 0) << offline_again.err;
  r = json::parse(offline_again.out);
  EXPECT_EQ(r["newly_left"], false);
  EXPECT_EQ(r["was_active"], false);
  EXPECT_EQ(r["withdraw"], "not_active");
  auto none = device({"subnet", "leave", "3.9.5"});
  EXPECT_EQ(none.exit_code, 2);
  EXPECT_EQ(none.err, "zev-edev: this device holds no subnet relation at 3.9.5\n");
  stop(owner);
}

// A join whose redemption gets no answer (the enroller stopped) fails with a
// message naming the request that timed out, and leaves nothing behind: no
// membership on disk and no relation in the status, least of all one waiting
// for an approval its link never needed.
TEST_F(SubnetRelationsProcess, AJoinWhoseRedemptionTimesOutLeavesNoRelation) {
  std::unique_ptr<test::ChildProcess> owner;
  std::vector<std::string> owner_args = {"--state-dir", owner_dir, "--enroll", "--no-port-mapping"};
  for (const std::string& a : issuer_args()) owner_args.push_back(a);
  ASSERT_EQ(start_up(owner, owner_args)["event"], "ready");
  json invite = run_json({"invite", "create", "--state-dir", owner_dir, "--ttl", "1h"});
  ASSERT_EQ(run_json({"join", invite["token"], "--state-dir", device_dir, "--yes"})["state"], "joined");
  const std::string scope_link = link(owner_dir, "3.9.4");
  std::unique_ptr<test::ChildProcess> member;
  ASSERT_EQ(start_up(member, {"--state-dir", device_dir})["event"], "ready");

  owner->send_signal(SIGSTOP);
  auto failed = device({"subnet", "join", scope_link, "--yes"});
  EXPECT_NE(failed.exit_code, 0);
  EXPECT_NE(failed.err.find("the redemption request to node "), std::string::npos) << failed.err;
  const std::string membership_dirs = device_dir + "/subnets";
  std::error_code ec;
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(membership_dirs, ec), {}), 0);
  auto status = device({"node", "status"});
  ASSERT_EQ(status.exit_code, 0) << status.err;
  const json link_state = json::parse(status.out)["link"];
  EXPECT_FALSE(link_state.contains("standalone")) << link_state.dump();
  EXPECT_EQ(status.out.find("pending_approval"), std::string::npos) << status.out;
  owner->send_signal(SIGCONT);
  stop(member);
  stop(owner);
}

}  // namespace
}  // namespace zev
