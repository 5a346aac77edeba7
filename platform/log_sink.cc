/*
 * Sets up the process-wide log and feeds spdlog's records into it. Installing stores the filter,
 * colour, clock and sink in the shared registry under its lock, then replaces spdlog's default
 * logger with one whose sink passes each record to the log's own delivery.
 */
#include "platform/log_sink.h"

#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "platform/log_internal.h"
#include "platform/utf8.h"

namespace zev {

namespace {

class StderrSink final : public LogLineSink {
 public:
  void write_line(std::string_view line) override {
    while (!line.empty()) {
      // A write may take only part of the line, so the loop goes on with the rest. An interrupted
      // write is retried.
      ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // nowhere left to report it
      line.remove_prefix(static_cast<size_t>(n));
    }
  }
};

// Library records through the default logger of spdlog.
class ForwardSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    LogLevel level;
    switch (msg.level) {
      case spdlog::level::trace: level = LogLevel::Trace; break;
      case spdlog::level::debug: level = LogLevel::Debug; break;
      case spdlog::level::info: level = LogLevel::Info; break;
      case spdlog::level::warn: level = LogLevel::Warn; break;
      case spdlog::level::err:
      case spdlog::level::critical: level = LogLevel::Error; break;
      // Values that are not record levels, such as off, are dropped.
      default: return;
    }
    // The logger's name serves as the target, so filter directives can select on it.
    log_detail::deliver(level, std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                        std::string_view(msg.payload.data(), msg.payload.size()), {});
  }
  void flush_() override {}
};

void route_library_log() {
  try {
    auto logger = std::make_shared<spdlog::logger>("spdlog", std::make_shared<ForwardSink>());
    // Lets every level through to the sink, leaving the choice to the log's filter.
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(std::move(logger));
  } catch (const std::exception&) {
    // Library records then keep their own output; ours is unaffected.
  }
}

}  // namespace

bool install_process_log(const LogFilter& filter, bool color) {
  return install_process_log(filter, color, std::make_unique<StderrSink>());
}

bool install_process_log(const LogFilter& filter, bool color, std::unique_ptr<LogLineSink> sink,
                         LogClock clock) {
  {
    log_detail::Registry& reg = log_detail::registry();
    std::lock_guard<std::mutex> g(reg.mu);
    // The rejected sink is destroyed with the parameter, and spdlog's logger is left as it was.
    if (reg.process) return false;
    reg.process = std::make_unique<log_detail::ProcessLog>(
        log_detail::ProcessLog{filter, color, clock, std::move(sink)});
    // Must happen while reg.mu is held. The block then ends, so the lock is free before spdlog is
    // touched.
    log_detail::bump_generation();
  }
  route_library_log();
  return true;
}

bool log_color_from_no_color(std::optional<std::string_view> no_color) {
  // A value that is not UTF-8 counts as unset and leaves colour on.
  return !(no_color && !no_color->empty() && is_utf8(*no_color));
}

bool log_color_from_env() {
  const char* value = std::getenv("NO_COLOR");
  // getenv gives null for an unset variable, and a string_view must not be built from null.
  return log_color_from_no_color(value ? std::optional<std::string_view>(value) : std::nullopt);
}

}  // namespace zev
