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
// The parts: log_field.h (levels and field values), log_filter.h (the
// filter grammar), log_format.h (timestamps and line text), log_sink.h (the
// process log and its output), log_capture.h (collecting events in tests).
// This header includes them all.
//
// Spans are per thread. A span may end on another thread than the one that
// entered it (it is then taken off its own thread's stack), but events only
// see the spans entered on their own thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/log_capture.h"
#include "platform/log_field.h"
#include "platform/log_filter.h"
#include "platform/log_format.h"
#include "platform/log_sink.h"
#include "platform/result.h"

namespace zev {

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

}  // namespace zev

#define ZEV_LOG(level_, target_, ...)                                          \
  do {                                                                         \
    static constinit ::zev::LogSite zev_log_site_{target_, level_};            \
    if (zev_log_site_.enabled()) ::zev::log_emit(zev_log_site_, __VA_ARGS__);  \
  } while (0)

#define ZEV_LOG_TRACE(target_, ...) ZEV_LOG(::zev::LogLevel::Trace, target_, __VA_ARGS__)
#define ZEV_LOG_DEBUG(target_, ...) ZEV_LOG(::zev::LogLevel::Debug, target_, __VA_ARGS__)
#define ZEV_LOG_INFO(target_, ...) ZEV_LOG(::zev::LogLevel::Info, target_, __VA_ARGS__)
#define ZEV_LOG_WARN(target_, ...) ZEV_LOG(::zev::LogLevel::Warn, target_, __VA_ARGS__)
#define ZEV_LOG_ERROR(target_, ...) ZEV_LOG(::zev::LogLevel::Error, target_, __VA_ARGS__)

// Logs only the first time this call site is reached.
#define ZEV_LOG_ONCE(level_, target_, ...)                  \
  do {                                                      \
    static ::zev::LogOnce zev_log_once_;                    \
    if (zev_log_once_.first()) ZEV_LOG(level_, target_, __VA_ARGS__); \
  } while (0)

// Enters a span for the rest of the enclosing block.
#define ZEV_LOG_SPAN(name_, ...) \
  ::zev::LogSpan ZEV_CONCAT(zev_log_span_, __LINE__) { name_, { __VA_ARGS__ } }
