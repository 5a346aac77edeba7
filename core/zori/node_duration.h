// Durations of the node configuration: whole seconds (u64) plus nanoseconds
// below one second. Wider than the runtime's nanosecond durations, so that
// "the largest representable duration" can mean "never".
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/clock.h"

namespace zev {

struct NodeDuration {
  uint64_t secs = 0;
  uint32_t nanos = 0;  // below 1,000,000,000

  static constexpr uint32_t kNanosPerSec = 1'000'000'000;

  static constexpr NodeDuration from_secs(uint64_t s) { return {s, 0}; }
  static constexpr NodeDuration from_millis(uint64_t ms) {
    return {ms / 1000, static_cast<uint32_t>((ms % 1000) * 1'000'000)};
  }
  static constexpr NodeDuration from_micros(uint64_t us) {
    return {us / 1'000'000, static_cast<uint32_t>((us % 1'000'000) * 1000)};
  }
  static constexpr NodeDuration from_nanos(uint64_t ns) {
    return {ns / kNanosPerSec, static_cast<uint32_t>(ns % kNanosPerSec)};
  }
  static constexpr NodeDuration zero() { return {}; }
  static constexpr NodeDuration max() { return {UINT64_MAX, kNanosPerSec - 1}; }

  constexpr bool is_zero() const { return secs == 0 && nanos == 0; }
  constexpr bool is_max() const { return *this == max(); }

  // The product, or nullopt when it does not fit.
  std::optional<NodeDuration> checked_mul(uint64_t k) const;
  // The product, clamped to max().
  NodeDuration saturating_mul(uint64_t k) const { return checked_mul(k).value_or(max()); }
  std::optional<NodeDuration> checked_add(NodeDuration o) const;

  // As a runtime duration; values beyond its range are clamped to its largest.
  Duration to_runtime() const;
  static NodeDuration from_runtime(Duration d);  // negative counts as zero

  // "5s", "100ms", "1.5s", "0ns": for log fields and test failure output.
  std::string to_string() const;

  friend constexpr bool operator==(const NodeDuration&, const NodeDuration&) = default;
  friend constexpr auto operator<=>(const NodeDuration&, const NodeDuration&) = default;
};

// `now + d` on the runtime clock; nullopt when the instant cannot be
// represented (which callers take as "no deadline").
std::optional<Instant> deadline_after(Instant now, NodeDuration d);

}  // namespace zev
