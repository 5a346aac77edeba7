// `up --enroll` as a process: who owns the ledger it keeps.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <memory>
#include <string>

#include "cli/command_process.h"
#include "cli/process_support.h"
#include "support/temp_dir.h"

namespace zev {
namespace up_enroll_process_test {
namespace {

using namespace std::chrono_literals;

class UpEnrollProcess : public test::CommandProcessTest {};

ino_t inode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

// The ledger's lock file removed behind a running enroller's back (a backup
// or cleaning tool drops empty files) lets no second enroller in: it is
// refused as the ledger's owner, and the ledger stays as it was. An enroller
// killed outright leaves nothing that keeps the next one out.
TEST_F(UpEnrollProcess, ARemovedLedgerLockFileKeepsASecondEnrollerOut) {
  const std::string first_dir = home_ / "first";
  std::unique_ptr<test::ChildProcess> first;
  nlohmann::json ready = start_up(first, {"--state-dir", first_dir, "--enroll", "--no-port-mapping"});
  ASSERT_EQ(ready["event"], "ready") << ready.dump();
  const std::string ledger = first_dir + "/ledger";
  const std::string snapshot = ledger + "/enrollment.snapshot";
  const ino_t inode = inode_of(snapshot);
  const std::string bytes = testing::read_text(snapshot);
  ASSERT_EQ(::unlink((ledger + "/enrollment.lock").c_str()), 0);

  test::ProcessResult second = run({"up", "--bind", "127.0.0.1:0", "--state-dir", home_ / "second", "--enroll",
                                    "--no-port-mapping", "--ledger", ledger});
  EXPECT_EQ(second.exit_code, 1) << second.out;
  EXPECT_NE(second.err.find("ledger " + ledger + " is already owned by another process"), std::string::npos)
      << second.err;
  EXPECT_EQ(inode_of(snapshot), inode);
  EXPECT_EQ(testing::read_text(snapshot), bytes);
  EXPECT_EQ(testing::list_names(ledger), std::vector<std::string>{"enrollment.snapshot"});

  first->send_signal(SIGKILL);
  ASSERT_EQ(first->wait_exit(20s), 128 + SIGKILL);
  first.reset();
  std::unique_ptr<test::ChildProcess> again;
  nlohmann::json again_ready = start_up(again, {"--state-dir", first_dir, "--enroll", "--no-port-mapping"});
  ASSERT_EQ(again_ready["event"], "ready") << again_ready.dump();
  stop(again);
}

}  // namespace
}  // namespace up_enroll_process_test
}  // namespace zev
