/*
 * Checks that names beyond the limit share one overflow record, and that latencies at and just
 * past a bucket's edge are sorted correctly.
 */
#include "core/rpc/service_stats.h"

#include <gtest/gtest.h>

#include <string>

namespace zev {
namespace {

TEST(ServiceStats, OneRecordPerNameThenOverflow) {
  ServiceStatsRegistry reg;
  const auto a = reg.entry("svc.a");
  EXPECT_EQ(reg.entry("svc.a"), a);
  // Starts at 1 because svc.a already holds one of the kMaxNamed places; the next new name
  // therefore overflows.
  for (size_t i = 1; i < ServiceStatsRegistry::kMaxNamed; ++i) reg.entry("n" + std::to_string(i));
  EXPECT_EQ(reg.size(), ServiceStatsRegistry::kMaxNamed);
  const auto extra = reg.entry("one.too.many");
  EXPECT_EQ(reg.entry("another.one"), extra);
  EXPECT_EQ(reg.entry(ServiceStatsRegistry::kOverflowName), extra);
  EXPECT_NE(extra, a);
  EXPECT_EQ(reg.entry("svc.a"), a);  // a known name keeps its record
  EXPECT_EQ(reg.size(), ServiceStatsRegistry::kMaxNamed + 1);
}

TEST(ServiceStats, LatencyBuckets) {
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  struct Case {
    Duration d;
    size_t bucket;
  };
  // Upper edges are inclusive: 5 ms falls in bucket 0 and one nanosecond more in bucket 1.
  const Case cases[] = {
      {Duration::zero(), 0},
      {milliseconds(5), 0},
      {nanoseconds(5'000'001), 1},
      {milliseconds(1000), 7},
      {std::chrono::seconds(10), 10},
      {milliseconds(10'001), 11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.d.count());
    EXPECT_EQ(rpc_latency_bucket(c.d), c.bucket);
  }
}

}  // namespace
}  // namespace zev
