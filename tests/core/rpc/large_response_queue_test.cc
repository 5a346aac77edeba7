#include "core/rpc/large_response_queue.h"

#include <gtest/gtest.h>

#include <vector>

namespace zev {
namespace large_response_queue_test {
namespace {

TEST(LargeResponseQueue, PlacesStayWithinTheBoundAndGiveTheirBytesBack) {
  struct Step {
    uint64_t bytes;
    bool admitted;
    uint64_t held_after;
  };
  constexpr uint64_t kLimit = 100;
  const Step steps[] = {
      {60, true, 60},   {40, true, 100},  // exactly at the bound
      {1, false, 100},  {101, false, 100}, {0, true, 100},
  };
  LargeResponseQueue queue;
  std::vector<LargeResponseQueue::Place> places;
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    auto place = queue.enter(steps[i].bytes, kLimit);
    EXPECT_EQ(place.has_value(), steps[i].admitted);
    if (place) places.push_back(std::move(*place));
    EXPECT_EQ(queue.bytes(), steps[i].held_after);
  }
  EXPECT_EQ(queue.refused(), 2u);
  places.erase(places.begin());
  EXPECT_EQ(queue.bytes(), 40u);
  EXPECT_TRUE(queue.enter(60, kLimit).has_value());  // and given back at once
  places.clear();
  EXPECT_EQ(queue.bytes(), 0u);
  EXPECT_EQ(queue.peak_bytes(), 100u);
  // A bound larger than the counter can reach refuses nothing.
  EXPECT_TRUE(queue.enter(UINT64_MAX, UINT64_MAX).has_value());
}

}  // namespace
}  // namespace large_response_queue_test
}  // namespace zev
