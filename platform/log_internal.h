// What the log's own sources (platform/log*.cc) share; nothing else
// includes this.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/log.h"

namespace zev {

namespace log_detail {

struct SpanEntry {
  uint64_t id;
  std::string name;
  std::vector<std::pair<std::string, std::string>> fields;  // values already escaped
};

// Holds the calling thread's span stack still while an event is written.
class SpanView {
 public:
  SpanView();
  std::span<const SpanEntry> spans() const;

 private:
  std::shared_ptr<LogSpan::Stack> stack_;
  std::unique_lock<std::mutex> lock_;
};

// Line text (log_field.cc, log_format.cc).
void append_escaped(fmt::memory_buffer& out, std::string_view s);
void append_value(fmt::memory_buffer& out, const LogValue& v);
void append_spans(fmt::memory_buffer& out, std::span<const SpanEntry> spans);
// `spans` and `spans_text` are written one after the other.
void append_line(fmt::memory_buffer& out, LogTime t, LogLevel level, std::span<const SpanEntry> spans,
                 std::string_view spans_text, std::string_view target, std::string_view message,
                 std::span<const LogField> fields, bool color);
LogTime now_or(LogClock clock);

// Filter decisions (log_filter.cc).
bool filter_enabled(const LogFilter& filter, std::string_view target, LogLevel level,
                    std::span<const SpanEntry> spans);
bool filter_enabled_outside_spans(const LogFilter& filter, std::string_view target, LogLevel level);
// Whether some span could let this event through.
bool filter_maybe_enabled_in_spans(const LogFilter& filter, std::string_view target, LogLevel level);

// Outputs (log.cc).
struct ProcessLog {
  LogFilter filter;
  bool color;
  LogClock clock;
  std::unique_ptr<LogLineSink> sink;
};

struct Registry {
  std::mutex mu;
  std::unique_ptr<ProcessLog> process;
  std::vector<LogCapture::State*> captures;
};

Registry& registry();
// Call under registry().mu whenever the outputs or their filters change.
void bump_generation();
// Writes the event to every output whose filter passes it.
void deliver(LogLevel level, std::string_view target, std::string_view message,
             std::span<const LogField> fields);

}  // namespace log_detail

struct LogSpan::Stack {
  std::mutex mu;
  std::vector<log_detail::SpanEntry> entries;  // outermost first
  uint64_t next_id = 1;
};

struct LogCapture::State {
  LogFilter filter;
  LogClock clock = nullptr;
  std::vector<CapturedLog> records;
};

}  // namespace zev
