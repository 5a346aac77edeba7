/*
 * Checks LeaseScheduler alone: it keeps at most one timer per lease, hands out due leases by
 * deadline, and tells the caller when its task must wake earlier. The tests pass the time in
 * explicitly, starting from t0, so no clock or thread is involved. An entry's token names the
 * installation that scheduled it and decides which of two requests for a lease wins.
 */
#include "core/sensing/lease_scheduler.h"

#include <gtest/gtest.h>

namespace zev {
namespace lease_scheduler_test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

LeaseKey lease(NodeId provider) { return LeaseKey::of_provider(provider, {}, {}); }

class LeaseSchedulerTest : public ::testing::Test {
 protected:
  LeaseScheduler scheduler;
  LeaseCounters counters;
  const Instant t0 = Instant{} + std::chrono::hours(2);
  const WideDuration ttl = WideDuration::from_secs(30);

  // Returns what schedule() returns: true when the task has to wake for the new timer, false when
  // the request changed nothing.
  bool regular(NodeId p, uint64_t token, WideDuration every, Instant now) {
    return scheduler.schedule(lease(p), token, every, ScheduleMode::Regular, std::nullopt, now, ttl, counters);
  }
  // Popping removes the entry, so a lease fired here is gone from the schedule until it is
  // scheduled again.
  std::vector<NodeId> fire_all(Instant now) {
    std::vector<NodeId> out;
    while (auto due = scheduler.pop_due(now)) out.push_back(due->first.provider);
    return out;
  }
};

TEST_F(LeaseSchedulerTest, EqualDeadlinesFireInSchedulingOrder) {
  // The ids are out of numeric order on purpose, so firing by id instead of by scheduling order
  // would fail the check.
  for (NodeId p : {5, 3, 9, 1}) regular(p, 1, WideDuration::from_secs(10), t0);
  regular(7, 1, WideDuration::from_secs(5), t0);
  EXPECT_TRUE(fire_all(t0 + seconds(9)) == std::vector<NodeId>{7});
  EXPECT_TRUE(fire_all(t0 + seconds(10)) == (std::vector<NodeId>{5, 3, 9, 1}));
  EXPECT_EQ(scheduler.size(), 0u);
  EXPECT_FALSE(scheduler.next_wake().has_value());
}

TEST_F(LeaseSchedulerTest, ASameTokenKeepsTheEarlierTimerAndANewerTokenWins) {
  EXPECT_TRUE(regular(1, 3, WideDuration::from_secs(10), t0));
  // Later: the earlier timer stands (and nothing to wake).
  EXPECT_FALSE(regular(1, 3, WideDuration::from_secs(20), t0));
  EXPECT_EQ(scheduler.entry(lease(1))->deadline, t0 + seconds(10));
  // Earlier: moved, and the task must wake for it.
  EXPECT_TRUE(regular(1, 3, WideDuration::from_secs(4), t0));
  EXPECT_EQ(scheduler.next_wake(), t0 + seconds(4));
  // An older installation loses to the schedule's newer one.
  EXPECT_FALSE(regular(1, 2, WideDuration::from_secs(1), t0));
  EXPECT_EQ(counters.schedule_superseded.load(), 1u);
  // A newer one replaces it whatever its deadline.
  regular(1, 8, WideDuration::from_secs(50), t0);
  EXPECT_EQ(scheduler.entry(lease(1))->token, 8u);
  EXPECT_EQ(scheduler.next_wake(), t0 + seconds(50));
  EXPECT_EQ(scheduler.size(), 1u);
  // The replaced deadlines at 4 s and 10 s have long passed by 49 s, so a leftover timer from the
  // older token would fire here.
  EXPECT_TRUE(fire_all(t0 + seconds(49)).empty());
}

TEST_F(LeaseSchedulerTest, AFullScheduleRefusesNewLeasesButReschedulesItsOwn) {
  for (NodeId p = 1; p <= LeaseScheduler::kScheduleCapacity; ++p) regular(p, 1, WideDuration::from_secs(10), t0);
  // An earlier deadline than the rest buys no place: a full schedule evicts nothing for a new
  // lease.
  regular(1000, 1, WideDuration::from_secs(1), t0);
  EXPECT_EQ(counters.schedule_full.load(), 1u);
  EXPECT_EQ(scheduler.entry(lease(1000)), nullptr);
  EXPECT_TRUE(regular(17, 1, WideDuration::from_secs(2), t0));
  EXPECT_EQ(scheduler.next_wake(), t0 + seconds(2));
  EXPECT_EQ(scheduler.size(), LeaseScheduler::kScheduleCapacity);
}

TEST_F(LeaseSchedulerTest, RegularSetsTheExpiryAndRetryHalvesTowardIt) {
  regular(1, 1, WideDuration::from_secs(10), t0);
  EXPECT_EQ(scheduler.entry(lease(1))->expiry, t0 + seconds(30));

  struct Case {
    const char* name;
    WideDuration interval;
    std::optional<Instant> expiry;
    Duration delay;
  };
  // The delay is half the interval, or half the time left to the expiry if that is shorter, cut to
  // whole milliseconds and at least 1 ms. With 10 s and an expiry 3 s away it is 1.5 s; once the
  // expiry has passed, the interval alone counts and gives 5 s; 3 s plus 1 ns halves to 1500 ms.
  const Case cases[] = {
      {"expiry 3 s away", WideDuration::from_secs(10), t0 + seconds(3), milliseconds(1500)},
      {"expiry passed", WideDuration::from_secs(10), t0 - seconds(1), seconds(5)},
      {"no expiry", WideDuration::from_secs(3), std::nullopt, milliseconds(1500)},
      {"0.6 ms becomes 1 ms", WideDuration::from_micros(1200), std::nullopt, milliseconds(1)},
      {"exactly 1 ms stays", WideDuration::from_millis(2), std::nullopt, milliseconds(1)},
      {"odd seconds", WideDuration{3, 1}, std::nullopt, milliseconds(1500)},
  };
  // Each case gets a lease of its own, since an earlier timer under the same token would stand and
  // hide the computed delay.
  NodeId p = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scheduler.schedule(lease(p), 1, c.interval, ScheduleMode::Retry, c.expiry, t0, ttl, counters);
    const ScheduleEntry* e = scheduler.entry(lease(p));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->deadline - t0, c.delay);
    EXPECT_EQ(e->expiry, c.expiry) << "a retry keeps the expiry";
    ++p;
  }
}

TEST_F(LeaseSchedulerTest, RemovalIsByTokenAndClosingIsFinal) {
  regular(1, 3, WideDuration::from_secs(10), t0);
  // Token 2 is older than the entry's 3, so a late removal from a replaced installation cannot
  // cancel the current timer.
  EXPECT_FALSE(scheduler.remove_if_token(lease(1), 2));
  EXPECT_TRUE(scheduler.remove_if_token(lease(1), 3));
  EXPECT_EQ(scheduler.size(), 0u);
  regular(2, 1, WideDuration::from_secs(10), t0);
  scheduler.close();
  EXPECT_TRUE(scheduler.closed());
  EXPECT_EQ(scheduler.size(), 0u);
  EXPECT_FALSE(regular(3, 1, WideDuration::from_secs(1), t0));
  EXPECT_EQ(scheduler.size(), 0u);
  // Well past the 10 s deadline of lease 2, which closing discarded along with its timer.
  EXPECT_FALSE(scheduler.pop_due(t0 + seconds(100)).has_value());
}

}  // namespace
}  // namespace lease_scheduler_test
}  // namespace zev
