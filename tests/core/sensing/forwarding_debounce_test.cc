/*
 * Checks how ForwardingDebounce limits repeated sends. spacing_for() turns a ttl into a minimum
 * gap, and allow() takes that gap with a provider, an interest digest and the current instant,
 * records the instant when it permits a send, and refuses until the gap has passed. The tests pass
 * instants by hand, so the results do not depend on the real clock.
 */
#include "core/sensing/forwarding_debounce.h"

#include <gtest/gtest.h>

namespace zev {
namespace {

using std::chrono::milliseconds;

Digest256 debounce_digest(uint32_t n) {
  Digest256 d;
  d.bytes[0] = static_cast<uint8_t>(n);
  d.bytes[1] = static_cast<uint8_t>(n >> 8);
  d.bytes[2] = static_cast<uint8_t>(n >> 16);
  return d;
}

TEST(ForwardingDebounce, SpacingIsHalfTheTtlCappedAt100Ms) {
  struct Case {
    WideDuration ttl;
    Duration spacing;
  };
  // 2 s would halve to 1 s and is cut to 100 ms; 150 ms stays under the cap at 75 ms. The zero and
  // maximum rows cover both ends of the range.
  const Case cases[] = {
      {WideDuration::from_secs(30), milliseconds(100)},
      {WideDuration::from_secs(2), milliseconds(100)},
      {WideDuration::from_millis(150), milliseconds(75)},
      {WideDuration::zero(), Duration::zero()},
      {WideDuration::max(), milliseconds(100)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(format_duration(c.ttl));
    EXPECT_EQ(ForwardingDebounce::spacing_for(c.ttl), c.spacing);
  }
}

TEST(ForwardingDebounce, OneSendPerPairPerSpacing) {
  ForwardingDebounce d;
  const Instant t = Instant{} + std::chrono::hours(1);
  const Duration spacing = milliseconds(100);
  EXPECT_TRUE(d.allow(4, debounce_digest(1), spacing, t));
  EXPECT_FALSE(d.allow(4, debounce_digest(1), spacing, t + milliseconds(50)));
  EXPECT_TRUE(d.allow(5, debounce_digest(1), spacing, t + milliseconds(50))) << "another provider";
  EXPECT_TRUE(d.allow(4, debounce_digest(2), spacing, t + milliseconds(50))) << "another interest";
  // A refusal does not move the recorded instant.
  EXPECT_TRUE(d.allow(4, debounce_digest(1), spacing, t + milliseconds(100)));
  // The send at 100 ms became the new record, so 199 ms is 99 ms later and 1 ms short.
  EXPECT_FALSE(d.allow(4, debounce_digest(1), spacing, t + milliseconds(199)));
  // A clock reading older than the record is refused, not wrapped.
  EXPECT_FALSE(d.allow(4, debounce_digest(1), spacing, t));
  EXPECT_EQ(d.size(), 3u);
}

TEST(ForwardingDebounce, OutgrowingTheBoundDropsOldEntriesOnly) {
  ForwardingDebounce d(4);
  const Instant t = Instant{} + std::chrono::hours(1);
  const Duration spacing = milliseconds(100);
  // Stops two short of kTrimAbove, leaving room for the two entries below to land exactly on the
  // bound.
  for (uint32_t n = 0; n + 2 < ForwardingDebounce::kTrimAbove; ++n) {
    ASSERT_TRUE(d.allow(1, debounce_digest(n), spacing, t));
  }
  ASSERT_TRUE(d.allow(2, debounce_digest(0), spacing, t + milliseconds(500)));
  ASSERT_TRUE(d.allow(3, debounce_digest(0), spacing, t + milliseconds(99)));
  EXPECT_EQ(d.size(), ForwardingDebounce::kTrimAbove) << "at the bound nothing is dropped";

  ASSERT_TRUE(d.allow(3, debounce_digest(1), spacing, t + milliseconds(100)));
  // Kept: the entry from "later than now", the one 1 ms old and the new one.
  EXPECT_EQ(d.size(), 3u);
  EXPECT_TRUE(d.allow(1, debounce_digest(7), spacing, t + milliseconds(100))) << "its entry was dropped";
  EXPECT_FALSE(d.allow(3, debounce_digest(0), spacing, t + milliseconds(100)));
  // This record lies 400 ms ahead of the instant passed in, so it still refuses.
  EXPECT_FALSE(d.allow(2, debounce_digest(0), spacing, t + milliseconds(100)));
}

}  // namespace
}  // namespace zev
