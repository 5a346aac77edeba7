// Events collected in memory, for tests that check what was logged.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/log_filter.h"
#include "platform/log_format.h"

namespace zev {

struct CapturedLog {
  LogLevel level = LogLevel::Info;
  std::string target;
  std::string spans;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string line;  // as printed without colour, without the "\n"

  std::optional<std::string> field(std::string_view name) const;
};

// Collects every event its filter passes while alive (from every thread),
// independently of the process log.
class LogCapture {
 public:
  LogCapture();  // everything, trace and up
  explicit LogCapture(LogFilter filter, LogClock clock = nullptr);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<CapturedLog> records() const;
  std::vector<std::string> lines() const;
  // Events whose message is exactly `message`.
  size_t count(std::string_view message) const;
  size_t size() const;
  void clear();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zev
