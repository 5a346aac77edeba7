/*
 * Runs the node command `up` and checks what an operator sees of it: event lines on standard
 * output, messages on standard error, exit codes, and the files and locks in the state directory.
 * Most tests start a child process through the UpTest fixture, read its `ready` line, drive it
 * with other commands or control requests, stop it with a signal or `down`, and expect a `stopped`
 * line and exit 0. The `ready` line is also the synchronisation point, so it is read before
 * anything else talks to the node. One test calls run_up on a thread to reach its stop hooks, one
 * renders events without a node, and the last measures a node's memory after many clients have
 * come and gone.
 */
#include "cli/commands/up.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>

#include "cli/command_process.h"
#include "cli/commands/down.h"
#include "cli/output/printer.h"
#include "cli/process_support.h"
#include "core/control/control_client.h"
#include "core/enrollment/invite_token.h"
#include "core/identity/credential_bundle.h"
#include "core/identity/enrollment_store.h"
#include "core/identity/entity.h"
#include "core/node_state/control_file.h"
#include "core/node_state/node_secrets.h"
#include "core/node_state/state_root.h"
#include "core/node_state/up_lock.h"
#include "core/org/authority_directory.h"
#include "core/org/org_floors.h"
#include "core/org/owner_membership.h"
#include "core/subnet/subnet_credentials.h"
#include "cli/subnet_key_file.h"
#include "platform/hex.h"
#include "platform/runtime.h"
#include "sdk/zori.h"
#include "cli/target.h"
#include "sdk/enrollment/session.h"
#include "support/resident.h"
#include "support/runtime_support.h"
#include "support/temp_dir.h"
#include "support/build_paths.h"

namespace zev {
namespace up_test {
namespace {

using nlohmann::json;
// Passed to wait_exit for each child. It is a bound on a shutdown that hangs, not the time a stop
// is expected to take.
constexpr std::chrono::seconds kExitLimit{20};

// Reads in binary, since the enrollment snapshot is compared byte for byte. A path that cannot be
// opened gives an empty string and no error.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A user of its own: HOME and the XDG directories under one scratch
// directory, and the node's state directory beside them.
class UpTest : public ::testing::Test {
 protected:
  testing::TempDir home_;
  // The members initialise in declaration order: home_, then this from home_, then node_dir_ from
  // this. The path is only named, not created, so a test can show that a refused start left
  // nothing behind by checking that it does not exist.
  std::string state_dir_ = home_ / "state";
  std::string node_dir_ = node_dir_of(state_dir_);

  // env sets the variables and then execs the binary in its own place, so the child's process id
  // is the node's. That is why signals reach the node directly and why the `pid` in the ready line
  // can be compared with pid(). The rest of the environment is inherited.
  std::vector<std::string> with_env(std::vector<std::string> args) const {
    std::vector<std::string> argv = {"/usr/bin/env", "HOME=" + home_.path(),
                                     "XDG_DATA_HOME=" + (home_ / "data"),
                                     "XDG_CONFIG_HOME=" + (home_ / "config"), ZEV_EDEV_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  // Port 0 lets the system choose a free port, so several nodes can run at once without agreeing
  // on numbers. Tests learn the real address from `bind` in the ready line.
  std::vector<std::string> up_argv(const std::string& state_dir,
                                   std::vector<std::string> extra = {}) const {
    std::vector<std::string> a = {"up", "--state-dir", state_dir, "--bind", "127.0.0.1:0"};
    a.insert(a.end(), extra.begin(), extra.end());
    return with_env(a);
  }
  // Returns as soon as the child is spawned. The caller has to read the ready line before it
  // relies on the control file, the port or the lock.
  std::unique_ptr<test::ChildProcess> start_up(const std::string& state_dir,
                                               std::vector<std::string> extra = {}) {
    return std::make_unique<test::ChildProcess>(up_argv(state_dir, std::move(extra)));
  }
  // The same, its standard error appended to `errors`.
  std::unique_ptr<test::ChildProcess> start_up_logged(const std::string& state_dir, std::vector<std::string> extra,
                                                      const std::string& errors) {
    // The word after the script becomes $0, so "$@" is exactly the argv of `up`. exec replaces the
    // shell, which keeps pid and signals those of the node, and the log path travels in the
    // environment so that it needs no quoting inside the script.
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$@\" 2>>\"$ZEV_UP_ERR\"", "sh"};
    const std::vector<std::string> up = up_argv(state_dir, std::move(extra));
    argv.insert(argv.end(), up.begin(), up.end());
    return std::make_unique<test::ChildProcess>(
        argv, std::map<std::string, std::optional<std::string>>{{"ZEV_UP_ERR", errors}});
  }
  // The next event line, parsed; null at end of output.
  static json next_event(test::ChildProcess& p) {
    // Three outcomes stay distinct: a parsed object, null at end of output, and a discarded value
    // for a line that is not JSON, as exceptions are off. Indexing the null with "event" yields
    // null, so a comparison with "stopped" fails as an ordinary expectation.
    std::optional<std::string> line = p.read_line();
    if (!line) return json();
    return json::parse(*line, nullptr, false);
  }
  test::ProcessResult run(std::vector<std::string> args) const {
    return test::run_process(with_env(std::move(args)));
  }
  // An argv already made by up_argv.
  static test::ProcessResult run_argv(const std::vector<std::string>& argv) {
    return test::run_process(argv);
  }
};

// Follows one state directory through start, status, a refused second start, `down` and a new
// start. The incarnation belongs to one run and has to change, while the identity and trust domain
// belong to the directory and have to stay.
TEST_F(UpTest, LifecycleWithStatusSecondUpDownAndRestart) {
  auto node = start_up(state_dir_);
  json ready = next_event(*node);
  ASSERT_TRUE(ready.is_object());
  EXPECT_EQ(ready["event"], "ready");
  EXPECT_EQ(ready["state_dir"], state_dir_);
  EXPECT_EQ(ready["psk_source"], "generated");
  EXPECT_EQ(ready["pid"], node->pid());
  EXPECT_NE(ready["bind"], "127.0.0.1:0");  // the port the system chose
  // The id is "0x" and 16 hex digits, 2 + 16 = 18 characters.
  EXPECT_EQ(ready["node_id"].get<std::string>().size(), 18u);
  const std::string incarnation = ready["incarnation"];

  auto status = run({"node", "status", "--state-dir", state_dir_, "--output", "json"});
  ASSERT_EQ(status.exit_code, 0) << status.err;
  json s = json::parse(status.out);
  EXPECT_EQ(s["state"], "ready");
  EXPECT_EQ(s["node"]["incarnation"], incarnation);
  EXPECT_EQ(s["node"]["public_key"], ready["public_key"]);

  // Both files are read before the second `up` and compared after it. A refused start must not
  // rewrite the running node's secrets, nor its control file, through which `status` and `down`
  // find the node.
  const std::string secrets_before = slurp(node_dir_ + "/enrollment.snapshot");
  const std::string control_before = slurp(control_file_path(node_dir_));
  auto second = run_argv(up_argv(state_dir_));
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_NE(second.err.find("a node is already running for " + node_dir_), std::string::npos)
      << second.err;
  EXPECT_NE(second.err.find("(incarnation " + incarnation + ", pid " +
                            std::to_string(node->pid()) + ")"),
            std::string::npos)
      << second.err;
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(slurp(node_dir_ + "/enrollment.snapshot"), secrets_before);
  EXPECT_EQ(slurp(control_file_path(node_dir_)), control_before);

  auto down = run({"down", "--state-dir", state_dir_, "--output", "json"});
  ASSERT_EQ(down.exit_code, 0) << down.err;
  EXPECT_EQ(json::parse(down.out)["incarnation"], incarnation);
  json stopped = next_event(*node);
  EXPECT_EQ(stopped["event"], "stopped");
  EXPECT_EQ(stopped["incarnation"], incarnation);
  EXPECT_EQ(node->wait_exit(kExitLimit), 0);
  // By the time the process has exited, both traces of a running node have to be gone: the control
  // file that clients read and the lock that makes a second `up` refuse. The restart below depends
  // on the lock being free.
  EXPECT_FALSE(std::filesystem::exists(control_file_path(node_dir_)));
  auto probe = probe_up_lock(node_dir_);
  ASSERT_TRUE(probe.ok());
  EXPECT_EQ(*probe, UpLockProbe::Free);

  auto again = start_up(state_dir_);
  json ready2 = next_event(*again);
  ASSERT_TRUE(ready2.is_object());
  EXPECT_NE(ready2["incarnation"], incarnation);
  for (const char* same : {"public_key", "entity_id", "node_id", "trust_domain"}) {
    SCOPED_TRACE(same);
    EXPECT_EQ(ready2[same], ready[same]);
  }
  auto status2 = run({"node", "status", "--state-dir", state_dir_, "--output", "json"});
  EXPECT_EQ(json::parse(status2.out)["node"]["incarnation"], ready2["incarnation"]);
  again->send_signal(SIGINT);
  EXPECT_EQ(next_event(*again)["event"], "stopped");
  EXPECT_EQ(again->wait_exit(kExitLimit), 0);
}

// Local connections to a control port that never say a word and connect
// again the moment the node closes them, until destroyed.
class SilentClients {
 public:
  // The first connections are made on the calling thread before the worker starts, so fds_ needs
  // no lock: from then on only run() touches it, until the destructor has joined the thread.
  SilentClients(uint16_t port, size_t count) : port_(port) {
    if (::pipe2(quit_, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe";
    fds_.resize(count, -1);
    for (int& fd : fds_) fd = dial();
    thread_ = std::thread([this] { run(); });
  }
  ~SilentClients() {
    // run() sleeps in poll without a timeout, so a byte in the pipe is what wakes it to quit. The
    // join has to come before the closes, because the worker closes and replaces the same
    // descriptors.
    const char b = 0;
    (void)!::write(quit_[1], &b, 1);
    thread_.join();
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
    ::close(quit_[0]);
    ::close(quit_[1]);
  }
  // Connections that got their challenge, and connections made again.
  uint64_t challenged() const { return challenged_.load(); }
  uint64_t reconnects() const { return reconnects_.load(); }

 private:
  // Gives a connected loopback socket, or -1 when the socket or the connect fails, as it does once
  // the node has stopped listening. run() keeps a -1 in its slot and dials it again the next time
  // poll returns.
  int dial() const {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  // Rebuilds the poll set on each pass because a reconnect changes descriptors. Entry 0 is the
  // quit pipe, so connection i is at entry i + 1; with 64 connections the set holds 65 entries.
  void run() {
    std::vector<pollfd> p;
    for (;;) {
      p.assign(1, pollfd{quit_[0], POLLIN, 0});
      for (int fd : fds_) p.push_back(pollfd{fd, POLLIN, 0});
      // A failed poll, for example one interrupted by a signal, leaves no usable revents, so the
      // pass starts over.
      if (::poll(p.data(), p.size(), -1) < 0) continue;
      if (p[0].revents != 0) return;
      for (size_t i = 0; i < fds_.size(); ++i) {
        // poll ignores a negative descriptor and reports revents 0 for it. The second condition
        // lets such a slot through to the dial below, while a live connection without news is left
        // alone.
        if (p[i + 1].revents == 0 && fds_[i] >= 0) continue;
        char buf[64];
        // The challenge is read and left unanswered; a close is answered
        // with a new connection.
        if (fds_[i] >= 0 && ::recv(fds_[i], buf, sizeof buf, MSG_DONTWAIT) > 0) {
          ++challenged_;
          continue;
        }
        if (fds_[i] >= 0) ::close(fds_[i]);
        fds_[i] = dial();
        ++reconnects_;
      }
    }
  }

  uint16_t port_;
  int quit_[2] = {-1, -1};
  std::vector<int> fds_;
  // The counters are atomic because the test's thread polls them while the worker adds to them.
  std::atomic<uint64_t> challenged_{0};
  std::atomic<uint64_t> reconnects_{0};
  std::thread thread_;
};

// Any local user can reach the control port; silent connections that come
// back as soon as they are closed do not keep the owner's commands out.
TEST_F(UpTest, SilentLocalConnectionsDoNotLockTheOwnerOut) {
  // The control port is taken from the control file, as the real commands do, and the silent
  // clients occupy it before the first command runs. `status` and `down` then have to get through
  // in spite of them.
  auto node = start_up(state_dir_);
  json ready = next_event(*node);
  ASSERT_TRUE(ready.is_object());
  auto file = ControlFile::read(node_dir_);
  ASSERT_TRUE(file.has_value());
  {
    // The clients live until the end of this block, after `down` has returned, so both commands
    // compete with them the whole time. Their reconnects simply fail once the node is gone.
    SilentClients clients(file->port, 64);
    // In place: each was either challenged or closed and made again.
    ASSERT_TRUE(testing::eventually(
        [&] { return clients.challenged() + clients.reconnects() >= 64; }));
    auto status = run({"node", "status", "--state-dir", state_dir_, "--output", "json"});
    ASSERT_EQ(status.exit_code, 0) << status.err;
    EXPECT_EQ(json::parse(status.out)["state"], "ready") << status.out;
    auto down = run({"down", "--state-dir", state_dir_, "--output", "json"});
    EXPECT_EQ(down.exit_code, 0) << down.err;
    json stopped = json::parse(down.out, nullptr, false);
    ASSERT_TRUE(stopped.is_object()) << down.out;
    EXPECT_EQ(stopped["incarnation"], ready["incarnation"]);
  }
  EXPECT_EQ(next_event(*node)["event"], "stopped");
  EXPECT_EQ(node->wait_exit(kExitLimit), 0);
}

// Collects what `up` prints when it runs in this process.
class UpOutput final : public OutputSink {
 public:
  // Appends under a lock, so writes from different threads cannot corrupt the string.
  Status<std::string> write_all(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    text_.append(bytes);
    return {};
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// `down` while publishes run: the held one goes on as the stop begins and
// the others keep coming; the stop ends their connections, and none of them
// reaches a node or a runtime that is gone (AddressSanitizer sees to the
// second).
TEST_F(UpTest, PublishesInFlightAtTheStopReachNothingFreed) {
  // The two flags make the overlap certain instead of likely: `held` says that a publish is inside
  // the node, and `release` lets it go on only when the stop is already waiting for running
  // operations or run_up has returned. Both are guarded by `mu`, and `changed` announces each
  // change.
  std::mutex mu;
  std::condition_variable changed;
  bool held = false;     // one publish holds the node and waits
  bool release = false;  // the stop is waiting for it, or the run ended
  UpStopSettings settings;
  // Only the first publish waits here. `held` is never reset, so later ones return at once and
  // keep the traffic going, and wait_for gives up the mutex while it waits, so they can get in to
  // look. The 60 seconds bound the wait if no release comes.
  settings.during_publish = [&] {
    std::unique_lock lock(mu);
    if (held) return;
    held = true;
    changed.notify_all();
    changed.wait_for(lock, std::chrono::seconds(60), [&] { return release; });
  };
  settings.waiting_for_operations = [&] {
    std::lock_guard lock(mu);
    release = true;
    changed.notify_all();
  };
  UpArgs args;
  args.state_dir = state_dir_;
  args.bind = "127.0.0.1:0";
  UpOutput out;
  // Still empty after the join would mean that run_up never gave a result. The thread assigns it
  // outside the lock, so it is read only after up.join().
  std::optional<Status<CliError>> ran;
  std::thread up([&] {
    ran = run_up(args, "default", Profile{}, OutputFormat::Ndjson, out, settings);
    std::lock_guard lock(mu);
    release = true;
    changed.notify_all();
  });
  // The output goes to a sink here, so there is no ready line to read. The control file's
  // appearance is the sign that the node can be asked.
  ASSERT_TRUE(testing::eventually([&] { return ControlFile::read(node_dir_).has_value(); }));

  const std::string publish = R"({"op":"channel_publish","channel":"news","data":"x"})";
  std::atomic<bool> stopping{false};
  std::atomic<int> published{0};
  std::vector<std::thread> publishers;
  for (int t = 0; t < 4; ++t) {
    // Each thread sends one publish after another until told to stop or until a request fails,
    // which is the expected end once the node closes its endpoint. Only replies that contain
    // "attempted" count as published.
    publishers.emplace_back([&] {
      while (!stopping.load()) {
        auto r = control_request(node_dir_, std::chrono::seconds(30), publish);
        if (!r.ok()) return;  // the endpoint has closed
        if (r->reply.find(R"("attempted")") != std::string::npos) ++published;
      }
    });
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return held; }));
  }
  // With one publish known to be held, a completed one must come from another request. This shows
  // that the held publish does not block the rest and that traffic is flowing when the stop
  // begins.
  ASSERT_TRUE(testing::eventually([&] { return published.load() >= 1; }));
  auto stopped = stop_node(node_dir_, WideDuration::from_secs(30));
  stopping = true;
  // The run and the publishers are joined before any result is judged, so no thread still uses the
  // locals above when an assertion returns from the test.
  up.join();
  for (auto& p : publishers) p.join();
  ASSERT_TRUE(stopped.ok()) << stopped.error().message;
  EXPECT_TRUE(stopped->was_running);
  ASSERT_TRUE(ran.has_value());
  EXPECT_TRUE(ran->ok()) << ran->error().message;
}

TEST_F(UpTest, KeysMissingFromTheStoredRecordAreAddedAndKept) {
  // A record with an identity only: the static key and the PSK are made on
  // the first start and written back.
  std::filesystem::create_directories(state_dir_);
  // The seed is fixed and the record holds neither a static key nor a PSK, so whatever the first
  // start reports for those two it has made itself.
  NodeSecrets only_identity;
  only_identity.identity_seed[0] = 1;
  SecretBuffer encoded = encode_node_secrets(only_identity);
  ASSERT_TRUE(EnrollmentStore::create(node_dir_, encoded.span()).ok());
  json first;
  // Run 0 makes the missing keys and run 1 has to report the same ones. A node that made fresh
  // keys on each start would pass the first run and fail the second.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    auto node = start_up(state_dir_);
    json ready = next_event(*node);
    ASSERT_TRUE(ready.is_object());
    if (run == 0) {
      first = ready;
    } else {
      EXPECT_EQ(ready["public_key"], first["public_key"]);
      EXPECT_EQ(ready["trust_domain"], first["trust_domain"]);
      EXPECT_EQ(ready["entity_id"], first["entity_id"]);
    }
    node->send_signal(SIGINT);
    EXPECT_EQ(node->wait_exit(kExitLimit), 0);
  }
  // Equal ready lines show that the keys are stable; decoding the stored record shows that they
  // are in the snapshot itself. It is read after both nodes have exited.
  auto store = EnrollmentStore::open(node_dir_);
  ASSERT_TRUE(store.ok());
  auto bytes = store->read_snapshot();
  ASSERT_TRUE(bytes.ok());
  auto stored = decode_node_secrets(*bytes);
  ASSERT_TRUE(stored.ok());
  EXPECT_TRUE(stored->noise_static_key.has_value());
  EXPECT_TRUE(stored->psk.has_value());
}

TEST_F(UpTest, SignalsStopWithOneStoppedLine) {
  // Both signals use the same state directory, so the second start also shows that the stop by
  // SIGINT left nothing that blocks a new node.
  for (int signo : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signo);
    auto node = start_up(state_dir_);
    ASSERT_EQ(next_event(*node)["event"], "ready");
    node->send_signal(signo);
    EXPECT_EQ(next_event(*node)["event"], "stopped");
    EXPECT_TRUE(next_event(*node).is_null());  // nothing after it
    EXPECT_EQ(node->wait_exit(kExitLimit), 0);
    EXPECT_FALSE(std::filesystem::exists(control_file_path(node_dir_)));
  }
}

// `up` started the moment its predecessor was SIGKILLed, before anyone has
// reaped it and maybe before the kernel has let its locks go: it waits for
// them and starts, every time, under the same identity.
TEST_F(UpTest, StartedAtOnceAfterASigkillItStarts) {
  // What the successor meets depends on timing, so the kill and restart is repeated, with each new
  // node becoming the next victim.
  constexpr int kRestarts = 20;
  test::ChildOptions keep;
  keep.keep_errors = true;
  auto node = std::make_unique<test::ChildProcess>(up_argv(state_dir_), std::map<std::string, std::optional<std::string>>{}, keep);
  json first = next_event(*node);
  ASSERT_EQ(first["event"], "ready") << node->kept_errors();
  for (int i = 1; i <= kRestarts; ++i) {
    SCOPED_TRACE(i);
    node->send_signal(SIGKILL);
    // The order matters: the successor is spawned before wait_exit reaps the killed node. Waiting
    // first would give the kernel time to free the locks and would remove the very case under
    // test.
    auto next = std::make_unique<test::ChildProcess>(up_argv(state_dir_), std::map<std::string, std::optional<std::string>>{}, keep);
    json ready = next_event(*next);
    // A child ended by a signal is reported as 128 plus its number, as shells do: 128 + 9 = 137
    // for SIGKILL.
    EXPECT_EQ(node->wait_exit(kExitLimit), 128 + SIGKILL);
    if (ready["event"] != "ready") {
      // The comma operator waits for the failed node to exit and only then takes its errors, so
      // the message holds all it wrote.
      ADD_FAILURE() << "restart " << i << " did not start: " << (next->wait_exit(kExitLimit), next->kept_errors());
      break;
    }
    EXPECT_EQ(ready["public_key"], first["public_key"]);
    node = std::move(next);
  }
  node->send_signal(SIGTERM);
  EXPECT_EQ(next_event(*node)["event"], "stopped");
  EXPECT_EQ(node->wait_exit(kExitLimit), 0);
}

TEST_F(UpTest, ShutdownPastItsLimitExitsSevenAndStillReleases) {
  // The helper runs an `up` whose shutdown overruns its limit. Exit 7 with no `stopped` line tells
  // a caller that the stop was not orderly, yet the control file and the lock are still given up,
  // so the directory can be used again.
  test::ChildProcess node({ZEV_CLI_CHILD, "up-held", state_dir_});
  ASSERT_EQ(next_event(node)["event"], "ready");
  node.send_signal(SIGTERM);
  EXPECT_TRUE(next_event(node).is_null());  // no "stopped" line
  EXPECT_EQ(node.wait_exit(kExitLimit), 7);
  EXPECT_FALSE(std::filesystem::exists(control_file_path(node_dir_)));
  auto probe = probe_up_lock(node_dir_);
  ASSERT_TRUE(probe.ok());
  EXPECT_EQ(*probe, UpLockProbe::Free);
}

TEST_F(UpTest, PskFromStdinAndFile) {
  // The key is 64 hex digits, that is 32 bytes: each pair "aa" is 0xaa, which is what the loop
  // below fills in. The trust domain computed from those bytes matches only if the node decoded
  // the input correctly and ignored the trailing newline.
  const std::string hex(64, 'a');
  auto node = start_up(state_dir_, {"--psk-from", "stdin"});
  // Write the key and close: standard input is read to its end.
  node->write_input(hex + "\n");
  node->close_input();
  json ready = next_event(*node);
  ASSERT_TRUE(ready.is_object());
  EXPECT_EQ(ready["psk_source"], "stdin");
  SecretBytes<32> key;
  for (size_t i = 0; i < key.size(); ++i) key[i] = 0xaa;
  EXPECT_EQ(ready["trust_domain"], trust_domain_of(key));
  node->send_signal(SIGTERM);
  EXPECT_EQ(node->wait_exit(kExitLimit), 0);

  const std::string file = home_ / "psk";
  testing::write_text(file, hex + "\n", 0644);
  // Mode 0644 lets others read the key file, and the start is refused with exit 2. It uses a
  // directory of its own, since the first half of the test has already created state_dir_ and its
  // existence would prove nothing.
  auto open_file = run_argv(up_argv(home_ / "other", {"--psk-from", "file:" + file}));
  EXPECT_EQ(open_file.exit_code, 2);
  // rfind with position 0 can match only at the start of the string, so a result of 0 means that
  // the text begins with this prefix. The same form is used for the other messages whose tail
  // varies.
  EXPECT_EQ(open_file.err.rfind("zev-edev: --psk-from file:" + file + ": ", 0), 0u) << open_file.err;
  EXPECT_FALSE(std::filesystem::exists(home_ / "other"));
}

// Runs `argv` with a pseudo-terminal as standard input; its standard error
// comes back.
struct TerminalRun {
  // Stays -1 when no pseudo-terminal could be set up or the spawn failed; the caller takes that as
  // a reason to skip, not as a failure.
  int exit_code = -1;
  std::string err;
};
TerminalRun run_on_terminal(const std::vector<std::string>& argv) {
  TerminalRun r;
  // O_NOCTTY keeps the terminal from becoming the test process's controlling terminal. The master
  // stays open until the child has been waited for, because closing it would hang up the terminal
  // the child has as standard input.
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
    if (master >= 0) ::close(master);
    return r;
  }
  int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  int err_pipe[2];
  if (slave < 0 || ::pipe(err_pipe) != 0) return r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, slave, 0);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  std::vector<char*> args;
  // The pointers borrow from `argv`, which outlives the spawn, and the list must end in a null
  // pointer. posix_spawn does not search PATH, so the first element has to be a path, as it is
  // with the /usr/bin/env of with_env.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int spawned = ::posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(slave);
  ::close(err_pipe[1]);
  // The parent's copy of the pipe's write end is closed by now; otherwise the read loop would
  // never see end of file. The pipe is drained before waitpid, so a child that writes more than
  // the pipe holds cannot block while the parent waits for it.
  if (spawned == 0) {
    char buf[256];
    ssize_t n;
    while ((n = ::read(err_pipe[0], buf, sizeof buf)) > 0) r.err.append(buf, static_cast<size_t>(n));
    int status = 0;
    ::waitpid(pid, &status, 0);
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  ::close(err_pipe[0]);
  ::close(master);
  return r;
}

TEST_F(UpTest, PskFromStdinRefusesATerminal) {
  TerminalRun r = run_on_terminal(up_argv(state_dir_, {"--psk-from", "stdin"}));
  if (r.exit_code == -1) GTEST_SKIP() << "no pseudo-terminal available";
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err,
            "zev-edev: --psk-from stdin needs piped input; a terminal is refused because echo "
            "cannot be disabled\n");
  EXPECT_FALSE(std::filesystem::exists(state_dir_));
}

TEST_F(UpTest, ServedChannelsAreRegisteredAtStartAndByChannelServe) {
  // A token root is written as 64 hex digits. The temporary stream below is destroyed at the end
  // of its statement, so the file is complete before the node starts and reads it.
  const std::string root(64, 'a');
  std::filesystem::create_directories(state_dir_);
  std::ofstream(state_dir_ + "/channels.json")
      << R"([{"channel": "vault", "roots": [")" << root << R"("]}])";
  auto node = start_up(state_dir_);
  ASSERT_EQ(next_event(*node)["event"], "ready");
  // Sends one control request and parses the reply. A failed request records a failure and returns
  // null, so the comparisons after it fail too instead of throwing.
  auto ask = [&](const json& request) {
    auto r = control_request(node_dir_, std::chrono::seconds(10), request.dump());
    EXPECT_TRUE(r.ok());
    return r.ok() ? json::parse(r->reply) : json();
  };
  EXPECT_EQ(ask({{"op", "channel_status"}})["served"],
            json::parse(R"([{"channel": "vault", "roots": [")" + root + R"("]}])"));
  // Registered: the node refuses to publish on it without its own credential.
  EXPECT_EQ(ask({{"op", "channel_publish"}, {"channel", "vault"}, {"data", "x"}})["gate"],
            "denied");
  // The second way to register: the running node takes the channel at once. The publish below is
  // denied for the same reason as on "vault", which shows that the registration took effect
  // without a restart.
  auto served = ask({{"op", "channel_serve"}, {"channel", "news"}, {"roots", {root}}});
  EXPECT_EQ(served["served"], true);
  EXPECT_EQ(ask({{"op", "channel_publish"}, {"channel", "news"}, {"data", "x"}})["gate"],
            "denied");
  node->send_signal(SIGINT);
  EXPECT_EQ(next_event(*node)["event"], "stopped");
  EXPECT_EQ(node->wait_exit(kExitLimit), 0);

  // An entry that does not register stops the start.
  std::ofstream(state_dir_ + "/channels.json")
      << R"([{"channel": "Bad", "roots": [")" << root << R"("]}])";
  // The file was truncated and rewritten with one bad entry. The start is refused as a whole with
  // exit 1 and the channel's name, and the node does not run without it.
  auto refused = run_argv(up_argv(state_dir_));
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("served channel Bad: invalid channel name format"), std::string::npos)
      << refused.err;
}

// A node started without --enroll holds no ledger: every invite operation
// reaches it and is refused with the way to start one that does.
TEST_F(UpTest, InviteOperationsNeedAnEnrollingNode) {
  auto node = start_up(state_dir_);
  ASSERT_EQ(next_event(*node)["event"], "ready");
  // The offer and the subject have the length of real ids, so the commands get past their own
  // argument checks and the refusal comes from the node: exit 1, where the argument errors tested
  // elsewhere exit 2.
  const std::string offer(32, 'a');
  const std::string subject(64, 'b');
  const std::vector<std::vector<std::string>> operations = {
      {"invite", "status", "--state-dir", state_dir_},
      {"invite", "status", "--state-dir", state_dir_, offer},
      {"invite", "revoke", "--state-dir", state_dir_, offer},
      {"invite", "approve", "--state-dir", state_dir_, offer, "--subject", subject},
      {"invite", "deny", "--state-dir", state_dir_, offer, "--subject", subject},
  };
  for (const auto& args : operations) {
    SCOPED_TRACE(args[1] + " " + args.back());
    auto r = run(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err,
              "zev-edev: enrollment is not enabled on this node (start it with `up --enroll`)\n");
    EXPECT_EQ(r.out, "");
  }
  node->send_signal(SIGINT);
  EXPECT_EQ(next_event(*node)["event"], "stopped");
  EXPECT_EQ(node->wait_exit(kExitLimit), 0);
}

// `up --enroll` runs the responder on the node's own port: its TCP listener
// takes connections, the invite operations reach its ledger, and a restart
// keeps port, issuer and so the enrollment key. A port another program
// holds for TCP fails the start with exit 6.
TEST_F(UpTest, EnrollingNodeServesItsResponderAcrossRestarts) {
  // Used for all three starts below: a first one, one with files missing, and one whose port is
  // taken. The ready line reports the mapping as "disabled" with a null address.
  const std::vector<std::string> enroll = {"--enroll", "--no-port-mapping"};
  const std::string missing_channels = "zev-edev: warning: " + state_dir_ +
                                       "/channels.json is missing, though this node has served channels: it "
                                       "serves none until `zev-edev channel serve` registers them again\n";
  // Counts occurrences by moving one character past each match. The test needs the exact number,
  // because a warning that is printed twice is as wrong as one that is missing.
  auto count = [](const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  };
  json first;
  {
    const std::string errors = home_ / "first.err";
    auto node = start_up_logged(state_dir_, enroll, errors);
    json ready = next_event(*node);
    ASSERT_TRUE(ready.is_object());
    ASSERT_EQ(ready["event"], "ready") << ready.dump();
    first = ready["enrollment"];
    const std::string bind = ready["bind"];
    // The responder listens on the node's own address and port. As the bind names a concrete host,
    // the same address can also be offered as the endpoint.
    EXPECT_EQ(first["listen"], bind);
    EXPECT_EQ(first["endpoint"], bind);
    EXPECT_EQ(first["port_mapping"], "disabled");
    EXPECT_EQ(first["mapped_tcp"], json());
    // Lists what this start had to make. A restart that finds all three has no `created` key at
    // all, which is checked below.
    EXPECT_EQ(first["created"], json::array({"port", "issuer", "ledger"}));
    EXPECT_EQ(first["enrollment_key"].get<std::string>().size(), 64u);

    const uint16_t port = static_cast<uint16_t>(std::stoi(bind.substr(bind.rfind(':') + 1)));
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(fd);

    auto status = run({"invite", "status", "--state-dir", state_dir_, "--output", "json"});
    EXPECT_EQ(status.exit_code, 0) << status.err;
    auto node_status = run({"node", "status", "--state-dir", state_dir_, "--output", "json"});
    ASSERT_EQ(node_status.exit_code, 0) << node_status.err;
    EXPECT_EQ(json::parse(node_status.out)["node"]["enrollment"], first);
    // Serving a channel makes the node write channels.json and remember that it has served one.
    // Without this step the second start would have no file to miss and no reason to warn.
    auto serve = run({"channel", "serve", "sports", "--token-root", hex_encode(EntityKeypair::generate().entity_id().span()), "--state-dir", state_dir_,
                      "--output", "json"});
    ASSERT_EQ(serve.exit_code, 0) << serve.err;
    node->send_signal(SIGINT);
    EXPECT_EQ(next_event(*node)["event"], "stopped");
    ASSERT_EQ(node->wait_exit(kExitLimit), 0);
    // A fresh node has nothing to miss.
    EXPECT_EQ(count(slurp(errors), "channels.json"), 0u) << slurp(errors);
  }
  {
    // Damaged state the restart copes with: the empty lock files are gone
    // (a backup that skips empty files), and channels.json was deleted.
    const std::vector<std::string> locks = {node_dir_ + "/enrollment.lock",
                                            state_dir_ + "/ledger/enrollment.lock"};
    // The unlinks are asserted to succeed, which also shows that the first run had created these
    // files.
    for (const std::string& lock : locks) ASSERT_EQ(::unlink(lock.c_str()), 0) << lock;
    ASSERT_EQ(::unlink((state_dir_ + "/channels.json").c_str()), 0);
    const std::string errors = home_ / "up.err";
    auto node = start_up_logged(state_dir_, enroll, errors);
    json ready = next_event(*node);
    ASSERT_EQ(ready["event"], "ready") << ready.dump() << slurp(errors);
    // Said once, before the node is ready.
    EXPECT_EQ(count(slurp(errors), missing_channels), 1u) << slurp(errors);
    // Together with the count above this means that the expected warning is the only text that
    // mentions the file.
    EXPECT_EQ(count(slurp(errors), "channels.json"), 1u) << slurp(errors);
    // What the warning says to do brings the file back.
    auto serve = run({"channel", "serve", "sports", "--token-root", hex_encode(EntityKeypair::generate().entity_id().span()),
                      "--state-dir", state_dir_, "--output", "json"});
    ASSERT_EQ(serve.exit_code, 0) << serve.err;
    EXPECT_TRUE(std::filesystem::exists(state_dir_ + "/channels.json"));
    // The restart has to make the lock files again, readable and writable by the owner alone.
    // lstat looks at the entry itself and not at the target of a link, and the mask 07777 drops
    // the file type, leaving the permission bits to compare.
    for (const std::string& lock : locks) {
      struct stat st{};
      ASSERT_EQ(::lstat(lock.c_str(), &st), 0) << lock;
      EXPECT_EQ(st.st_mode & 07777, 0600u) << lock;
    }
    EXPECT_FALSE(ready["enrollment"].contains("created"));
    // The command line asks for port 0 again, yet the first port comes back: the stored choice
    // wins. Invites already handed out name this address and key, so both have to survive a
    // restart.
    EXPECT_EQ(ready["enrollment"]["listen"], first["listen"]);
    EXPECT_EQ(ready["enrollment"]["enrollment_key"], first["enrollment_key"]);
    EXPECT_EQ(ready["enrollment"]["issuer"], first["issuer"]);
    node->send_signal(SIGINT);
    EXPECT_EQ(next_event(*node)["event"], "stopped");
    ASSERT_EQ(node->wait_exit(kExitLimit), 0);
  }
  const std::string listen = first["listen"];
  const uint16_t port = static_cast<uint16_t>(std::stoi(listen.substr(listen.rfind(':') + 1)));
  int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The node's connections on the port may still be in TIME_WAIT; a listener
  // on it still keeps the node from binding it.
  const int on = 1;
  ASSERT_EQ(::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(holder, 1), 0);
  // Runs while the holder is still listening; closing it earlier would free the port and let the
  // start succeed. The node wants this port although its argument says 0, because the earlier
  // starts stored it.
  auto taken = run_argv(up_argv(state_dir_, enroll));
  ::close(holder);
  EXPECT_EQ(taken.exit_code, 6);
  EXPECT_EQ(taken.err.rfind("zev-edev: enrollment listener on TCP " + listen +
                                ": enrollment listener: ",
                            0),
            0u)
      << taken.err;
}

// A device redeems tokens minted by `invite create` on a running
// `up --enroll`: one that names the node's address (reached directly) and
// one that names only the relay (reached through `relay serve`).
TEST_F(UpTest, DevicesRedeemInvitesDirectlyAndThroughARelay) {
  // The relay has to be up before the node starts, because the node registers with it during its
  // start and reports the result in the ready line.
  test::ChildProcess relay({ZEV_EDEV_BINARY, "relay", "serve", "--bind", "127.0.0.1:0"});
  json relay_ready = next_event(relay);
  ASSERT_EQ(relay_ready["event"], "ready") << relay_ready.dump();
  const std::string relay_addr = relay_ready["relay"];

  test::ChildProcess node(with_env({"up", "--state-dir", state_dir_, "--bind", "0.0.0.0:0",
                                    "--enroll", "--no-port-mapping", "--relay", relay_addr}));
  json ready = next_event(node);
  ASSERT_EQ(ready["event"], "ready") << ready.dump();
  const json enrollment = ready["enrollment"];
  EXPECT_EQ(enrollment["endpoint"], json());  // a wildcard bind names no address
  EXPECT_EQ(enrollment["relay"], relay_addr);
  EXPECT_EQ(enrollment["relay_state"], "registered") << enrollment.dump();
  EXPECT_FALSE(enrollment.contains("relay_error")) << enrollment.dump();
  const std::string listen = enrollment["listen"];
  const std::string port = listen.substr(listen.rfind(':') + 1);

  // Mints an invite on the running node. Output that is not JSON gives a discarded value, which
  // the caller's is_object check catches.
  auto create = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = {"invite", "create", "--state-dir", state_dir_, "--output",
                                     "json"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = run(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return json::parse(r.out, nullptr, false);
  };
  // Both tokens name the relay. The first also carries an endpoint through --addr; the second has
  // a null endpoint, since a wildcard bind supplies none, and that leaves the relay as the only
  // way in.
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    json endpoint;
  } cases[] = {
      {"direct", {"--addr", "127.0.0.1:" + port}, "127.0.0.1:" + port},
      {"relay only", {}, json()},
  };
  std::unique_ptr<Runtime> rt = testing::make_runtime(2);
  // Raised for each case, so the devices are different entities with repeatable keys: 0x61 for the
  // first, 0x62 for the second.
  uint8_t seed = 0x61;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json reply = create(c.extra);
    ASSERT_TRUE(reply.is_object());
    EXPECT_EQ(reply["endpoint"], c.endpoint);
    EXPECT_EQ(reply["relay"], relay_addr);
    auto invite = InviteToken::decode(reply["token"].get<std::string>());
    ASSERT_TRUE(invite.ok()) << invite.error().message();
    ByteArray<32> device_seed;
    device_seed.fill(seed++);
    const EntityKeypair device = EntityKeypair::from_secret(device_seed);
    const RedemptionIntent intent =
        RedemptionIntent::for_invite(*invite, device.entity_id()).value();
    const InviteRecord& record = *invite;
    auto redeemed = rt->block_on([&]() {
      return redeem_enrollment(record, intent, device, std::chrono::seconds(30),
                               invite_enrollment_connector(record, SystemClock::instance()),
                               SystemClock::instance());
    });
    // Three layers are checked in order: block_on ran to its end, the redemption got a response,
    // and that response is an acceptance, since a well-formed answer may carry another kind.
    ASSERT_TRUE(redeemed.ok());
    ASSERT_TRUE(redeemed->ok()) << redeemed->error().message();
    ASSERT_EQ((*redeemed)->kind, EnrollmentResponse::Kind::Accepted);
    auto bundle = CredentialBundle::decode((*redeemed)->bundle);
    ASSERT_TRUE(bundle.ok());
    EXPECT_TRUE(bundle->check(record, intent, unix_secs(SystemClock::instance().wall_now())).ok());
    // The bundle has to lead the device back to this node, so its contact key is compared with the
    // public key of the ready line.
    EXPECT_EQ(hex_encode(bundle->contact_key()), ready["public_key"]);
  }
  auto status = run({"invite", "status", "--state-dir", state_dir_, "--output", "json"});
  ASSERT_EQ(status.exit_code, 0) << status.err;
  const json offers = json::parse(status.out)["offers"];
  ASSERT_EQ(offers.size(), 2u) << status.out;
  for (const json& o : offers) EXPECT_EQ(o["state"], "issued");
  rt->stop();
  node.send_signal(SIGINT);
  EXPECT_EQ(next_event(node)["event"], "stopped");
  EXPECT_EQ(node.wait_exit(kExitLimit), 0);
  relay.send_signal(SIGINT);
  EXPECT_EQ(relay.wait_exit(kExitLimit), 0);
}

// The subnet issuer of --subnet-issuer-grant and --subnet-issuer-key: each
// refusal names its cause; a good pair is reported and backs subnet invites
// inside the grant only.
TEST_F(UpTest, SubnetIssuerIsCheckedReportedAndOffered) {
  // Fixed seeds give three distinct entities: the authority that signs the grant, the issuer the
  // grant names, and a third whose key does not belong to it.
  auto keypair = [](uint8_t v) {
    ByteArray<32> seed;
    seed.fill(v);
    return EntityKeypair::from_secret(seed);
  };
  const EntityKeypair authority = keypair(0x31);
  const EntityKeypair issuer = keypair(0x32);
  const EntityKeypair other = keypair(0x33);
  // The stream is closed at the end of its statement, then the mode is set to owner read and write
  // whatever the umask was, so no refusal below can come from loose permissions.
  auto write_file = [&](const std::string& name, ByteSpan bytes) {
    const std::string path = home_ / name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    std::filesystem::permissions(path, std::filesystem::perms::owner_read |
                                           std::filesystem::perms::owner_write);
    return path;
  };
  // The scope 3.9, the epoch 2 and the rights 1 | 2 come back in the ready line as issuer_scope
  // "3.9", topology_epoch 2 and "attach,route".
  auto grant = SubnetIssuerGrant::issue(authority, authority.entity_id(), *SubnetId::parse("3.9"),
                                        2, issuer.entity_id(), 1 | 2, 1,
                                        unix_secs(SystemClock::instance().wall_now()) - 60, 86400);
  ASSERT_TRUE(grant.ok());
  const std::string grant_path = write_file("issuer.grant", grant->encode());
  const std::string garbage_path = write_file("garbage.grant", as_bytes(std::string("nope")));
  const std::string key_path =
      write_file("issuer.toml", SubnetAuthorityKeyFile::of(issuer, std::nullopt).encode().span());
  const std::string other_path =
      write_file("other.toml", SubnetAuthorityKeyFile::of(other, std::nullopt).encode().span());
  const std::string missing = home_ / "missing.grant";

  struct Case {
    const char* name;
    std::vector<std::string> extra;
    std::string err;  // its start
  } cases[] = {
      {"unreadable grant", {"--subnet-issuer-grant", missing, "--subnet-issuer-key", key_path},
       "zev-edev: --subnet-issuer-grant " + missing + ": "},
      {"undecodable grant", {"--subnet-issuer-grant", garbage_path, "--subnet-issuer-key", key_path},
       "zev-edev: --subnet-issuer-grant: subnet:"},
      {"key of another", {"--subnet-issuer-grant", grant_path, "--subnet-issuer-key", other_path},
       "zev-edev: subnet issuer: the issuer key is not the issuer the grant names\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> extra = {"--enroll", "--no-port-mapping"};
    extra.insert(extra.end(), c.extra.begin(), c.extra.end());
    auto r = run_argv(up_argv(state_dir_, extra));
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
  }

  auto node = start_up(state_dir_, {"--enroll", "--no-port-mapping", "--subnet-issuer-grant",
                                    grant_path, "--subnet-issuer-key", key_path});
  json ready = next_event(*node);
  ASSERT_EQ(ready["event"], "ready") << ready.dump();
  // The extra parentheses keep the commas inside the braces from being taken as separators between
  // macro arguments.
  EXPECT_EQ(ready["enrollment"]["subnet"],
            (json{{"authority", hex_encode(authority.entity_id().span())},
                  {"issuer_scope", "3.9"},
                  {"max_rights", "attach,route"},
                  {"topology_epoch", 2},
                  {"verifier", true}}));
  // 3.9.1 lies below 3.9 and asks for no more rights than the grant allows, so it is accepted.
  // Further down, 3 lies above 3.9 and is refused; that command names no rights, and the message
  // shows that attach was assumed.
  auto inside = run({"invite", "create", "--state-dir", state_dir_, "--subnet", "3.9.1",
                     "--subnet-rights", "attach,route", "--output", "json"});
  ASSERT_EQ(inside.exit_code, 0) << inside.err;
  EXPECT_EQ(json::parse(inside.out)["subnet"], (json{{"rights", "attach,route"}, {"scope", "3.9.1"}}));
  auto outside = run({"invite", "create", "--state-dir", state_dir_, "--subnet", "3"});
  EXPECT_NE(outside.exit_code, 0);
  EXPECT_NE(outside.err.find("subnet 3 with attach is outside this node's issuer grant (3.9 with "
                             "at most attach,route)"),
            std::string::npos)
      << outside.err;
  node->send_signal(SIGINT);
  EXPECT_EQ(next_event(*node)["event"], "stopped");
  EXPECT_EQ(node->wait_exit(kExitLimit), 0);
}

// Each state directory has its own lock, so two nodes of one user can run together. Both ready
// lines are read before either is stopped, which makes the two ports belong to nodes alive at the
// same time.
TEST_F(UpTest, TwoNodesBindTheirOwnPorts) {
  auto a = start_up(home_ / "a");
  auto b = start_up(home_ / "b");
  json ra = next_event(*a);
  json rb = next_event(*b);
  ASSERT_TRUE(ra.is_object() && rb.is_object());
  EXPECT_NE(ra["bind"], rb["bind"]);
  EXPECT_NE(ra["public_key"], rb["public_key"]);
  a->send_signal(SIGINT);
  b->send_signal(SIGINT);
  EXPECT_EQ(a->wait_exit(kExitLimit), 0);
  EXPECT_EQ(b->wait_exit(kExitLimit), 0);
}

// The options that need `--enroll` are refused by the parser without it,
// and bad values before anything is written.
TEST_F(UpTest, EnrollmentOptionsFollowTheirRules) {
  // The first three are argument errors from the parser, which begin with "error:"; the last
  // passes the parser and is refused by the command itself, under the program's name. All four
  // exit 2.
  struct Case {
    std::vector<std::string> extra;
    std::string err;  // its start
  } cases[] = {
      {{"--channel-grant", "g.json"}, "error: the following required arguments were not provided"},
      {{"--subnet-issuer-key", "k"}, "error: the following required arguments were not provided"},
      {{"--enroll", "--relay", "1.2.3.4:5", "--no-relay"}, "error: the argument '--no-relay'"},
      {{"--enroll", "--public-addr", "nohost"}, "zev-edev: --public-addr: port required\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra.front());
    auto r = run_argv(up_argv(state_dir_, c.extra));
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  // Has to stand before the join directory is made below, which creates the state directory as
  // well.
  EXPECT_FALSE(std::filesystem::exists(state_dir_));
  auto help = run({"up", "--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("--enroll"), std::string::npos);
  EXPECT_NE(help.out.find("--channel-grant <PATH>"), std::string::npos);
  EXPECT_NE(help.out.find("--psk-from"), std::string::npos);

  // The mere presence of this directory makes the node count as joined. The conflicting options
  // are therefore refused with exit 2 before its contents matter, and only the plain start goes on
  // to open it and fails with exit 1.
  std::filesystem::create_directories(state_dir_ + "/join");
  auto joined = run_argv(up_argv(state_dir_, {"--psk-from", "stdin"}));
  EXPECT_EQ(joined.exit_code, 2);
  EXPECT_EQ(joined.err,
            "zev-edev: this node runs from its installed join; --psk-from and --identity do not "
            "apply\n");
  auto enrolling = run_argv(up_argv(state_dir_, {"--enroll"}));
  EXPECT_EQ(enrolling.exit_code, 2);
  EXPECT_EQ(enrolling.err,
            "zev-edev: this node joined another operator's mesh; --enroll would hand that mesh's "
            "PSK to others\n");
  // An empty directory is no join store.
  auto unreadable = run_argv(up_argv(state_dir_));
  EXPECT_EQ(unreadable.exit_code, 1);
  EXPECT_EQ(unreadable.err.rfind("zev-edev: join state " + state_dir_ + "/join: ", 0), 0u)
      << unreadable.err;
}

// The authority directory at start: installed and reported as the org, a
// revoked or invalid membership reported as the org state while the node
// runs without it, anything else refused.
TEST_F(UpTest, AdoptedAuthorityIsInstalledOrReportedAtStart) {
  // A membership certificate names the entity it is issued to, and the node makes its identity on
  // its first start. The node has to run once before the test can issue one.
  std::string entity_hex;
  {  // the node's entity, from a first start on the fresh state directory
    auto first = start_up(state_dir_);
    json ready = next_event(*first);
    ASSERT_TRUE(ready.is_object());
    entity_hex = ready["entity_id"];
    first->send_signal(SIGINT);
    EXPECT_EQ(next_event(*first)["event"], "stopped");
    ASSERT_EQ(first->wait_exit(kExitLimit), 0);
  }
  auto entity_bytes = hex_decode_array<32>(entity_hex);
  ASSERT_TRUE(entity_bytes.ok());
  const EntityId entity(*entity_bytes);
  ByteArray<32> seed;
  seed.fill(0x4F);
  const OrgKeypair org = OrgKeypair::from_seed(seed);
  const std::string authority = authority_dir_of(state_dir_);
  auto cert = OrgMembershipCert::issue(org, entity, 3, 3600);
  ASSERT_TRUE(cert.ok());
  auto adopted = normalize_authority_directory(authority, *cert, entity, 0, nullptr, nullptr);
  ASSERT_TRUE(adopted.ok()) << adopted.error().message();
  const std::string org_hex = hex_encode(org.org_id());

  // One full run per state: start, let the caller check the ready line, compare it with `node
  // status`, then stop by SIGTERM. The files are changed only between runs. A failed ASSERT in
  // here leaves the lambda, not the test.
  auto start_and_stop = [&](const std::function<void(const json&)>& check) {
    auto node = start_up(state_dir_);
    json ready = next_event(*node);
    ASSERT_TRUE(ready.is_object());
    EXPECT_EQ(ready["event"], "ready");
    check(ready);
    auto status = run({"node", "status", "--state-dir", state_dir_, "--output", "json"});
    ASSERT_EQ(status.exit_code, 0) << status.err;
    json s = json::parse(status.out);
    // value() supplies null for a key the ready line leaves out, so a field that is absent there
    // matches a null in the status output.
    EXPECT_EQ(s["node"]["org"], ready.value("org", json()));
    EXPECT_EQ(s.value("org", json()), ready.value("org", json()));
    EXPECT_EQ(s["node"]["org_state"], ready.value("org_state", json()));
    node->send_signal(SIGTERM);
    EXPECT_EQ(next_event(*node)["event"], "stopped");
    EXPECT_EQ(node->wait_exit(kExitLimit), 0);
  };

  // Adopted: the node reports its org and no org state.
  start_and_stop([&](const json& ready) {
    EXPECT_EQ(ready["org"], org_hex);
    EXPECT_FALSE(ready.contains("org_state"));
  });

  // A floor above the certificate: the node runs without the authority.
  {
    // The certificate has generation 3 and this raises the entity's floor to 5. As 3 is below 5,
    // the next start treats the membership as revoked.
    auto store = RevocationStore::open_existing(authority + "/revocation-state.json");
    ASSERT_TRUE(store.ok()) << store.error().message();
    auto bundle = OrgFloors::issue(org, {{entity, 5}});
    ASSERT_TRUE(bundle.ok());
    ASSERT_TRUE((*store)->apply_bundle(*bundle).ok());
  }
  start_and_stop([&](const json& ready) {
    EXPECT_FALSE(ready.contains("org"));
    EXPECT_EQ(ready["org_state"]["state"], "revoked");
    EXPECT_EQ(ready["org_state"]["detail"],
              "owner certificate generation 3 is below the persisted revocation floor 5");
  });

  // A membership that no longer verifies (expired long ago): "invalid".
  auto expired = OrgMembershipCert::issue_at(org, entity, 6, 60, 1'000'000'000);
  // Generation 6 is above the floor of 5, so the revocation check no longer applies and the expiry
  // is what the node reports. With generation 3 the state would still be "revoked".
  ASSERT_TRUE(expired.ok());
  NodeAuthorityConfig config{1, org.org_id(), *expired, 0};
  const Bytes text = serialize_node_authority_config(config);
  testing::write_text(authority + "/owner-membership.json", std::string(text.begin(), text.end()));
  start_and_stop([&](const json& ready) {
    EXPECT_FALSE(ready.contains("org"));
    EXPECT_EQ(ready["org_state"]["state"], "invalid");
    EXPECT_NE(ready["org_state"]["detail"].get<std::string>().find("owner certificate invalid: "),
              std::string::npos)
        << ready["org_state"];
  });

  // Anything else ends the start: an audience key others can read.
  ASSERT_EQ(::chmod((authority + "/owner-audience.key").c_str(), 0644), 0);
  // The expired membership is still in place, but alone it only produced an org state. The loose
  // mode of the key file is what turns the start into a refusal.
  auto refused = run_argv(up_argv(state_dir_));
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("org authority " + authority + ": owner audience key "),
            std::string::npos)
      << refused.err;

  // An audience key of another org, owner-only: refused, naming both orgs.
  ByteArray<32> other_seed;
  other_seed.fill(0x50);
  const OrgKeypair other = OrgKeypair::from_seed(other_seed);
  const SecretBytes<OwnerAudienceCredential::kSize> foreign =
      OwnerAudienceCredential::generate(other.org_id()).encode();
  ASSERT_TRUE(write_authority_file(authority + "/owner-audience.key", foreign.span()).ok());
  // The new key file has owner-only permissions, so the start gets past the mode check of the
  // previous case and reaches the comparison of orgs.
  auto foreign_key = run_argv(up_argv(state_dir_));
  EXPECT_EQ(foreign_key.exit_code, 1);
  EXPECT_NE(foreign_key.err.find("org authority " + authority +
                                 ": the supplied org audience belongs to org " +
                                 hex_encode(other.org_id())),
            std::string::npos)
      << foreign_key.err;
}

// Compares whole strings, so it fixes the order of the keys as well as their values. Optional
// parts that the report does not set, such as `org` or `enrollment`, must not appear.
TEST(UpEventTest, EveryFormat) {
  NodeReport r;
  r.incarnation = std::string(32, 'a');
  r.pid = 7;
  r.node_id = "0x0000000000000001";
  r.entity_id = std::string(64, 'b');
  r.public_key = std::string(64, 'c');
  r.bind = "127.0.0.1:4000";
  r.psk_source = "generated";
  r.trust_domain = std::string(32, 'd');
  r.started_at = 1700000000;
  // This field already holds JSON text. In the expected line it stands as a nested object, not as
  // a quoted string, and the YAML form has to show it as a nested mapping.
  r.org_state = R"({"detail":"left org ? at unix 0; a new approved org link rejoins","state":"left"})";
  OutValue ev = up_event_record("ready", r, "/s");
  const std::string line =
      R"({"event":"ready","incarnation":")" + r.incarnation + R"(","pid":7,"node_id":")" +
      r.node_id + R"(","entity_id":")" + r.entity_id + R"(","public_key":")" + r.public_key +
      R"(","bind":"127.0.0.1:4000","psk_source":"generated","trust_domain":")" +
      r.trust_domain + R"(","started_at":1700000000,"org_state":)" + *r.org_state +
      R"(,"state_dir":"/s"})" + "\n";
  // An event is one compact JSON line in all four formats, Table and Text included, so a program
  // that reads line by line works with each of them. YAML alone differs, with a document marker
  // before each event.
  for (OutputFormat f :
       {OutputFormat::Json, OutputFormat::Ndjson, OutputFormat::Table, OutputFormat::Text}) {
    SCOPED_TRACE(static_cast<int>(f));
    auto text = render_event(ev, f);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, line);
  }
  auto yaml = render_event(ev, OutputFormat::Yaml);
  ASSERT_TRUE(yaml.ok());
  EXPECT_EQ(yaml->rfind("---\nevent: ready\n", 0), 0u) << *yaml;
  EXPECT_NE(yaml->find("org_state:\n  detail: "), std::string::npos) << *yaml;
  EXPECT_NE(yaml->find("state_dir: /s\n"), std::string::npos) << *yaml;
}

// Commands that attach to a running `up` come and go on ephemeral keys: once
// they have gone, the node holds no more than it did before them.
const std::string kAttachPsk(64, 'e');
// Attaches before the baseline: the node's first sessions size its tables,
// arenas and thread caches.
constexpr int kAttachWarmups = 40;
// Real `aggregator ls --remote` processes, then the same attach made by
// in-process nodes (a process each costs too much on a loaded machine).
constexpr int kProcessAttaches = 40;
constexpr int kInProcessAttaches = 160;
// What 200 departed attachers may leave in the node's resident size: about
// half a megabyte each was the fault (94 MiB here); what is left is the
// allocator's, about 20 KiB each.
constexpr long kAttachGrowthBoundMib = 8;
// Has to match the text the node logs when a peer leaves; the test counts these lines to know how
// many sessions are over.
constexpr const char* kSessionEndedLine = "peer ended its session";

// Runs `up` with its log in a file and counts departures there. The log is the test's only view of
// when the node itself has let a session go, which can be later than the client's exit.
class AttachDepartureProcess : public test::CommandProcessTest {
 protected:
  // `up` with its standard error in a file, the node's session events logged.
  nlohmann::json start_logged_up(std::unique_ptr<test::ChildProcess>& child) {
    const std::string psk = write_owner_only("node.psk", ByteSpan(reinterpret_cast<const uint8_t*>(kAttachPsk.data()), kAttachPsk.size()));
    auto env = env_;
    // The session line comes from this debug filter. With "warn" alone the count would stay at 0
    // and the waits below would run out.
    env["ZEZ_ZORI_LOG"] = "warn,zez::adapter::zez::zori=debug";
    // A sanitizer keeps freed blocks in quarantine, where they still count as resident. Without a
    // bound that memory would look like growth of the node.
    test::bound_sanitizer_quarantine(env);
    child = std::make_unique<test::ChildProcess>(
        std::vector<std::string>{"/bin/sh", "-c", "exec \"$0\" up --bind 127.0.0.1:0 --state-dir \"$1\" --psk-from \"file:$2\" 2>\"$3\"",
                                 ZEV_EDEV_BINARY, home_ / "state", psk, log_path()},
        env);
    auto line = child->read_line();
    EXPECT_TRUE(line.has_value());
    return line ? nlohmann::json::parse(*line) : nlohmann::json();
  }
  std::string log_path() const { return home_ / "up.log"; }
  // Reads the log from its start on each call, so the result is the total since the node started,
  // with the warm-up sessions included.
  size_t ended_sessions() const {
    std::ifstream in(log_path());
    size_t n = 0;
    for (std::string line; std::getline(in, line);) n += line.find(kSessionEndedLine) != std::string::npos;
    return n;
  }
};

// Warms the node up, waits until those sessions have ended, notes the resident size, sends 40 +
// 160 = 200 more clients through, waits again and compares.
TEST_F(AttachDepartureProcess, DepartedAttachersLeaveTheNodeAsItWas) {
  std::unique_ptr<test::ChildProcess> up;
  const nlohmann::json ready = start_logged_up(up);
  ASSERT_EQ(ready["event"], "ready") << ready.dump();
  const std::vector<std::string> target = {"--node-addr", ready["bind"],     "--node-pubkey", ready["public_key"],
                                           "--node-id",   ready["node_id"], "--psk-hex",     kAttachPsk};
  auto attach_process = [&] {
    std::vector<std::string> args = {"aggregator", "ls"};
    args.insert(args.end(), target.begin(), target.end());
    auto r = run(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
  };

  auto rt = zev::testing::make_runtime(2);
  const auto addr = SocketAddr::parse(ready["bind"].get<std::string>());
  ASSERT_TRUE(addr);
  const auto key = hex_decode_array<32>(ready["public_key"].get<std::string>());
  ASSERT_TRUE(key.ok());
  // Base 16 accepts the "0x" prefix, so "0x0000000000000001" gives 1.
  const uint64_t node_id = std::stoull(ready["node_id"].get<std::string>(), nullptr, 16);
  // The attach the commands make, on a node of this process: build, routed
  // handshake, shut down.
  auto attach_in_process = [&] {
    // The coroutine may capture locals by reference because block_on returns only when it has
    // finished. Shutdown is awaited, so this side is gone before the next attach begins.
    auto done = rt->block_on([&]() -> asio::awaitable<bool> {
      RemoteAttachTarget t;
      t.bind = *SocketAddr::parse("127.0.0.1:0");
      t.node_addr = *addr;
      t.node_pubkey = *key;
      t.node_id = node_id;
      auto psk = hex_decode_array<32>(kAttachPsk);
      t.psk = SecretBytes<32>(std::span<const uint8_t, 32>(*psk));
      auto zori = co_await build_cli_zori(std::nullopt, std::move(t));
      if (!zori.ok()) co_return false;
      (void)co_await Zori::shutdown(std::move(zori).value());
      co_return true;
    });
    EXPECT_TRUE(done.ok() && *done);
  };

  // Alternates the two kinds, 20 of each, so what either needs once is already in the baseline.
  for (int i = 0; i < kAttachWarmups; ++i) {
    if (i % 2) {
      attach_process();
    } else {
      attach_in_process();
    }
  }
  // A session that was still open here would add to the baseline and hide growth later, so the
  // size is taken only after all 40 departures are logged.
  ASSERT_TRUE(zev::testing::eventually([&] { return ended_sessions() == kAttachWarmups; }, std::chrono::seconds(60)))
      << ended_sessions() << " of " << kAttachWarmups << " sessions ended";
  const std::optional<long> before = zev::testing::resident_kib(up->pid());
  ASSERT_TRUE(before);

  for (int i = 0; i < kProcessAttaches; ++i) attach_process();
  for (int i = 0; i < kInProcessAttaches; ++i) attach_in_process();
  // The log count is never reset, so the warm-up is part of the target: 40 + 40 + 160 = 240.
  constexpr size_t kAll = kAttachWarmups + kProcessAttaches + kInProcessAttaches;
  ASSERT_TRUE(zev::testing::eventually([&] { return ended_sessions() == kAll; }, std::chrono::seconds(60)))
      << ended_sessions() << " of " << kAll << " sessions ended";

  const std::optional<long> after = zev::testing::resident_kib(up->pid());
  ASSERT_TRUE(after);
  // The comparison is made only where the resident size is meaningful. The bound of 8 MiB is 8192
  // KiB, about 41 KiB for each of the 200 clients.
  if (zev::testing::resident_size_counted()) {
    EXPECT_LE(*after - *before, kAttachGrowthBoundMib * 1024)
        << "up grew from " << *before << " KiB to " << *after << " KiB over "
        << kProcessAttaches + kInProcessAttaches << " departed attachers";
  }
  // The node still serves a newcomer.
  attach_process();
  stop(up);
}

}  // namespace
}  // namespace up_test
}  // namespace zev
