/*
 * Checks a duration held as unsigned 64-bit seconds plus nanoseconds, which reaches far beyond the
 * signed nanosecond count of the runtime clock. The cases sit mostly at the limits, where each
 * operation has its own answer: multiplying and converting to the runtime type clamp to the
 * maximum, while adding and computing a deadline return no value. The last table fixes the printed
 * form.
 */
#include "platform/duration.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace zev {
namespace {

using namespace std::chrono_literals;

TEST(WideDuration, ArithmeticAndDeadlines) {
  EXPECT_EQ(WideDuration::from_secs(10).saturating_mul(3), WideDuration::from_secs(30));
  EXPECT_EQ(WideDuration::from_millis(1500).saturating_mul(3), WideDuration::from_millis(4500));
  // UINT64_MAX divides evenly by 3, so one more than that third gives a product 3 past the limit,
  // which clamps.
  EXPECT_EQ(WideDuration::from_secs(UINT64_MAX / 3 + 1).saturating_mul(3), WideDuration::max());
  EXPECT_EQ(WideDuration::max().saturating_mul(30), WideDuration::max());
  EXPECT_FALSE(WideDuration::max().checked_add(WideDuration::from_nanos(1)).has_value());
  EXPECT_EQ(WideDuration::from_secs(1).to_runtime(), std::chrono::seconds(1));
  EXPECT_EQ(WideDuration::max().to_runtime(), Duration::max());
  Instant now = std::chrono::steady_clock::now();
  EXPECT_EQ(deadline_after(now, WideDuration::from_secs(5)), now + std::chrono::seconds(5));
  // No value here means a deadline the clock cannot represent; it is not clamped to the last
  // instant.
  EXPECT_FALSE(deadline_after(now, WideDuration::max()).has_value());
}

TEST(WideDuration, SumsCarryAndRefuseOverflow) {
  struct C {
    WideDuration a, b;
    std::optional<WideDuration> sum;
  };
  // Nanoseconds stay below one second: 0.999999999 twice makes 1.999999998, with one second
  // carried. Overflow can come from the seconds themselves or only from that carry, and the table
  // has a case of each.
  const std::vector<C> cases = {
      {{1, 999'999'999}, {0, 1}, WideDuration{2, 0}},
      {{0, 999'999'999}, {0, 999'999'999}, WideDuration{1, 999'999'998}},
      {{UINT64_MAX, 0}, {0, 999'999'999}, WideDuration{UINT64_MAX, 999'999'999}},
      {{UINT64_MAX, 999'999'999}, {0, 1}, std::nullopt},
      {{UINT64_MAX, 0}, {1, 0}, std::nullopt},
  };
  for (const C& c : cases) {
    EXPECT_EQ(c.a.checked_add(c.b), c.sum) << c.a.secs << "." << c.a.nanos;
  }
  EXPECT_EQ(WideDuration::from_micros(1'500'000), (WideDuration{1, 500'000'000}));
  EXPECT_EQ(WideDuration::from_nanos(3'000'000'007), (WideDuration{3, 7}));
  EXPECT_EQ(WideDuration::from_runtime(-5ns), WideDuration::zero());
  EXPECT_EQ(WideDuration::from_runtime(1500ms), WideDuration::from_millis(1500));
}

// The largest instant is a deadline as long as it is reached exactly.
TEST(WideDuration, DeadlineAtTheEdgeOfTheClock) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // Splits the clock's limit into 9223372036 s and 854775807 ns, so adding 1 to the nanoseconds
  // below still gives a well-formed value that is just one too long.
  const WideDuration longest{static_cast<uint64_t>(kMax / 1'000'000'000),
                             static_cast<uint32_t>(kMax % 1'000'000'000)};
  EXPECT_EQ(deadline_after(Instant(0ns), longest), Instant(Duration(kMax)));
  EXPECT_FALSE(deadline_after(Instant(1ns), longest).has_value());
  EXPECT_EQ(deadline_after(Instant(1ns), WideDuration::from_nanos(kMax - 1)), Instant(Duration(kMax)));
  EXPECT_FALSE(deadline_after(Instant(0ns), WideDuration{longest.secs, longest.nanos + 1}).has_value());
  EXPECT_FALSE(deadline_after(Instant(0ns), WideDuration{longest.secs + 1, 0}).has_value());
  EXPECT_EQ(deadline_after(Instant(5s), WideDuration::zero()), Instant(5s));
}

// One text form for every caller: the egress send failures, the identity
// proof timeouts and the node's log fields all print 1.5 ms as "1.5ms".
TEST(WideDuration, TextOfEveryCaller) {
  struct C {
    Duration d;
    const char* text;
  };
  // The unit is the largest that gives a whole part of at least 1, and trailing zeros of the
  // fraction are dropped: 1500 us prints as "1.5ms", 999 ns stays in ns. Negative values print as
  // zero.
  const std::vector<C> cases = {
      {5s, "5s"},
      {2s, "2s"},
      {1500ms, "1.5s"},
      {1'000'000'001ns, "1.000000001s"},
      {250ms, "250ms"},
      {500ms, "500ms"},
      {100ms, "100ms"},
      {1500us, "1.5ms"},
      {166'666'666ns, "166.666666ms"},
      {1'000'001ns, "1.000001ms"},
      {250us, "250\xC2\xB5s"},
      {10us, "10\xC2\xB5s"},
      {1'001ns, "1.001\xC2\xB5s"},
      {999ns, "999ns"},
      {7ns, "7ns"},
      {0ns, "0ns"},
      {-3s, "0ns"},
  };
  for (const C& c : cases) {
    EXPECT_EQ(format_duration(c.d), c.text) << c.d.count();
    if (c.d.count() >= 0) {
      EXPECT_EQ(format_duration(WideDuration::from_runtime(c.d)), c.text);
    }
  }
  // The wide form prints its full range without first narrowing to the runtime type, and seconds
  // are the largest unit, so 30 days come out as 2592000s.
  EXPECT_EQ(format_duration(WideDuration::max()), "18446744073709551615.999999999s");
  EXPECT_EQ(format_duration(WideDuration::from_secs(86400 * 30)), "2592000s");
}

}  // namespace
}  // namespace zev
