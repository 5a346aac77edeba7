/*
 * Checks what a call guard does to the shared service stats. The in-flight gauge rises when the
 * guard is built and falls when it is destroyed, while calls, latency and error counters move at
 * destruction, and only if an outcome was set.
 */
#include "core/rpc/client_call_guard.h"

#include <gtest/gtest.h>

namespace zev {
namespace {

TEST(ClientCallGuard, CountsOutcomeAndLatencyOnDrop) {
  using std::chrono::milliseconds;
  ManualClock clock;
  auto stats = std::make_shared<ServiceStats>();
  {
    ClientCallGuard g(stats, clock);
    EXPECT_EQ(stats->client_in_flight.load(), 1u);
    g.set_outcome(ClientCallOutcome::Success);
    clock.advance(std::chrono::seconds(10));
  }
  {
    ClientCallGuard g(stats, clock);
    g.set_outcome(ClientCallOutcome::Timeout);
    clock.advance(milliseconds(10'001));
  }
  {
    ClientCallGuard g(stats, clock);
    g.set_outcome(ClientCallOutcome::NoRoute);
  }
  {
    ClientCallGuard g(stats, clock);
    g.set_outcome(ClientCallOutcome::ServerStatus);
  }
  {
    ClientCallGuard g(stats, clock);
    g.set_outcome(ClientCallOutcome::Other);
  }
  EXPECT_EQ(stats->client_in_flight.load(), 0u);
  EXPECT_EQ(stats->client_calls.load(), 5u);
  EXPECT_EQ(stats->client_latency_count.load(), 5u);
  // 10 s from the success plus 10.001 s from the timeout; the other three guards end without the
  // clock moving and add nothing, so they fall in bucket 0.
  EXPECT_EQ(stats->client_latency_ns_total.load(), 20'001'000'000u);
  EXPECT_EQ(stats->client_latency_buckets[10].load(), 1u);  // exactly 10 s
  EXPECT_EQ(stats->client_latency_buckets[11].load(), 1u);  // 10.001 s
  EXPECT_EQ(stats->client_latency_buckets[0].load(), 3u);
  EXPECT_EQ(stats->client_timeouts.load(), 1u);
  EXPECT_EQ(stats->client_no_route.load(), 1u);
  EXPECT_EQ(stats->client_server_errors.load(), 1u);
  EXPECT_EQ(stats->client_other_errors.load(), 1u);
}

TEST(ClientCallGuard, WithoutOutcomeOnlyInFlightMoves) {
  ManualClock clock;
  auto stats = std::make_shared<ServiceStats>();
  {
    ClientCallGuard g(stats, clock);
    // Time passes here so that a latency recorded without an outcome would show up as a nonzero
    // total.
    clock.advance(std::chrono::seconds(1));
  }
  EXPECT_EQ(stats->client_in_flight.load(), 0u);
  EXPECT_EQ(stats->client_calls.load(), 0u);
  EXPECT_EQ(stats->client_latency_count.load(), 0u);
  EXPECT_EQ(stats->client_latency_ns_total.load(), 0u);
}

}  // namespace
}  // namespace zev
