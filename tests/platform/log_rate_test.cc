#include "platform/log_rate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "platform/log.h"

namespace zev {
namespace log_rate_test {
namespace {

TEST(LogPowersOfTwo, AFloodCostsALineAtEachPowerOfTwoOfItsCount) {
  LogCapture cap;
  constexpr int kFlood = 100'000;
  for (int i = 0; i < kFlood; ++i) {
    ZEV_LOG_COUNTED(LogLevel::Warn, "zez_wire::stream", "stream evicted: max_streams cap",
                    log_field("stream_id", i));
  }
  std::vector<std::string> counts;
  for (const CapturedLog& r : cap.records()) counts.push_back(*r.field("count"));
  std::vector<std::string> want;
  for (uint64_t n = 1; n <= kFlood; n *= 2) want.push_back(std::to_string(n));
  EXPECT_EQ(counts, want);  // 17 lines
  EXPECT_EQ(cap.records()[1].field("stream_id"), "1");  // the event's own fields stay

  // A line without fields of its own carries the count alone.
  for (int i = 0; i < 3; ++i) ZEV_LOG_COUNTED(LogLevel::Info, "zez_zori", "evicted permanently-dead peer from peer map");
  EXPECT_EQ(cap.count("evicted permanently-dead peer from peer map"), 2u);

  for (auto [n, hit] : std::vector<std::pair<uint64_t, bool>>{
           {0, false}, {1, true}, {2, true}, {3, false}, {4, true}, {1023, false}, {1024, true},
           {uint64_t{1} << 63, true}, {UINT64_MAX, false}}) {
    EXPECT_EQ(LogPowersOfTwo::hits(n), hit) << n;
  }
}

// Counted from many threads at once, every event is counted and every
// power of two is written exactly once.
TEST(LogPowersOfTwo, CountsFromManyThreadsWriteEachPowerOnce) {
  LogPowersOfTwo counter;
  constexpr int kThreads = 4, kEach = 25'000;
  std::vector<std::vector<uint64_t>> hits(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        if (const uint64_t n = counter.tick()) hits[t].push_back(n);
      }
    });
  }
  for (auto& t : threads) t.join();
  std::vector<uint64_t> all;
  for (const auto& h : hits) all.insert(all.end(), h.begin(), h.end());
  std::sort(all.begin(), all.end());
  std::vector<uint64_t> want;
  for (uint64_t n = 1; n <= kThreads * kEach; n *= 2) want.push_back(n);
  EXPECT_EQ(all, want);
  EXPECT_EQ(counter.count(), uint64_t{kThreads} * kEach);
}

// The interval form: the first call logs, then nothing until a whole interval
// has passed since the last line; a clock that stands still or steps back
// logs nothing more.
TEST(LogOncePerInterval, OneLinePerIntervalPerHolder) {
  constexpr uint64_t kInterval = 1000;
  struct Step {
    uint64_t now;
    bool logs;
  };
  const Step steps[] = {
      {1, true},      // the first call
      {1, false},     // same instant
      {1000, false},  // just inside the interval
      {1001, true},   // a whole interval on
      {1500, false},
      {900, false},   // the clock stepped back
      {2001, true},   // an interval after the last line
      {2001, false},
  };
  std::atomic<uint64_t> stamp{0};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.now);
    EXPECT_EQ(log_once_per_interval(stamp, s.now, kInterval), s.logs);
  }
  // Another holder keeps its own interval.
  std::atomic<uint64_t> other{0};
  EXPECT_TRUE(log_once_per_interval(other, 2001, kInterval));
}

}  // namespace
}  // namespace log_rate_test
}  // namespace zev
