#include "core/sensing/lease_state.h"

#include <gtest/gtest.h>

namespace zev {
namespace lease_state_test {
namespace {

// The task starts at most once, and only once the node can run it.
TEST(LeaseState, TheTaskStartsOnceTheNodeCanRunIt) {
  LeaseState leases;
  ensure_lease_task(leases);
  EXPECT_FALSE(leases.task.has_value());
  int started = 0;
  leases.start_task = [&] {
    ++started;
    return JoinHandle<void>();
  };
  ensure_lease_task(leases);
  ensure_lease_task(leases);
  EXPECT_EQ(started, 1);
  EXPECT_TRUE(leases.task.has_value());
  EXPECT_EQ(leases.limits.distinct_leases, LeaseScheduler::kScheduleCapacity);
}

}  // namespace
}  // namespace lease_state_test
}  // namespace zev
