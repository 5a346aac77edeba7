/*
 * Reads the kernel's clocks and folds each reading into one 64-bit nanosecond count, with a
 * per-thread cache in front of the wall clock for frequent callers.
 */
#include "platform/coarse_clock.h"

#include <limits>

namespace zev {
namespace {

uint64_t read_clock(clockid_t id) {
  timespec ts{};
  ::clock_gettime(id, &ts);
  return timespec_to_ns(ts);
}

}  // namespace

uint64_t timespec_to_ns(const timespec& ts) {
  if (ts.tv_sec < 0) return 0;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const uint64_t sec = static_cast<uint64_t>(ts.tv_sec);
  const uint64_t nsec = static_cast<uint64_t>(ts.tv_nsec);
  // 18,446,744,073 s is the largest count whose product fits; it leaves room for 709,551,615 ns,
  // which the final comparison checks.
  if (sec > kMax / 1'000'000'000) return kMax;
  const uint64_t base = sec * 1'000'000'000;
  return nsec > kMax - base ? kMax : base + nsec;
}

uint64_t now_ns() { return read_clock(CLOCK_MONOTONIC); }
uint64_t wall_now_ns() { return read_clock(CLOCK_REALTIME); }
uint64_t coarse_mono_now_ns() { return read_clock(CLOCK_MONOTONIC_COARSE); }
uint64_t coarse_wall_now_ns() { return read_clock(CLOCK_REALTIME_COARSE); }

uint64_t coarse_resolution_ns() {
  timespec ts{};
  ::clock_getres(CLOCK_MONOTONIC_COARSE, &ts);
  return timespec_to_ns(ts);
}

uint64_t coarse_now_ns() {
  // Plain data: usable in any thread-exit destructor.
  thread_local CoarseClockCache cache;
  // The wall clock is passed as a function, so it is read only when the cache is unset or expired.
  return cache.read(now_ns(), wall_now_ns);
}

}  // namespace zev
