// The process-wide log: events that pass its filter go, one line each, to
// standard error (or to a sink a test installs).
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "platform/log_filter.h"
#include "platform/log_format.h"

namespace zev {

// Receives finished lines (with their "\n"). Called with the log's lock held,
// so it must not log itself.
class LogLineSink {
 public:
  virtual ~LogLineSink() = default;
  virtual void write_line(std::string_view line) = 0;
};

// Installs the process-wide log on standard error. The first install wins;
// later ones are discarded and return false. The default logger of the
// library logging used by dependencies is routed into the same filter and
// output, with target "spdlog".
bool install_process_log(const LogFilter& filter, bool color);
bool install_process_log(const LogFilter& filter, bool color, std::unique_ptr<LogLineSink> sink,
                         LogClock clock = nullptr);

// Colour is on unless NO_COLOR holds a non-empty UTF-8 value.
bool log_color_from_no_color(std::optional<std::string_view> no_color);
bool log_color_from_env();

}  // namespace zev
