#include "core/rpc/call_rpc.h"

#include <gtest/gtest.h>

#include <set>

namespace zev {
namespace {

TEST(CallRpc, TraceHeadersAndCallIds) {
  auto h = build_trace_headers({"00-abc-01", ""});
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].name, "traceparent");
  h = build_trace_headers({"", "k=v"});
  ASSERT_EQ(h.size(), 2u);
  EXPECT_TRUE(h[0].value.empty());
  EXPECT_EQ(h[1].name, "tracestate");

  std::set<uint64_t> ids;
  for (int i = 0; i < 1000; ++i) {
    const uint64_t id = next_call_id();
    EXPECT_NE(id, 0u);
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 1000u);
}

TEST(CallRpc, DeadlinesBecomeWallTime) {
  ManualClock clock{Instant{} + std::chrono::hours(1),
                    WallTime(std::chrono::nanoseconds(5'000'000'000))};
  EXPECT_EQ(deadline_to_wall_ns(clock, clock.now() + std::chrono::seconds(2)), 7'000'000'000u);
  EXPECT_EQ(deadline_to_wall_ns(clock, clock.now() - std::chrono::seconds(2)), 3'000'000'000u);
  EXPECT_EQ(deadline_to_wall_ns(clock, clock.now() - std::chrono::seconds(9)), 0u);
}

}  // namespace
}  // namespace zev
