/*
 * Checks a per-peer token budget that is charged for failed admissions and throttles a peer once
 * it has no tokens left. The tests drive it through a manual clock: failures are recorded, time
 * advances, and the remaining tokens are read back. They also cover the refusal of zero limits,
 * the cap on refill, and which peer loses its entry when the table is full.
 */
#include "core/rpc/failed_admission_budget.h"

#include <gtest/gtest.h>

namespace zev {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(FailedAdmissionBudget, EveryValueMustBePositive) {
  struct Case {
    AdmissionRateLimitConfig config;
    std::string error;
  };
  const Case cases[] = {
      {{0, 3, 1}, "invalid admission rate-limit config: max_entries must be > 0"},
      {{8, 0, 1}, "invalid admission rate-limit config: max_entries_per_caller must be > 0"},
      {{8, 3, 0}, "invalid admission rate-limit config: max_entries_per_external_org must be > 0"},
      {{1, 1, 1}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    const auto b = FailedAdmissionBudget::create(c.config);
    if (c.error.empty()) {
      EXPECT_TRUE(b.ok());
    } else {
      ASSERT_FALSE(b.ok());
      EXPECT_EQ(b.error().message(), c.error);
    }
  }
}

TEST(FailedAdmissionBudget, BurstThenThrottleThenWholeSecondRefill) {
  ManualClock clock;
  auto budget = FailedAdmissionBudget::create({16, 3, 1}).value();
  constexpr NodeId kPeer = 0xAB;
  EXPECT_FALSE(budget->check_throttled(kPeer, clock.now()));  // untracked
  for (int i = 0; i < 3; ++i) budget->record_failed_admission(kPeer, clock.now());
  EXPECT_EQ(budget->tokens(kPeer), 0u);
  clock.advance(milliseconds(500));
  EXPECT_TRUE(budget->check_throttled(kPeer, clock.now()));
  EXPECT_EQ(budget->throttled_count(), 1u);
  EXPECT_EQ(budget->tokens(kPeer), 0u);  // a throttled call charges nothing
  // The throttled check at 500 ms must not restart the refill interval, or only half a second
  // would have passed here and the peer would still be throttled.
  clock.advance(milliseconds(500));  // one second after the entry was made
  EXPECT_FALSE(budget->check_throttled(kPeer, clock.now()));
  EXPECT_EQ(budget->tokens(kPeer), 1u);
  budget->record_failed_admission(kPeer, clock.now());
  EXPECT_EQ(budget->tokens(kPeer), 0u);
  clock.advance(milliseconds(1999));  // one whole second; the rest is not carried
  budget->record_failed_admission(kPeer, clock.now());
  EXPECT_EQ(budget->tokens(kPeer), 0u);
  // Had the 999 ms left over from the previous step been carried, 1998 ms would now count and one
  // token would be back.
  clock.advance(milliseconds(999));
  EXPECT_TRUE(budget->check_throttled(kPeer, clock.now()));
  clock.advance(seconds(10));
  EXPECT_FALSE(budget->check_throttled(kPeer, clock.now()));
  EXPECT_EQ(budget->tokens(kPeer), 3u);  // back at the burst, not 10
}

TEST(FailedAdmissionBudget, RefillNeverOverflows) {
  ManualClock clock;
  auto budget = FailedAdmissionBudget::create({4, UINT32_MAX, UINT32_MAX}).value();
  budget->record_failed_admission(1, clock.now());
  // This is 6,307,200,000 seconds, more than 32 bits hold. The refill must stop at the cap of
  // UINT32_MAX, from which the second failure then takes one.
  clock.advance(std::chrono::hours(24 * 365 * 200));
  budget->record_failed_admission(1, clock.now());
  EXPECT_EQ(budget->tokens(1), UINT32_MAX - 1);
}

TEST(FailedAdmissionBudget, NewPeerEvictsTheLeastRecentlySeen) {
  ManualClock clock;
  auto budget = FailedAdmissionBudget::create({2, 2, 1}).value();
  budget->record_failed_admission(1, clock.now());
  clock.advance(milliseconds(1));
  budget->record_failed_admission(2, clock.now());
  clock.advance(milliseconds(1));
  // This second failure empties peer 1 and also makes peer 2 the oldest, so peer 3 takes the place
  // of peer 2.
  budget->record_failed_admission(1, clock.now());  // 1 seen after 2
  EXPECT_EQ(budget->tokens(1), 0u);
  clock.advance(milliseconds(1));
  budget->record_failed_admission(3, clock.now());
  EXPECT_EQ(budget->tracked(), 2u);
  EXPECT_FALSE(budget->tokens(2).has_value());
  EXPECT_EQ(budget->tokens(1), 0u);
  EXPECT_EQ(budget->tokens(3), 1u);
  budget->record_failed_admission(2, clock.now());  // evicts 1
  EXPECT_EQ(budget->tokens(2), 1u);  // starts again with a full budget
  EXPECT_FALSE(budget->tokens(1).has_value());
}

}  // namespace
}  // namespace zev
