// Durations of configuration and command-line values: whole seconds (u64)
// plus nanoseconds below one second. Wider than the runtime's nanosecond
// Duration, so that "the largest representable duration" can mean "never".
// And the one text form of a duration, for messages and logs.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/clock.h"

namespace zev {

struct WideDuration {
  uint64_t secs = 0;
  uint32_t nanos = 0;  // below 1,000,000,000

  static constexpr uint32_t kNanosPerSec = 1'000'000'000;

  static constexpr WideDuration from_secs(uint64_t s) { return {s, 0}; }
  static constexpr WideDuration from_millis(uint64_t ms) {
    return {ms / 1000, static_cast<uint32_t>((ms % 1000) * 1'000'000)};
  }
  static constexpr WideDuration from_micros(uint64_t us) {
    return {us / 1'000'000, static_cast<uint32_t>((us % 1'000'000) * 1000)};
  }
  static constexpr WideDuration from_nanos(uint64_t ns) {
    return {ns / kNanosPerSec, static_cast<uint32_t>(ns % kNanosPerSec)};
  }
  static constexpr WideDuration zero() { return {}; }
  static constexpr WideDuration max() { return {UINT64_MAX, kNanosPerSec - 1}; }

  constexpr bool is_zero() const { return secs == 0 && nanos == 0; }
  constexpr bool is_max() const { return *this == max(); }

  // The product, or nullopt when it does not fit.
  std::optional<WideDuration> checked_mul(uint64_t k) const;
  // The product, clamped to max().
  WideDuration saturating_mul(uint64_t k) const { return checked_mul(k).value_or(max()); }
  std::optional<WideDuration> checked_add(WideDuration o) const;

  // As a runtime duration; values beyond its range are clamped to its largest.
  Duration to_runtime() const;
  static WideDuration from_runtime(Duration d);  // negative counts as zero

  friend constexpr bool operator==(const WideDuration&, const WideDuration&) = default;
  friend constexpr auto operator<=>(const WideDuration&, const WideDuration&) = default;
};

// `now + d` on the runtime clock; nullopt when that instant cannot be
// represented (which callers take as "no deadline" or refuse).
std::optional<Instant> deadline_after(Instant now, WideDuration d);

// In the largest unit the value reaches (s, ms, µs, ns) with the fraction's
// trailing zeros dropped: "5s", "1.5s", "250ms", "1.5ms", "10µs", "0ns".
// A negative runtime duration prints as zero.
std::string format_duration(WideDuration d);
std::string format_duration(Duration d);

}  // namespace zev
