#include "core/redaduduv/reply_slabs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <optional>
#include <utility>

namespace zev {
namespace {

// A reply's read buffers under a stream that holds the last `window`
// regions (its unacknowledged slices) and lets older ones go: no region
// still held is ever written over, and while the window fits in one slab
// the reply keeps reading into its two slabs instead of making more. A
// region larger than a slab gets one of its own.
TEST(ReplySlabs, NeverWriteUnderAHeldSliceAndStopAllocatingOnceAcknowledged) {
  struct Case {
    const char* name;
    size_t slab_bytes;
    size_t region;
    size_t window;     // regions the stream holds at once
    bool pin_first;    // the first region is held to the end (never acknowledged)
    uint64_t max_made;  // slabs made over the run at most (0: no bound)
  };
  const Case cases[] = {
      {"each region let go at once", 1000, 250, 0, false, 1},
      {"a window of one region", 1000, 250, 1, false, 2},
      {"a window just under a slab", 1000, 250, 3, false, 2},
      {"a window of exactly a slab", 1000, 250, 4, false, 0},
      {"a window of two slabs", 1000, 250, 8, false, 0},
      {"the first slice never acknowledged", 1000, 250, 1, true, 0},
      {"regions that leave a tail", 1000, 300, 2, false, 2},
      {"a region larger than a slab", 1000, 1500, 1, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReplySlabs slabs(c.slab_bytes);
    std::deque<std::pair<SharedBytes, uint8_t>> held;
    std::optional<std::pair<SharedBytes, uint8_t>> pinned;
    auto intact = [](const std::pair<SharedBytes, uint8_t>& h) {
      return std::all_of(h.first.span().begin(), h.first.span().end(), [&](uint8_t b) { return b == h.second; });
    };
    for (size_t i = 0; i < 200; ++i) {
      const auto mark = static_cast<uint8_t>(i + 1);
      uint8_t* at = slabs.begin_region(c.region);
      std::memset(at, mark, c.region);
      SharedBytes region = slabs.split();
      ASSERT_EQ(region.size(), c.region);
      if (c.pin_first && i == 0) {
        pinned.emplace(std::move(region), mark);
      } else if (c.window > 0) {
        held.emplace_back(std::move(region), mark);
        if (held.size() > c.window) held.pop_front();
      }
      for (const auto& h : held) ASSERT_TRUE(intact(h)) << "region " << i;
      if (pinned) { ASSERT_TRUE(intact(*pinned)) << "region " << i; }
    }
    if (c.max_made > 0) { EXPECT_LE(slabs.slabs_made(), c.max_made); }
    EXPECT_LE(slabs.bytes_held(), 2 * std::max(c.slab_bytes, c.region));
  }
}

}  // namespace
}  // namespace zev
