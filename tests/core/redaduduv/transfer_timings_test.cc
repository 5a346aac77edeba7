/*
 * Checks how transfer timings are collected, handed over and reduced to medians. Replies and
 * fetches go in through overloads of add, come out as separate lists, and median_of turns a list
 * into one record.
 */
#include "core/redaduduv/transfer_timings.h"

#include <gtest/gtest.h>

#include <vector>

namespace zev {
namespace transfer_timings_test {
namespace {

using std::chrono::microseconds;

// Each field's median is its own: the records that give them differ, and
// an even count takes the upper middle. Taking the records empties the list.
TEST(TransferTimings, MediansAreTakenFieldByField) {
  ManualClock clock;
  TransferTimings timings(clock);
  const ReplyTiming replies[] = {
      {microseconds(1), microseconds(30), microseconds(7), microseconds(900), 3},
      {microseconds(5), microseconds(10), microseconds(8), microseconds(100), 9},
      {microseconds(3), microseconds(20), microseconds(9), microseconds(500), 1},
  };
  for (const ReplyTiming& r : replies) timings.add(r);
  const std::vector<ReplyTiming> taken = timings.take_replies();
  ASSERT_EQ(taken.size(), 3u);
  EXPECT_TRUE(timings.take_replies().empty());
  // The sorted middle comes from a different record per field: open 1, 3, 5 gives 3 from the third
  // reply, send 7, 8, 9 gives 8 from the second, and waits 1, 3, 9 gives 3 from the first.
  const ReplyTiming m = median_of(taken);
  EXPECT_EQ(m.open, microseconds(3));
  EXPECT_EQ(m.read, microseconds(20));
  EXPECT_EQ(m.send, microseconds(8));
  EXPECT_EQ(m.wait, microseconds(500));
  EXPECT_EQ(m.waits, 3u);

  timings.add(FetchTiming{microseconds(4), microseconds(40), 2, microseconds(1), microseconds(6)});
  timings.add(FetchTiming{microseconds(2), microseconds(80), 4, microseconds(3), microseconds(5)});
  const std::vector<FetchTiming> fetches = timings.take_fetches();
  const FetchTiming f = median_of(fetches);
  // With two records the larger value wins per field: open 4 comes from the first fetch,
  // round_trip 80 from the second.
  EXPECT_EQ(f.open, microseconds(4));
  EXPECT_EQ(f.round_trip, microseconds(80));
  EXPECT_EQ(f.round_trips, 4u);
  EXPECT_EQ(f.hash, microseconds(6));
  // An empty span is valid input and gives zero instead of reading a middle element.
  EXPECT_EQ(median_of(std::span<const FetchTiming>()).round_trip, Duration::zero());
}

}  // namespace
}  // namespace transfer_timings_test
}  // namespace zev
