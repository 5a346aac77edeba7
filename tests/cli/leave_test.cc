// `zev-edev leave` on a device's state directory, with its node running and
// without: the departure is recorded once, a running node stops, and `up`
// then refuses the departed join until `join --rejoin`.
#include <gtest/gtest.h>

#include <csignal>
#include <memory>

#include "cli/command_process.h"
#include "cli/process_support.h"

namespace zev {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class LeaveProcess : public test::CommandProcessTest {
 protected:
  test::ProcessResult leave() { return run({"leave", "--state-dir", device_dir, "--output", "json"}); }
  // `up` on the departed device: refused before anything runs.
  void expect_up_refused(uint64_t left_at) {
    auto refused = run({"up", "--state-dir", device_dir, "--bind", "127.0.0.1:0"});
    EXPECT_EQ(refused.exit_code, 2);
    EXPECT_NE(refused.err.find("this device left the mesh at unix " + std::to_string(left_at) +
                               "; run `zev-edev join <token> --rejoin` to join again"),
              std::string::npos)
        << refused.err;
  }

  std::string owner_dir = home_ / "owner";
  std::string device_dir = home_ / "device";
};

TEST_F(LeaveProcess, OfflineThenRunningAndRejoin) {
  auto never = run({"leave", "--state-dir", home_ / "fresh"});
  EXPECT_EQ(never.exit_code, 2);
  EXPECT_EQ(never.err, "zev-edev: " + (home_ / "fresh") + " has not joined a mesh (no join state); nothing to leave\n");
  EXPECT_FALSE(std::filesystem::exists(home_ / "fresh"));

  std::unique_ptr<test::ChildProcess> owner;
  ASSERT_EQ(start_up(owner, {"--state-dir", owner_dir, "--enroll", "--no-port-mapping"})["event"], "ready");
  json invite = run_json({"invite", "create", "--state-dir", owner_dir, "--ttl", "1h"});
  ASSERT_EQ(run_json({"join", invite["token"], "--state-dir", device_dir, "--yes"})["state"], "joined");

  // No node runs: recorded in the join state, once.
  auto first = leave();
  ASSERT_EQ(first.exit_code, 0) << first.err;
  json r1 = json::parse(first.out);
  EXPECT_EQ(r1["newly_left"], true);
  EXPECT_EQ(r1["runtime"], "not_running");
  EXPECT_EQ(r1["incarnation"], nullptr);
  EXPECT_EQ(r1["channel_unsubscribed"], nullptr);
  EXPECT_EQ(r1["state"], "left");
  auto second = leave();
  ASSERT_EQ(second.exit_code, 0) << second.err;
  json r2 = json::parse(second.out);
  EXPECT_EQ(r2["newly_left"], false);
  EXPECT_EQ(r2["left_at"], r1["left_at"]);
  expect_up_refused(r1["left_at"].get<uint64_t>());

  // Rejoined with its own token, the device runs again; leaving now stops its node.
  ASSERT_EQ(run_json({"join", invite["token"], "--state-dir", device_dir, "--yes", "--rejoin"})["state"], "joined");
  std::unique_ptr<test::ChildProcess> member;
  json ready = start_up(member, {"--state-dir", device_dir});
  ASSERT_EQ(ready["event"], "ready");
  auto running = leave();
  ASSERT_EQ(running.exit_code, 0) << running.err;
  json r3 = json::parse(running.out);
  EXPECT_EQ(r3["newly_left"], true);
  EXPECT_EQ(r3["runtime"], "stopped");
  EXPECT_EQ(r3["incarnation"], ready["incarnation"]);
  EXPECT_EQ(r3["channel_unsubscribed"], nullptr);
  EXPECT_EQ(member->wait_exit(20s), 0);
  member.reset();
  expect_up_refused(r3["left_at"].get<uint64_t>());

  stop(owner);
}

}  // namespace
}  // namespace zev
