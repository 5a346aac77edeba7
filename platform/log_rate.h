// The rate rule for log lines that outside traffic can trigger, apart from
// the log itself so that a table that counts its own events need not
// include it (ZEV_LOG_COUNTED expands to platform/log.h's ZEV_LOG).
#pragma once

#include <atomic>
#include <cstdint>

namespace zev {

// The one rate rule for lines that outside traffic can trigger: each such
// event is counted, and a line is written at the 1st, 2nd, 4th, 8th, ...
// of them, carrying the count, so a flood of n events costs log2(n) lines.
// A module that keeps its own counter (a per-session or reported one) asks
// hits() about its new value.
class LogPowersOfTwo {
 public:
  // The new count when it is a power of two, else 0.
  uint64_t tick() {
    const uint64_t n = count_.fetch_add(1, std::memory_order_relaxed) + 1;
    return hits(n) ? n : 0;
  }
  uint64_t count() const { return count_.load(std::memory_order_relaxed); }
  static constexpr bool hits(uint64_t count) { return count != 0 && (count & (count - 1)) == 0; }

 private:
  std::atomic<uint64_t> count_{0};
};

// The rule's other form, for a line that must name each offender: at most
// one line per interval per holder of `stamp` (a session, a peer), by the
// caller's clock. True when this call is the one to log; the first call
// always is.
inline bool log_once_per_interval(std::atomic<uint64_t>& stamp, uint64_t now_ns, uint64_t interval_ns) {
  uint64_t last = stamp.load(std::memory_order_relaxed);
  if (last != 0 && (now_ns <= last || now_ns - last < interval_ns)) return false;
  return stamp.compare_exchange_strong(last, now_ns == 0 ? 1 : now_ns, std::memory_order_relaxed);
}

}  // namespace zev

// Counts the events of this call site and logs at powers of two of their
// count (LogPowersOfTwo), with the count as the field `count`.
#define ZEV_LOG_COUNTED(level_, target_, message_, ...)                                  \
  do {                                                                                   \
    static constinit ::zev::LogPowersOfTwo zev_log_counted_;                             \
    if (const uint64_t zev_log_n_ = zev_log_counted_.tick()) {                           \
      ZEV_LOG(level_, target_, message_ __VA_OPT__(, ) __VA_ARGS__,                      \
              ::zev::log_field("count", zev_log_n_));                                    \
    }                                                                                    \
  } while (0)
