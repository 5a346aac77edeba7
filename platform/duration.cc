/*
 * Adds, scales and prints durations held as seconds plus nanoseconds, and converts them to and
 * from the runtime's signed 64-bit nanosecond count. Conversions to that count go through
 * exact_nanos, which refuses a value that does not fit; to_runtime then clamps, while
 * deadline_after passes the refusal on. Carrying and printing rely on nanos staying below one
 * second.
 */
#include "platform/duration.h"

#include <limits>
#include <type_traits>

namespace zev {

std::optional<WideDuration> WideDuration::checked_mul(uint64_t k) const {
  unsigned __int128 total =
      (static_cast<unsigned __int128>(secs) * kNanosPerSec + nanos) * static_cast<unsigned __int128>(k);
  unsigned __int128 whole = total / kNanosPerSec;
  if (whole > UINT64_MAX) return std::nullopt;
  return WideDuration{static_cast<uint64_t>(whole), static_cast<uint32_t>(total % kNanosPerSec)};
}

std::optional<WideDuration> WideDuration::checked_add(WideDuration o) const {
  uint64_t s = 0;
  if (__builtin_add_overflow(secs, o.secs, &s)) return std::nullopt;
  // Two values below 1,000,000,000 cannot overflow 32 bits and carry at most one second:
  // 700,000,000 + 600,000,000 leaves 300,000,000 and carries 1.
  uint32_t n = nanos + o.nanos;
  if (n >= kNanosPerSec) {
    n -= kNanosPerSec;
    if (__builtin_add_overflow(s, uint64_t{1}, &s)) return std::nullopt;
  }
  return WideDuration{s, n};
}

namespace {

// The duration in runtime ticks, or nullopt beyond their range.
std::optional<int64_t> exact_nanos(WideDuration d) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  if (d.secs > static_cast<uint64_t>(kMax / WideDuration::kNanosPerSec)) return std::nullopt;
  const int64_t ns = static_cast<int64_t>(d.secs) * WideDuration::kNanosPerSec;
  // The check above admits up to 9,223,372,036 seconds; at that limit only 854,775,807 further
  // nanoseconds fit.
  if (ns > kMax - d.nanos) return std::nullopt;
  return ns + d.nanos;
}

// `whole` then, when `frac` is not zero, a point and `frac` written with
// `digits` digits less its trailing zeros.
std::string with_fraction(uint64_t whole, uint64_t frac, size_t digits, const char* unit) {
  std::string out = std::to_string(whole);
  if (frac != 0) {
    std::string f = std::to_string(frac);
    // Restores leading zeros lost by to_string: for 1.05 s, 50000000 becomes 050000000, then trims
    // to 05.
    f.insert(0, digits - f.size(), '0');
    while (f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out + unit;
}

}  // namespace

Duration WideDuration::to_runtime() const {
  return Duration(exact_nanos(*this).value_or(std::numeric_limits<int64_t>::max()));
}

WideDuration WideDuration::from_runtime(Duration d) {
  if (d.count() <= 0) return {};
  return from_nanos(static_cast<uint64_t>(d.count()));
}

std::optional<Instant> deadline_after(Instant now, WideDuration d) {
  static_assert(std::is_same_v<Instant::duration, Duration>, "the runtime clock ticks in nanoseconds");
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  std::optional<int64_t> ticks = exact_nanos(d);
  if (!ticks) return std::nullopt;
  const int64_t base = now.time_since_epoch().count();
  // Subtracting from kMax avoids overflowing in the test itself. A base of zero or less needs no
  // test, since ticks is never negative.
  if (base > 0 && *ticks > kMax - base) return std::nullopt;
  return now + Duration(*ticks);
}

std::string format_duration(WideDuration d) {
  if (d.secs != 0) return with_fraction(d.secs, d.nanos, 9, "s");
  if (d.nanos >= 1'000'000) return with_fraction(d.nanos / 1'000'000, d.nanos % 1'000'000, 6, "ms");
  if (d.nanos >= 1'000) return with_fraction(d.nanos / 1'000, d.nanos % 1'000, 3, "\xC2\xB5s");
  return std::to_string(d.nanos) + "ns";
}

std::string format_duration(Duration d) { return format_duration(WideDuration::from_runtime(d)); }

}  // namespace zev
