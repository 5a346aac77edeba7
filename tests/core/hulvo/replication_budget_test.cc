#include "core/hulvo/replication_budget.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zev {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const Instant t0{};

TEST(TokenBucket, CapacityFollowsTheFraction) {
  const float eps = std::numeric_limits<float>::epsilon();
  struct Case {
    float fraction;
    double capacity;
  };
  for (const Case& c : {Case{0.5f, 62'500'000.0}, Case{1.0f, 125'000'000.0}, Case{3.0f, 125'000'000.0},
                        Case{0.0f, eps * 125'000'000.0}, Case{std::nanf(""), eps * 125'000'000.0},
                        Case{INFINITY, eps * 125'000'000.0}, Case{1e-40f, eps * 125'000'000.0}}) {
    SCOPED_TRACE(c.fraction);
    EXPECT_DOUBLE_EQ(TokenBucket(c.fraction, t0).capacity(), c.capacity);
  }
}

TEST(TokenBucket, NormalRequestsSpendAndRefill) {
  TokenBucket b(0.008f, t0);  // 1,000,000 bytes and bytes/s
  EXPECT_TRUE(b.admit(600'000, SyncClass::Normal, t0, 0));
  EXPECT_FALSE(b.admit(600'000, SyncClass::Normal, t0, 0));
  EXPECT_TRUE(b.admit(0, SyncClass::Normal, t0, 0));
  // 0.2 s refills 200,000.
  EXPECT_TRUE(b.admit(600'000, SyncClass::Normal, t0 + milliseconds(200), 0));
  // Larger than the capacity: only on a full bucket, which it empties.
  EXPECT_FALSE(b.admit(2'000'000, SyncClass::Normal, t0 + milliseconds(500), 0));
  EXPECT_TRUE(b.admit(2'000'000, SyncClass::Normal, t0 + seconds(5), 0));
  EXPECT_DOUBLE_EQ(b.tokens(), 0);
}

TEST(TokenBucket, BackgroundKeepsOutOfTheReserveButForAMinutelyTrickle) {
  TokenBucket b(0.008f, t0);  // capacity and rate 1,000,000; a quarter may go to background
  EXPECT_TRUE(b.admit(200'000, SyncClass::Background, t0, 0.25f));
  EXPECT_FALSE(b.admit(100'000, SyncClass::Background, t0, 0.25f));  // would dip below 750,000
  // A full second refills the bucket; drain it with normal traffic first.
  const Instant t60 = t0 + seconds(60), t61 = t0 + seconds(61), t62 = t0 + seconds(62);
  EXPECT_TRUE(b.admit(999'000, SyncClass::Normal, t60, 0));
  EXPECT_FALSE(b.admit(100'000, SyncClass::Background, t60, 0.25f));  // the last grant is 60 s old
  EXPECT_TRUE(b.admit(999'000, SyncClass::Normal, t61, 0));
  EXPECT_FALSE(b.admit(100'001, SyncClass::Background, t61, 0.25f));  // above a tenth
  EXPECT_TRUE(b.admit(100'000, SyncClass::Background, t61, 0.25f));
  EXPECT_DOUBLE_EQ(b.tokens(), 0);
  EXPECT_TRUE(b.admit(999'000, SyncClass::Normal, t62, 0));
  EXPECT_FALSE(b.admit(100'000, SyncClass::Background, t62, 0.25f));  // granted a second ago
}

TEST(TokenBucket, OverdraftIsBoundedAndCounted) {
  TokenBucket b(0.008f, t0);
  EXPECT_FALSE(b.admit(500'001, SyncClass::Overdraft, t0, 0));
  EXPECT_TRUE(b.admit(500'000, SyncClass::Overdraft, t0, 0));
  EXPECT_TRUE(b.admit(500'000, SyncClass::Overdraft, t0, 0));
  EXPECT_TRUE(b.admit(500'000, SyncClass::Overdraft, t0, 0));
  EXPECT_DOUBLE_EQ(b.tokens(), 0);
  EXPECT_DOUBLE_EQ(b.overdraft_total(), 1'500'000);
}

}  // namespace
}  // namespace zev
