/*
 * Starts the running test binary again on one test and talks to it over pipes, a line at a time.
 * Output collects in a buffer that outlives each call, so text after an accepted line is kept for
 * the next. If the start failed, reads give nothing, writes do nothing and the exit code is -1.
 */
#include "support/self_child.h"

#include <poll.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "platform/child_process.h"

namespace zev::testing {

SelfChild::SelfChild(const std::string& test, const std::vector<std::pair<std::string, std::string>>& env) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // A sharded run's settings would leave the child's one test to another shard.
  std::vector<std::pair<std::string, std::string>> all = {{"GTEST_TOTAL_SHARDS", "1"}, {"GTEST_SHARD_INDEX", "0"}};
  all.insert(all.end(), env.begin(), env.end());
  auto spawned = ChildProcess::spawn(
      ChildCommand{self, {"--gtest_filter=" + test, "--gtest_also_run_disabled_tests"}, std::move(all)});
  if (spawned.ok()) child_ = std::move(spawned).value();
}

// Defined here because the header only forward-declares ChildProcess, and destroying the
// unique_ptr needs the complete type.
SelfChild::~SelfChild() = default;

std::optional<std::string> SelfChild::next_line(const std::function<bool(const std::string&)>& wanted,
                                                std::chrono::seconds limit) {
  if (!child_) return std::nullopt;
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    size_t nl;
    // Buffered lines are used up before polling: with a, b and c waiting and b wanted, a is
    // dropped, b returned and c kept.
    while ((nl = buffer_.find('\n')) != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      if (wanted(line)) return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{child_->stdout_fd(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char buf[4096];
    const ssize_t n = ::read(child_->stdout_fd(), buf, sizeof buf);
    // At the end of output, a last piece without a newline is not returned as a line.
    if (n <= 0) return std::nullopt;
    buffer_.append(buf, static_cast<size_t>(n));
  }
}

std::optional<std::string> SelfChild::line_starting(const std::string& prefix, std::chrono::seconds limit) {
  return next_line([&](const std::string& line) { return line.rfind(prefix, 0) == 0; }, limit);
}

void SelfChild::say(const std::string& line) {
  if (!child_ || child_->stdin_fd() < 0) return;
  const std::string l = line + "\n";
  (void)!::write(child_->stdin_fd(), l.data(), l.size());
}

int SelfChild::wait_exit() {
  if (!child_) return -1;
  // Checks every 5 ms with no time limit, so the child must already be on its way to ending.
  for (;;) {
    if (auto code = child_->try_wait()) return *code;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void SelfChild::kill_now() {
  if (child_) (void)child_->kill_and_wait();
}

}  // namespace zev::testing
