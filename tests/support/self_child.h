// The other side of a two-process test: this test program started again to
// run one disabled test, its standard input and output pipes to us. The
// child reads requests a line at a time and answers with lines.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zev {
class ChildProcess;
}

namespace zev::testing {

class SelfChild {
 public:
  // Runs the disabled test `test` (as "Suite.DISABLED_Name") with `env` set
  // over our environment. running() is false when it could not start.
  SelfChild(const std::string& test, const std::vector<std::pair<std::string, std::string>>& env);
  ~SelfChild();
  SelfChild(const SelfChild&) = delete;
  SelfChild& operator=(const SelfChild&) = delete;

  bool running() const { return child_ != nullptr; }
  // The next line `wanted` accepts within `limit` of real time; lines before
  // it are dropped. Nothing at a timeout or the end of the child's output.
  std::optional<std::string> next_line(const std::function<bool(const std::string&)>& wanted,
                                       std::chrono::seconds limit);
  std::optional<std::string> line_starting(const std::string& prefix, std::chrono::seconds limit);
  void say(const std::string& line);
  // Waits for the child to end; its exit code (128 + signal for a signal).
  int wait_exit();
  // SIGKILL, then reaped.
  void kill_now();

 private:
  std::unique_ptr<ChildProcess> child_;
  std::string buffer_;
};

}  // namespace zev::testing
