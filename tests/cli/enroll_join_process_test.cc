// A mesh formed from the command line alone: `up --enroll`, `invite create`,
// `join <token>` on a device, then `up` on the device as that member.
#include <gtest/gtest.h>

#include <csignal>
#include <memory>

#include "cli/command_process.h"
#include "cli/process_support.h"

namespace zev {
namespace {

using namespace std::chrono_literals;

class EnrollJoinProcess : public test::CommandProcessTest {
 protected:
  // Starts `up` and returns its ready event.
  nlohmann::json start_up(std::unique_ptr<test::ChildProcess>& child, std::vector<std::string> args) {
    args.insert(args.begin(), {ZEV_EDEV_BINARY, "up", "--bind", "127.0.0.1:0"});
    child = std::make_unique<test::ChildProcess>(args, env_);
    auto line = child->read_line();
    EXPECT_TRUE(line.has_value());
    return line ? nlohmann::json::parse(*line) : nlohmann::json();
  }
  void stop(std::unique_ptr<test::ChildProcess>& child) {
    child->send_signal(SIGTERM);
    EXPECT_EQ(child->wait_exit(20s), 0);
    child.reset();
  }
};

TEST_F(EnrollJoinProcess, ADeviceJoinsAndRunsAsTheMember) {
  const std::string owner_dir = home_ / "owner";
  const std::string device_dir = home_ / "device";
  std::unique_ptr<test::ChildProcess> owner;
  nlohmann::json ready = start_up(owner, {"--state-dir", owner_dir, "--enroll", "--no-port-mapping"});
  ASSERT_EQ(ready["event"], "ready");
  const std::string endpoint = ready["enrollment"]["endpoint"];

  nlohmann::json invite = run_json({"invite", "create", "--state-dir", owner_dir, "--ttl", "1h"});
  ASSERT_TRUE(invite.contains("token"));
  EXPECT_EQ(invite["endpoint"], endpoint);

  nlohmann::json joined = run_json({"join", invite["token"], "--state-dir", device_dir, "--yes"});
  EXPECT_EQ(joined["state"], "joined");
  EXPECT_EQ(joined["enroll_path"], "direct");
  EXPECT_EQ(joined["attached"], true);
  EXPECT_EQ(joined["trust_domain"], ready["trust_domain"]);
  const std::string device = joined["device"];

  // A bearer token joins once.
  auto again = run({"join", invite["token"], "--state-dir", home_ / "second", "--yes"});
  EXPECT_NE(again.exit_code, 0) << again.out;

  std::unique_ptr<test::ChildProcess> member;
  nlohmann::json member_ready = start_up(member, {"--state-dir", device_dir});
  ASSERT_EQ(member_ready["event"], "ready");
  EXPECT_EQ(member_ready["entity_id"], device);
  EXPECT_EQ(member_ready["psk_source"], "joined");
  EXPECT_EQ(member_ready["trust_domain"], ready["trust_domain"]);
  EXPECT_EQ(member_ready["joined"]["attached"], true);
  EXPECT_EQ(member_ready["joined"]["contact"], endpoint);

  nlohmann::json status = run_json({"invite", "status", "--state-dir", owner_dir});
  ASSERT_EQ(status["offers"].size(), 1u);
  EXPECT_EQ(status["offers"][0]["state"], "issued");
  EXPECT_EQ(status["offers"][0]["subject"], device);

  stop(member);
  stop(owner);
}

}  // namespace
}  // namespace zev
