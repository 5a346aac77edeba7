#include "wire/replay_window.h"

#include <gtest/gtest.h>

#include "platform/log.h"

namespace zev {
namespace {

using V = AntiReplayWindow::Verdict;

// Brings a fresh window to next == n with only n - 1 marked.
// Walked up in steps the window shifts by, so that making it resets
// nothing (a reset is counted and logged at powers of two of its count).
AntiReplayWindow window_at(uint64_t n) {
  AntiReplayWindow w;
  for (uint64_t c = 0; c + 1 < n; c += 512) EXPECT_TRUE(AntiReplayWindow::accepted(w.check(c)));
  EXPECT_TRUE(AntiReplayWindow::accepted(w.check(n - 1)));
  EXPECT_EQ(w.next(), n);
  return w;
}

TEST(AntiReplayWindow, FirstCounterZeroThenReplay) {
  AntiReplayWindow w;
  EXPECT_EQ(w.check(0), V::Accepted);
  EXPECT_EQ(w.check(0), V::Replay);
  EXPECT_EQ(w.next(), 1u);
}

TEST(AntiReplayWindow, SequenceAroundNext2000) {
  // Each step runs against the state the previous steps left.
  struct Step {
    uint64_t counter;
    V want;
  };
  const Step steps[] = {
      {1500, V::Accepted}, {1500, V::Replay},
      {976, V::Accepted},  // d = 1023: last slot of the window
      {976, V::Replay},    {975, V::TooOld},  // d = 1024
      {1999, V::Replay},   // next - 1 was the counter that set next
      {2000, V::Accepted}, {2000, V::Replay},
  };
  AntiReplayWindow w = window_at(2000);
  for (const auto& s : steps) EXPECT_EQ(w.check(s.counter), s.want) << s.counter;
}

TEST(AntiReplayWindow, ForwardJumpOf1023ShiftsAndOf1024Resets) {
  constexpr const char* kReset =
      "anti-replay bitmap reset on large forward jump; prior 1024 counters lost replay tracking";
  {
    AntiReplayWindow w = window_at(2000);
    LogCapture logs;
    EXPECT_EQ(w.check(3022), V::Accepted);  // shift 1023, no reset
    EXPECT_EQ(logs.count(kReset), 0u);
    EXPECT_TRUE(w.contains(1999));           // old top survives at bit 1023
    EXPECT_EQ(w.check(1999), V::Replay);
    EXPECT_EQ(w.check(1998), V::TooOld);
  }
  {
    AntiReplayWindow w = window_at(2000);
    LogCapture logs;
    EXPECT_EQ(w.check(3023), V::AcceptedAfterReset);
    auto recs = logs.records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].message, kReset);
    EXPECT_EQ(recs[0].level, LogLevel::Warn);
    EXPECT_EQ(recs[0].field("shift"), "1024");
    EXPECT_EQ(recs[0].field("window_size"), "1024");
    EXPECT_EQ(recs[0].field("max_forward"), "1024");
    EXPECT_EQ(w.check(1999), V::TooOld);
    EXPECT_EQ(w.check(3023), V::Replay);
    EXPECT_EQ(w.check(3000), V::Accepted);  // inside the new window, unseen
  }
  {
    AntiReplayWindow w;
    EXPECT_EQ(w.check(1023), V::AcceptedAfterReset);
    AntiReplayWindow w2;
    EXPECT_EQ(w2.check(1022), V::Accepted);
    EXPECT_EQ(w2.check(0), V::Accepted);
  }
}

TEST(AntiReplayWindow, MaxCounterAlwaysRefused) {
  AntiReplayWindow w;
  EXPECT_EQ(w.check(UINT64_MAX), V::Refused);
  EXPECT_EQ(w.check(UINT64_MAX - 1), V::AcceptedAfterReset);
  EXPECT_EQ(w.next(), UINT64_MAX);
  EXPECT_EQ(w.check(UINT64_MAX), V::Refused);
  EXPECT_EQ(w.check(5), V::Refused);  // next is at the top: nothing more is accepted
}

TEST(AntiReplayWindow, ShiftsAcrossWordBoundariesKeepEveryMark) {
  // Accept a scattered set, move forward by uneven steps, then check that
  // exactly the accepted counters still inside the window are replays.
  AntiReplayWindow w;
  std::vector<uint64_t> accepted;
  uint64_t c = 0;
  for (int i = 0; i < 400; ++i) {
    c += 1 + (i * 37) % 71;  // steps of 1..71 cross word edges at every alignment
    ASSERT_TRUE(AntiReplayWindow::accepted(w.check(c)));
    accepted.push_back(c);
  }
  const uint64_t top = w.next() - 1;
  for (uint64_t x = top > 1100 ? top - 1100 : 0; x <= top; ++x) {
    const bool was = std::find(accepted.begin(), accepted.end(), x) != accepted.end();
    const bool in_window = top - x < 1024;
    EXPECT_EQ(w.contains(x), was && in_window) << x;
  }
}

}  // namespace
}  // namespace zev
