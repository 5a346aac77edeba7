/*
 * Captures log output in memory and checks it both as formatted lines and as records with level,
 * target and fields. A capture collects what its filter admits until it is cleared. The second
 * test keeps one capture open while four threads log and other captures come and go.
 */
#include "platform/log_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/log.h"
#include "platform/log_test_support.h"

namespace zev {
namespace {

using testing::fixed_log_clock;
using testing::parsed_log_filter;

TEST(LogCapture, CollectsExactLinesWithAFixedClock) {
  // The fixed clock makes the timestamp predictable, so whole lines can be compared.
  LogCapture cap(LogFilter::all(LogLevel::Trace), fixed_log_clock);
  ZEV_LOG_WARN("zez_zori::router", "route repair: dropped stale route", log_field("peer", log_hex(0x1f)));
  ZEV_LOG_INFO("redozu", "tick");
  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "2024-05-01T10:00:00.000001Z  WARN zez_zori::router: route repair: dropped stale route peer=0x1f");
  EXPECT_EQ(lines[1], "2024-05-01T10:00:00.000001Z  INFO redozu: tick");
  auto recs = cap.records();
  EXPECT_EQ(recs[0].level, LogLevel::Warn);
  EXPECT_EQ(recs[0].target, "zez_zori::router");
  EXPECT_EQ(recs[0].field("peer"), "0x1f");
  EXPECT_EQ(recs[0].field("missing"), std::nullopt);
  EXPECT_EQ(cap.count("tick"), 1u);
  cap.clear();
  EXPECT_EQ(cap.size(), 0u);
}

TEST(LogCapture, ThreadsLoggingWhileCapturesComeAndGo) {
  constexpr int kThreads = 4, kEach = 500;
  LogCapture whole(parsed_log_filter("zez_wire=info"));
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kEach; ++i) {
        ZEV_LOG_INFO("zez_wire::session", "concurrent", log_field("thread", t), log_field("i", i));
      }
    });
  }
  // The threads spin until this point, so that all four exist before the first one logs and their
  // work can overlap the captures made below.
  go = true;
  for (int i = 0; i < 50; ++i) LogCapture transient;  // changes the filter generation under the loggers
  for (auto& th : threads) th.join();
  // Counted after the joins, when nothing logs any more: 4 * 500 = 2000 lines, none lost and none
  // doubled by the filter changes.
  EXPECT_EQ(whole.count("concurrent"), static_cast<size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace zev
