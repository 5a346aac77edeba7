/*
 * Feeds two ticks of two summaries each into a state that keeps at most three, then checks which
 * ones remain and in what order.
 */
#include "core/aggregator/aggregator_state.h"

#include <gtest/gtest.h>

namespace zev {
namespace aggregator_state_test {
namespace {

TEST(AggregatorState, KeepsTheNewestSummariesAndCountsTicks) {
  AggregatorState state(SubnetId{0x0A000000}, {1, 2}, std::chrono::seconds(30), 3);
  EXPECT_EQ(state.generation(), 0u);
  EXPECT_TRUE(state.recent().empty());
  for (uint64_t tick = 1; tick <= 2; ++tick) {
    state.record({SummaryAnnouncement{state.source_subnet(), 1, tick, {}},
                  SummaryAnnouncement{state.source_subnet(), 2, tick, {}}});
  }
  // The generation rises once per record call, not per summary. Of four summaries the oldest, kind
  // 1 of tick 1, is dropped, leaving kind 2 of tick 1 in front.
  EXPECT_EQ(state.generation(), 2u);
  const auto recent = state.recent();
  ASSERT_EQ(recent.size(), 3u);
  EXPECT_EQ(recent[0].fold_kind, 2);
  EXPECT_EQ(recent[0].generation, 1u);
  EXPECT_EQ(recent[2].generation, 2u);
}

}  // namespace
}  // namespace aggregator_state_test
}  // namespace zev
