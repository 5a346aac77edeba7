/*
 * Checks how a running node is stopped, first through stop_node() and then through the `down`
 * program. The lifetime lock decides whether a node is running, control.json says how to reach it,
 * and only the release of the lock counts as stopped. FakeNode plays the node inside the test
 * process, while the last process tests use a helper program so that signals and exit codes are
 * real. A free lock is a success even when control.json remains, a held lock without that file
 * ends with code 6, and a lock still held after the wait ends with code 7.
 */
#include "cli/commands/down.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "cli/process_support.h"
#include "core/control/control_operations.h"
#include "core/node_state/control_file.h"
#include "core/node_state/up_lock.h"
#include "platform/hex.h"
#include "support/temp_dir.h"
#include "support/build_paths.h"

namespace zev {
namespace {

// The helper program has to report this same value, because AgainstANodeProcess compares the whole
// output line with it.
const std::string kIncarnation = "0123456789abcdef0123456789abcdef";

// Plays the node's side in this process: the lifetime lock, control.json and
// a listener serving the operations. On shutdown it lets the lock go unless
// it is wedged.
class FakeNode {
 public:
  // With publish false the lock is held and the listener runs, but no control.json tells a caller
  // how to reach it. The lock is taken first, so by the time the file appears the node already
  // counts as running.
  FakeNode(const std::string& node_dir, bool wedged, bool publish = true) {
    std::filesystem::create_directories(node_dir);
    auto held = acquire_up_lock(node_dir);
    EXPECT_TRUE(held.ok());
    lock_ = std::move(held).value();
    state_ = std::make_shared<ControlState>();
    state_->incarnation = kIncarnation;
    state_->report_json = R"({"incarnation":")" + kIncarnation + R"("})";
    stop_ = std::make_shared<StopQueue>();
    ControlSecret secret;
    secret[0] = 42;
    // The listener gets a copy of the secret and control.json gets the same bytes in hex. The two
    // must agree for a caller that reads the file to be accepted.
    auto l = ControlListener::start(secret.clone(), control_operations_handler(state_, stop_));
    EXPECT_TRUE(l.ok());
    listener_ = std::move(l).value();
    if (publish) {
      ControlFile f;
      f.incarnation = kIncarnation;
      // The port is known only once the listener has started, so the file has to be written after
      // it.
      f.port = listener_->port();
      f.secret = hex_encode(secret.span());
      f.pid = 1234;
      EXPECT_TRUE(f.write(node_dir).ok());
    }
    // Started last because the thread uses lock_ and stop_. A wedged node takes the stop like any
    // other but keeps the lock until the FakeNode is destroyed.
    stopper_ = std::thread([this, wedged] {
      if (stop_->receive() && !wedged) lock_.release();
    });
  }
  // Closing the queue ends a receive() that never got a stop; without it join() would hang in
  // tests where no shutdown arrives. The join must come before the members go, since the thread
  // uses lock_ and destroying a joinable std::thread terminates the program.
  ~FakeNode() {
    stop_->close();
    stopper_.join();
    listener_->stop();
  }

 private:
  FileLock lock_;
  std::shared_ptr<ControlState> state_;
  std::shared_ptr<StopQueue> stop_;
  std::unique_ptr<ControlListener> listener_;
  std::thread stopper_;
};

TEST(StopNode, NoNodeAndStaleMetadata) {
  testing::TempDir dir;
  std::string node = dir / "node";
  auto never = stop_node(node, WideDuration::from_secs(1));
  ASSERT_TRUE(never.ok());
  EXPECT_FALSE(never->was_running);
  EXPECT_FALSE(never->stale_metadata);
  // Asking about a node that never ran must not create its directory.
  EXPECT_FALSE(std::filesystem::exists(node));

  std::filesystem::create_directories(node);
  { auto lock = acquire_up_lock(node); }
  // The lock was taken and dropped just above, so this control.json has no running node behind it,
  // as after a node that died.
  ControlFile f;
  f.incarnation = kIncarnation;
  f.secret = std::string(64, '1');
  ASSERT_TRUE(f.write(node).ok());
  auto stale = stop_node(node, WideDuration::from_secs(1));
  ASSERT_TRUE(stale.ok());
  EXPECT_FALSE(stale->was_running);
  EXPECT_TRUE(stale->stale_metadata);
  // Stale metadata is reported but left in place.
  EXPECT_TRUE(std::filesystem::exists(node + "/control.json"));
}

TEST(StopNode, RunningNodeStops) {
  testing::TempDir dir;
  std::string node = dir / "node";
  FakeNode fake(node, /*wedged=*/false);
  // The 10 seconds are only a limit; the wait is over once the stopper thread lets the lock go.
  auto r = stop_node(node, WideDuration::from_secs(10));
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_TRUE(r->was_running);
  EXPECT_EQ(r->incarnation, kIncarnation);
  EXPECT_FALSE(r->stale_metadata);
}

TEST(StopNode, WedgedNodeTimesOut) {
  testing::TempDir dir;
  std::string node = dir / "node";
  FakeNode fake(node, /*wedged=*/true);
  int pauses = 0;
  // With a zero wait the shutdown is still sent and accepted, but the lock is not waited for. The
  // callback counts pauses, and the expected count of 0 shows that no sleep comes before the
  // timeout.
  auto r = stop_node(node, WideDuration::zero(), [&](auto) { ++pauses; });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), cli_error("node incarnation " + kIncarnation +
                                     " accepted shutdown but still holds its lifetime lock after "
                                     "0ns; state is running or unknown",
                                 7));
  EXPECT_EQ(pauses, 0);
}

TEST(StopNode, UnpublishedEndpoint) {
  testing::TempDir dir;
  std::string node = dir / "node";
  FakeNode fake(node, false, /*publish=*/false);
  auto r = stop_node(node, WideDuration::from_secs(1));
  ASSERT_FALSE(r.ok());
  // Compare the stale case: there the lock was free and the result was a success. Here the held
  // lock proves a node is running, so failing to reach it must be an error.
  EXPECT_EQ(r.error(), cli_error("the node holds its lifetime lock but its control endpoint failed "
                                 "(NoControlFile); it was not stopped",
                                 6));
}

// The real program against a node played by this process.
TEST(DownCommand, AgainstAFakeNode) {
  testing::TempDir dir;
  // The command is given the parent directory and finds the node in its "node" subdirectory, so
  // both sides must use this name.
  std::string node = dir / "node";
  std::map<std::string, std::optional<std::string>> env = {{"HOME", dir.path()},
                                                           {"XDG_DATA_HOME", std::nullopt}};
  auto stopped = test::run_process({ZEV_EDEV_BINARY, "down", "--state-dir", dir.path(), "--output",
                                    "json"}, {}, env);
  // Having nothing to stop is a success, so `down` can be repeated.
  EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
  EXPECT_NE(stopped.out.find("\"was_running\": false"), std::string::npos) << stopped.out;
  {
    // The enclosing block ends this FakeNode before the next one starts, which needs the same
    // lock.
    FakeNode fake(node, /*wedged=*/true);
    auto wedged = test::run_process(
        {ZEV_EDEV_BINARY, "down", "--state-dir", dir.path(), "--wait", "0s"}, {}, env);
    EXPECT_EQ(wedged.exit_code, 7);
    // The message of stop_node() reaches stderr with the program name in front and a newline after
    // it, and its code 7 becomes the exit status.
    EXPECT_EQ(wedged.err, "zev-edev: node incarnation " + kIncarnation +
                              " accepted shutdown but still holds its lifetime lock after 0ns; "
                              "state is running or unknown\n");
  }
  {
    FakeNode fake(node, /*wedged=*/false);
    auto ok = test::run_process(
        {ZEV_EDEV_BINARY, "down", "--state-dir", dir.path(), "--output", "json"}, {}, env);
    EXPECT_EQ(ok.exit_code, 0) << ok.err;
    EXPECT_NE(ok.out.find("\"incarnation\": \"" + kIncarnation + "\""), std::string::npos) << ok.out;
    EXPECT_NE(ok.out.find("\"was_running\": true"), std::string::npos) << ok.out;
  }
}

// `down` waiting for a wedged node in another process ends on SIGTERM as it
// does on SIGINT.
TEST(DownCommand, WaitEndsOnTerminationSignals) {
  testing::TempDir dir;
  const std::string node = dir / "node";
  for (int signo : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(signo));
    test::ChildProcess wedged({ZEV_CLI_CHILD, "node", node, "wedged"});
    // Without this wait `down` could run before the node holds its lock, find nothing running and
    // exit with 0.
    ASSERT_TRUE(wedged.wait_for_line("ready"));
    // An hour is far beyond the 20 seconds allowed below, so an exit in time can only come from
    // the signal.
    test::ChildProcess down({ZEV_EDEV_BINARY, "down", "--state-dir", dir.path(), "--wait", "1h"});
    // The node took the stop: `down` is past its request and watching the lock.
    ASSERT_TRUE(wedged.wait_for_line("stop"));
    down.send_signal(signo);
    // This follows the shell convention for death by signal: SIGINT is 2 and gives 130, SIGTERM is
    // 15 and gives 143.
    EXPECT_EQ(down.wait_exit(std::chrono::seconds(20)), 128 + signo);
  }
}

// The real program against a node in another process, which lets its lock
// go once it took the stop.
TEST(DownCommand, AgainstANodeProcess) {
  testing::TempDir dir;
  const std::string node = dir / "node";
  test::ChildProcess ready({ZEV_CLI_CHILD, "node", node, "ready"});
  ASSERT_TRUE(ready.wait_for_line("ready"));
  auto r = test::run_process({ZEV_EDEV_BINARY, "down", "--state-dir", dir.path(), "--output", "ndjson"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, R"({"state":"stopped","was_running":true,"incarnation":")" + kIncarnation +
                       R"(","stale_metadata":false})" "\n");
  // Waiting for the exit also frees the directory for the next child, which takes the same lock.
  EXPECT_EQ(ready.wait_exit(std::chrono::seconds(20)), 0);

  // This child holds the lock without publishing an endpoint. The expected NoControlFile also
  // requires that the first child's control.json is gone by now.
  test::ChildProcess starting({ZEV_CLI_CHILD, "node", node, "starting"});
  ASSERT_TRUE(starting.wait_for_line("ready"));
  auto unpublished = test::run_process({ZEV_EDEV_BINARY, "down", "--state-dir", dir.path()});
  EXPECT_EQ(unpublished.exit_code, 6);
  EXPECT_EQ(unpublished.err,
            "zev-edev: the node holds its lifetime lock but its control endpoint failed "
            "(NoControlFile); it was not stopped\n");
}

TEST(DownCommand, OptionNamesAndHelp) {
  auto help = test::run_process({ZEV_EDEV_BINARY, "down", "--help"});
  EXPECT_EQ(help.exit_code, 0);
  for (const char* text : {"--state-dir <DIR>", "Node state directory (as given to `zev-edev up`)",
                           "--wait <DURATION>", "[default: 15s]"}) {
    // Searching for each text leaves the layout of the help free, but every text must appear
    // unbroken on one line.
    EXPECT_NE(help.out.find(text), std::string::npos) << text << "\n" << help.out;
  }
}

}  // namespace
}  // namespace zev
