/*
 * Arithmetic, conversion and text for a duration held as whole seconds plus a nanosecond part that
 * stays below one second. Conversion to the runtime's signed 64-bit nanosecond count clamps at the
 * maximum instead of failing, and deadline_after relies on that clamp to refuse deadlines it
 * cannot represent.
 */
#include "core/zori/node_duration.h"

#include <limits>

namespace zev {

std::optional<NodeDuration> NodeDuration::checked_mul(uint64_t k) const {
  unsigned __int128 total =
      (static_cast<unsigned __int128>(secs) * kNanosPerSec + nanos) * static_cast<unsigned __int128>(k);
  unsigned __int128 whole = total / kNanosPerSec;
  if (whole > UINT64_MAX) return std::nullopt;
  // 1.5 s times 3 is 4,500,000,000 ns, which splits into 4 s and 500,000,000 ns.
  return NodeDuration{static_cast<uint64_t>(whole), static_cast<uint32_t>(total % kNanosPerSec)};
}

std::optional<NodeDuration> NodeDuration::checked_add(NodeDuration o) const {
  uint64_t s = 0;
  if (__builtin_add_overflow(secs, o.secs, &s)) return std::nullopt;
  // Two parts below one second sum to at most 1,999,999,998, which fits 32 bits and needs at most
  // one carry.
  uint32_t n = nanos + o.nanos;
  if (n >= kNanosPerSec) {
    n -= kNanosPerSec;
    // The carry can overflow by itself when the seconds already sum to UINT64_MAX.
    if (__builtin_add_overflow(s, uint64_t{1}, &s)) return std::nullopt;
  }
  return NodeDuration{s, n};
}

Duration NodeDuration::to_runtime() const {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // The limit is 9,223,372,036 s; up to it the multiplication below cannot overflow, and at it
  // only 854,775,807 ns still fit.
  if (secs > static_cast<uint64_t>(kMax / kNanosPerSec)) return Duration(kMax);
  int64_t ns = static_cast<int64_t>(secs) * kNanosPerSec;
  if (ns > kMax - nanos) return Duration(kMax);
  return Duration(ns + nanos);
}

NodeDuration NodeDuration::from_runtime(Duration d) {
  if (d.count() <= 0) return {};
  return from_nanos(static_cast<uint64_t>(d.count()));
}

std::string NodeDuration::to_string() const {
  if (nanos == 0) return std::to_string(secs) + "s";
  if (secs == 0) {
    if (nanos % 1'000'000 == 0) return std::to_string(nanos / 1'000'000) + "ms";
    if (nanos % 1000 == 0) return std::to_string(nanos / 1000) + "us";
    return std::to_string(nanos) + "ns";
  }
  std::string frac = std::to_string(nanos);
  // Leading zeros carry the place value: 1 s and 50,000,000 ns pads to "050000000", is trimmed to
  // "05" and gives "1.05s".
  frac.insert(0, 9 - frac.size(), '0');
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  return std::to_string(secs) + "." + frac + "s";
}

std::optional<Instant> deadline_after(Instant now, NodeDuration d) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t room = kMax - now.time_since_epoch().count();
  Duration rt = d.to_runtime();
  // Equality is refused too, so with now at the epoch the clamped maximum never passes for a real
  // deadline.
  if (rt.count() >= room) {
    // to_runtime clamps; a clamped or too large value cannot be represented.
    return std::nullopt;
  }
  return now + rt;
}

}  // namespace zev
