// Structured diagnostic log: level, target (module path of the origin),
// message and named fields, written one line per event to standard error.
//
//   ZEV_LOG_WARN("zez_zori::router", "route repair: dropped stale route",
//                log_field("peer", log_hex(id)), log_field("hops", hops));
//
// A call whose level the filter drops costs two relaxed atomic loads: each
// call site keeps its answer together with the filter generation it was
// computed for, and recomputes only when a log or a capture is installed or
// removed. Message and field expressions are not evaluated then.
//
// Filter directives (comma-separated, whitespace around each is ignored):
//   level                      every target
//   target[=level]             targets beginning with `target` (no level: trace)
//   target[span{f=v,g}]=level  as above, but only inside an enclosing span
//                              named `span` whose field f formats as v (or
//                              fully matches v as a regular expression) and
//                              which has a field g; the span name, the fields
//                              and the target are each optional
// Levels: trace, debug, info, warn, error, off (any case) or 0 (off) to
// 5 (trace). Targets are text of letters, digits and `_ : - .`. Among
// span-free directives the most specific (longest) matching target wins, a
// later one winning a tie; an event none matches is dropped. A span directive
// additionally lets an event through when it is inside a matching span and
// the level allows it. An empty text is a valid filter that drops everything.
//
// Spans are per thread. A span may end on another thread than the one that
// entered it (it is then taken off its own thread's stack), but events only
// see the spans entered on their own thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace zev {

// `off` only appears in filters; events have one of the other five.
enum class LogLevel : uint8_t { trace, debug, info, warn, error, off };

// "trace", "debug", "info", "warn", "error", "off".
std::string_view log_level_name(LogLevel level);
// Names in any case, or the digits 0 (off) to 5 (trace).
std::optional<LogLevel> parse_log_level(std::string_view text);

// A u64 printed as lowercase hexadecimal with "0x" and no padding.
struct LogHex {
  uint64_t value;
};
constexpr LogHex log_hex(uint64_t v) { return LogHex{v}; }

// A field value. Text is not copied: it must live until the call returns.
class LogValue {
 public:
  enum class Kind : uint8_t { text, sint, uint, hex, boolean, real };

  LogValue(std::string_view s) : kind_(Kind::text), text_(s) {}
  LogValue(const char* s) : kind_(Kind::text), text_(s) {}
  LogValue(const std::string& s) : kind_(Kind::text), text_(s) {}
  LogValue(bool b) : kind_(Kind::boolean) { u_ = b ? 1 : 0; }
  LogValue(double d) : kind_(Kind::real) { d_ = d; }
  LogValue(float d) : kind_(Kind::real) { d_ = d; }
  LogValue(LogHex h) : kind_(Kind::hex) { u_ = h.value; }
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
  LogValue(T v) {
    if constexpr (std::is_signed_v<T>) {
      kind_ = Kind::sint;
      i_ = static_cast<int64_t>(v);
    } else {
      kind_ = Kind::uint;
      u_ = static_cast<uint64_t>(v);
    }
  }

  Kind kind() const { return kind_; }
  std::string_view text() const { return text_; }
  int64_t sint() const { return i_; }
  uint64_t uint() const { return u_; }
  double real() const { return d_; }
  bool boolean() const { return u_ != 0; }

  // As written in a log line (text with control characters escaped).
  std::string to_string() const;

 private:
  Kind kind_;
  union {
    int64_t i_;
    uint64_t u_ = 0;
    double d_;
  };
  std::string_view text_;
};

struct LogField {
  std::string_view name;
  LogValue value;
};

template <class T>
LogField log_field(std::string_view name, const T& value) {
  return LogField{name, LogValue(value)};
}

// ---- filter ----

struct LogFieldMatch {
  std::string name;
  std::optional<std::string> value;  // absent: the field only has to exist
};

struct LogDirective {
  std::optional<std::string> target;
  bool in_span = false;                  // a [...] part was given
  std::optional<std::string> span_name;  // absent: any span
  std::vector<LogFieldMatch> fields;
  LogLevel level = LogLevel::trace;
};

class LogFilter {
 public:
  // No directives: every event is dropped.
  LogFilter();

  // Error text names the first directive that does not parse.
  static Result<LogFilter, std::string> parse(std::string_view text);
  // A single bare level.
  static LogFilter all(LogLevel level);

  const std::vector<LogDirective>& directives() const;

  // Outside every span.
  bool enabled(std::string_view target, LogLevel level) const;
  // Inside the spans the calling thread has entered.
  bool enabled_here(std::string_view target, LogLevel level) const;

  // Directives as text, parseable again.
  std::string to_string() const;

  struct Impl;

 private:
  explicit LogFilter(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  friend class LogFilterAccess;
  std::shared_ptr<const Impl> impl_;
};

// -q/-v to a level: verbose 0 gives error with quiet, warn without; 1 info,
// 2 debug, 3 and more trace (quiet counts only without -v).
LogLevel level_from_counts(bool quiet, unsigned verbose);
// "zez=<level>,zez_sdk=<level>".
std::string default_filter_text(LogLevel level);
LogFilter default_filter(LogLevel level);
// The filter for a raw ZEZ_ZORI_LOG value: used when present, UTF-8 and
// parseable; otherwise the default filter for `fallback` (silently).
LogFilter log_filter_from_env_value(std::optional<std::string_view> value, LogLevel fallback);
LogFilter log_filter_from_env(LogLevel fallback);
// Colour is on unless NO_COLOR holds a non-empty UTF-8 value.
bool log_color_from_no_color(std::optional<std::string_view> no_color);
bool log_color_from_env();

// ---- output ----

// Microseconds since the Unix epoch: wide enough for years past 9999.
using LogTime = std::chrono::sys_time<std::chrono::microseconds>;
using LogClock = LogTime (*)();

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

// "2024-05-01T10:00:00.000001Z"; years above 9999 as "+10000-...".
std::string format_log_timestamp(LogTime t);
// One full line with its "\n". `spans` is the text of current_log_spans().
std::string format_log_line(LogTime t, LogLevel level,
                            std::string_view spans, std::string_view target,
                            std::string_view message, std::span<const LogField> fields,
                            bool color);

// ---- spans ----

// Enters a span for the calling thread until destroyed; field values are
// copied.
class LogSpan {
 public:
  explicit LogSpan(std::string_view name, std::initializer_list<LogField> fields = {});
  ~LogSpan();
  LogSpan(const LogSpan&) = delete;
  LogSpan& operator=(const LogSpan&) = delete;

  struct Stack;

 private:
  std::shared_ptr<Stack> stack_;
  uint64_t id_;
};

// The calling thread's spans as written in a line: "outer{a=1}:inner:".
std::string current_log_spans();

// ---- call sites ----

namespace log_detail {
// Bumped (under the log's lock) whenever the set of outputs or filters changes.
extern std::atomic<uint32_t> g_generation;
inline constexpr uint32_t kOff = 1, kOn = 2, kMaybe = 3;  // kMaybe: depends on spans
}  // namespace log_detail

class LogSite {
 public:
  constexpr LogSite(std::string_view target, LogLevel level) : target_(target), level_(level) {}

  bool enabled() {
    uint32_t s = state_.load(std::memory_order_relaxed);
    if ((s >> 2) == log_detail::g_generation.load(std::memory_order_relaxed)) {
      return (s & 3) >= log_detail::kOn;
    }
    return refresh();
  }

  std::string_view target() const { return target_; }
  LogLevel level() const { return level_; }

 private:
  bool refresh();
  std::string_view target_;
  LogLevel level_;
  std::atomic<uint32_t> state_{0};
};

void log_emit_fields(LogSite& site, std::string_view message, std::span<const LogField> fields);

template <class... F>
void log_emit(LogSite& site, std::string_view message, const F&... fields) {
  static_assert((std::is_same_v<F, LogField> && ...), "log fields are made with log_field()");
  const std::array<LogField, sizeof...(F)> all{fields...};
  log_emit_fields(site, message, all);
}

// For targets only known at run time (no per-site cache).
bool log_enabled(LogLevel level, std::string_view target);
void log_event(LogLevel level, std::string_view target, std::string_view message,
               std::span<const LogField> fields = {});

// ---- rate helpers ----

// True only for the first call.
class LogOnce {
 public:
  bool first() { return !done_.exchange(true, std::memory_order_relaxed); }
  bool done() const { return done_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> done_{false};
};

// Counts occurrences; true on the 1st and on every n-th (n, 2n, ...).
class LogEveryN {
 public:
  constexpr explicit LogEveryN(uint64_t n = 64) : n_(n == 0 ? 1 : n) {}
  bool tick() { return hits(count_.fetch_add(1, std::memory_order_relaxed) + 1, n_); }
  uint64_t count() const { return count_.load(std::memory_order_relaxed); }
  // For modules that keep their own counter.
  static constexpr bool hits(uint64_t count, uint64_t n) {
    return count == 1 || (n != 0 && count != 0 && count % n == 0);
  }

 private:
  std::atomic<uint64_t> count_{0};
  uint64_t n_;
};

// ---- capture for tests ----

struct CapturedLog {
  LogLevel level = LogLevel::info;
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

#define ZEV_LOG(level_, target_, ...)                                          \
  do {                                                                         \
    static constinit ::zev::LogSite zev_log_site_{target_, level_};            \
    if (zev_log_site_.enabled()) ::zev::log_emit(zev_log_site_, __VA_ARGS__);  \
  } while (0)

#define ZEV_LOG_TRACE(target_, ...) ZEV_LOG(::zev::LogLevel::trace, target_, __VA_ARGS__)
#define ZEV_LOG_DEBUG(target_, ...) ZEV_LOG(::zev::LogLevel::debug, target_, __VA_ARGS__)
#define ZEV_LOG_INFO(target_, ...) ZEV_LOG(::zev::LogLevel::info, target_, __VA_ARGS__)
#define ZEV_LOG_WARN(target_, ...) ZEV_LOG(::zev::LogLevel::warn, target_, __VA_ARGS__)
#define ZEV_LOG_ERROR(target_, ...) ZEV_LOG(::zev::LogLevel::error, target_, __VA_ARGS__)

// Logs only the first time this call site is reached.
#define ZEV_LOG_ONCE(level_, target_, ...)                  \
  do {                                                      \
    static ::zev::LogOnce zev_log_once_;                    \
    if (zev_log_once_.first()) ZEV_LOG(level_, target_, __VA_ARGS__); \
  } while (0)

// Enters a span for the rest of the enclosing block.
#define ZEV_LOG_SPAN(name_, ...) \
  ::zev::LogSpan ZEV_CONCAT(zev_log_span_, __LINE__) { name_, { __VA_ARGS__ } }
