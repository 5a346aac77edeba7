/*
 * Pins down how route withdrawals are encoded, numbered, deduplicated and rate limited. The two
 * tables, one for sequences seen and one for broadcast times, are keyed by pairs and prune
 * themselves on insertion. Time is passed in, so no test sleeps.
 */
#include "core/zori/egress/route_withdraw.h"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/hex.h"

namespace zev {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(RouteWithdrawal, GoldenBytesAndExactLength) {
  RouteWithdrawal w{0x1122334455667788, 0x0102};
  auto b = w.encode();
  // Both fields take 8 bytes, little-endian: 0x0102 becomes 02 01 and six zero bytes.
  EXPECT_EQ(hex_encode(b), "8877665544332211" "0201000000000000");
  EXPECT_EQ(RouteWithdrawal::decode(b), w);
  for (size_t len : {0u, 15u, 17u, 32u}) {
    EXPECT_FALSE(RouteWithdrawal::decode(Bytes(len)).has_value()) << len;
  }
}

TEST(RouteWithdrawal, CounterStartsAtTheWallClock) {
  ManualClock clock;
  clock.set_wall(WallTime(std::chrono::nanoseconds(1'700'000'000'123'456'789)));
  auto c = RouteWithdrawCounter::from_wall_clock(clock);
  // The seed itself is handed out first, then each take adds one.
  EXPECT_EQ(c.take(), 1'700'000'000'123'456'789u);
  EXPECT_EQ(c.take(), 1'700'000'000'123'456'790u);
}

TEST(RouteWithdrawSeen, AcceptsOnlyNewerSequencesPerPair) {
  RouteWithdrawSeen seen;
  EXPECT_TRUE(seen.observe(1, 2, 5));
  EXPECT_FALSE(seen.observe(1, 2, 5));  // duplicate
  EXPECT_FALSE(seen.observe(1, 2, 4));  // older
  EXPECT_TRUE(seen.observe(1, 2, 6));
  EXPECT_TRUE(seen.observe(3, 2, 0));  // another sender: unknown pair, sequence 0 passes
  EXPECT_FALSE(seen.observe(3, 2, 0));
  EXPECT_TRUE(seen.observe(1, 9, 0));  // another destination
}

TEST(RouteWithdrawSeen, PrunesToTheMostRecentlyTouchedPairs) {
  RouteWithdrawSeen seen;
  // Filling to exactly the limit prunes nothing; one pair more does.
  for (NodeId d = 0; d < RouteWithdrawSeen::kMaxEntries; ++d) ASSERT_TRUE(seen.observe(1, d, 1));
  EXPECT_EQ(seen.size(), 8192u);
  // Touch pair (1, 0) again: it becomes the most recent and must survive.
  EXPECT_FALSE(seen.observe(1, 0, 1));
  EXPECT_TRUE(seen.observe(2, 0, 1));  // the 8193rd pair
  EXPECT_EQ(seen.size(), RouteWithdrawSeen::kKeepEntries);
  // Even a refused observation refreshes a pair's place, so (1, 1) is now the oldest.
  EXPECT_TRUE(seen.contains(1, 0));
  EXPECT_TRUE(seen.contains(2, 0));
  EXPECT_FALSE(seen.contains(1, 1));     // among the oldest
  EXPECT_TRUE(seen.contains(1, 8191));  // among the newest
  // A forgotten pair counts as unknown again.
  EXPECT_TRUE(seen.observe(1, 1, 1));
}

TEST(WithdrawBroadcastLimiter, OncePerSecondPerPair) {
  WithdrawBroadcastLimiter lim;
  Instant t0{};
  EXPECT_TRUE(lim.allow(7, std::nullopt, t0));
  EXPECT_FALSE(lim.allow(7, std::nullopt, t0 + milliseconds(999)));
  EXPECT_TRUE(lim.allow(7, 3, t0 + milliseconds(10)));  // other excluded node
  EXPECT_TRUE(lim.allow(7, 0, t0 + milliseconds(10)));  // excluded 0 differs from none
  // The refusal at 999 ms did not restart the wait: exactly one second after the last allowed call
  // passes.
  EXPECT_TRUE(lim.allow(7, std::nullopt, t0 + seconds(1)));
  EXPECT_FALSE(lim.allow(7, std::nullopt, t0 + milliseconds(1999)));
}

TEST(WithdrawBroadcastLimiter, PrunesEntriesOlderThanASecond) {
  WithdrawBroadcastLimiter lim;
  Instant t0{};
  for (NodeId d = 0; d < WithdrawBroadcastLimiter::kMaxEntries; ++d) {
    ASSERT_TRUE(lim.allow(d, std::nullopt, t0));
  }
  // The limit is soft: entries younger than a second stay, since dropping one would let its pair
  // broadcast early.
  ASSERT_TRUE(lim.allow(5000, std::nullopt, t0 + milliseconds(500)));
  EXPECT_EQ(lim.size(), 1025u);  // nothing old enough yet
  ASSERT_TRUE(lim.allow(5001, std::nullopt, t0 + milliseconds(1200)));
  // At 1200 ms the 1024 entries from t0 go; 5000, aged 700 ms, stays beside 5001.
  EXPECT_EQ(lim.size(), 2u);
  EXPECT_FALSE(lim.allow(5000, std::nullopt, t0 + milliseconds(1300)));
}

}  // namespace
}  // namespace zev
