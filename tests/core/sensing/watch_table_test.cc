/*
 * Checks that a watch is live strictly before its expiry instant, and that expiring the table at
 * that instant removes it.
 */
#include "core/sensing/watch_table.h"

#include <gtest/gtest.h>

namespace zev {
namespace {

TEST(WatchTable, LiveUntilItsExpiryAndExpiredAtIt) {
  WatchTable watches;
  const Instant t = Instant{} + std::chrono::hours(1);
  Digest256 d1;
  d1.bytes.fill(1);
  Digest256 d2;
  d2.bytes.fill(2);
  watches.put({"room.temperature", d1}, Watch{{}, WideDuration::from_secs(2), t + std::chrono::seconds(10)});
  watches.put({"room.temperature", d2}, Watch{{}, WideDuration::from_secs(2), t + std::chrono::seconds(20)});

  // The watches were put under name and digest alone, so the 77 plays no part in the match.
  const SensingKey any_provider{"room.temperature", d1, 77};
  EXPECT_TRUE(watches.is_live(any_provider, t + std::chrono::seconds(10) - std::chrono::nanoseconds(1)));
  EXPECT_FALSE(watches.is_live(any_provider, t + std::chrono::seconds(10)));
  EXPECT_FALSE(watches.is_live({"room.humidity", d1, 77}, t));

  // The returned set holds the keys that remain, not those removed: at 10 s the first watch goes
  // and the second is reported.
  EXPECT_EQ(watches.expire(t + std::chrono::seconds(10)), (std::set<WatchKey>{{"room.temperature", d2}}));
  EXPECT_EQ(watches.size(), 1u);
  EXPECT_TRUE(watches.expire(t + std::chrono::seconds(20)).empty());
  EXPECT_EQ(watches.size(), 0u);
}

}  // namespace
}  // namespace zev
