#include "platform/coarse_clock.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace zev {
namespace {

// Drives the cache with given monotonic instants; each step says whether
// the wall clock is read and what the call returns.
TEST(CoarseClock, CacheRefreshRule) {
  struct Step {
    uint64_t mono;
    bool reads_wall;
    uint64_t result;
  };
  // The wall clock reads 100 + step number.
  const Step steps[] = {
      {5'000'000, true, 100},    // first call: nothing cached
      {5'000'000, false, 100},   // same instant
      {5'500'000, false, 100},   // 0.5 ms later
      {5'999'999, false, 100},   // 999,999 ns: still fresh
      {6'000'000, true, 104},    // 1,000,000 ns: refresh
      {6'999'999, false, 104},
      {8'000'000, true, 106},    // 2 ms later
      {7'000'000, false, 106},   // monotonic went back: keep the value
      {9'000'001, true, 108},
  };
  CoarseClockCache cache;
  for (size_t i = 0; i < std::size(steps); ++i) {
    int reads = 0;
    uint64_t got = cache.read(steps[i].mono, [&] {
      ++reads;
      return uint64_t{100 + i};
    });
    EXPECT_EQ(reads, steps[i].reads_wall ? 1 : 0) << "step " << i;
    EXPECT_EQ(got, steps[i].result) << "step " << i;
  }
}

TEST(CoarseClock, TimespecConversionClampsToU64) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    int64_t sec;
    long nsec;
    uint64_t want;
  };
  const Case cases[] = {
      {0, 0, 0},
      {1, 5, 1'000'000'005},
      {-1, 999'999'999, 0},  // before the epoch
      {18'446'744'073, 709'551'615, kMax},
      {18'446'744'073, 709'551'616, kMax},  // one past: saturates
      {18'446'744'074, 0, kMax},
      {std::numeric_limits<int64_t>::max(), 0, kMax},
  };
  for (const Case& c : cases) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(c.sec);
    ts.tv_nsec = c.nsec;
    EXPECT_EQ(timespec_to_ns(ts), c.want) << c.sec << "." << c.nsec;
  }
}

TEST(CoarseClock, ClocksReadTheirOwnTimeBase) {
  constexpr uint64_t kSecond = 1'000'000'000;
  // Reads a loaded machine may hold apart stay far below this; clocks on
  // another base differ by years.
  constexpr uint64_t kApart = 60 * kSecond;
  const uint64_t wall = wall_now_ns();
  EXPECT_GT(wall, uint64_t{1'600'000'000} * kSecond);  // Unix time, not uptime
  const uint64_t coarse = coarse_now_ns();
  EXPECT_LT(coarse > wall ? coarse - wall : wall - coarse, kApart);
  const uint64_t cw = coarse_wall_now_ns();
  EXPECT_LT(cw > wall ? cw - wall : wall - cw, kApart);

  const uint64_t a = now_ns();
  const uint64_t cm = coarse_mono_now_ns();
  const uint64_t b = now_ns();
  EXPECT_LE(a, b);
  EXPECT_LE(cm, b);
  EXPECT_LT(a - std::min(a, cm), kSecond);
  EXPECT_LT(a, uint64_t{1'600'000'000} * kSecond);  // monotonic, not Unix time

  const uint64_t res = coarse_resolution_ns();
  EXPECT_GT(res, 0u);
  EXPECT_LE(res, 100'000'000u);
}

}  // namespace
}  // namespace zev
