// Clocks in nanoseconds.
//
//   now_ns()             monotonic (CLOCK_MONOTONIC: stops while the machine
//                        sleeps), full resolution, about 20 ns a call.
//   wall_now_ns()        Unix time (CLOCK_REALTIME), full resolution.
//   coarse_mono_now_ns() CLOCK_MONOTONIC_COARSE: advances once per kernel
//                        tick (1 to 10 ms, see coarse_resolution_ns()).
//   coarse_wall_now_ns() CLOCK_REALTIME_COARSE, same tick.
//   coarse_now_ns()      Unix time for stamping hot paths: a per-thread cached
//                        wall reading, refreshed when more than 999,999 ns of
//                        monotonic time have passed since the thread last read
//                        the wall clock. At most about 1 ms stale; two calls on
//                        one thread within a millisecond return the same value.
//
// Unix readings before the epoch give 0; readings beyond u64 saturate.
#pragma once

#include <cstdint>
#include <ctime>

namespace zev {

uint64_t now_ns();
uint64_t wall_now_ns();
uint64_t coarse_mono_now_ns();
uint64_t coarse_wall_now_ns();
uint64_t coarse_now_ns();

// Tick of the coarse clocks.
uint64_t coarse_resolution_ns();

// A timespec as nanoseconds: 0 before the epoch, saturating at UINT64_MAX.
uint64_t timespec_to_ns(const timespec& ts);

// The refresh rule of coarse_now_ns, apart from the real clocks so that it
// can be driven by given instants.
struct CoarseClockCache {
  static constexpr uint64_t kMaxAgeNs = 999'999;

  bool set = false;
  uint64_t refreshed_at = 0;  // monotonic instant of the last wall read
  uint64_t value = 0;         // Unix ns read then

  // Returns the cached value or, when it has expired, read_wall() stored
  // with the instant mono_now.
  template <class ReadWall>
  uint64_t read(uint64_t mono_now, ReadWall&& read_wall) {
    if (set && (mono_now < refreshed_at || mono_now - refreshed_at <= kMaxAgeNs)) return value;
    value = read_wall();
    refreshed_at = mono_now;
    set = true;
    return value;
  }
};

}  // namespace zev
