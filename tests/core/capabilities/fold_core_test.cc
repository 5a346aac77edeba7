#include "core/capabilities/fold_core.h"

#include <gtest/gtest.h>

#include "core/capabilities/capability_fold.h"
#include "support/runtime_support.h"

namespace zev {
namespace {

CapabilityPayload short_lived(NodeId publisher) {
  CapabilityPayload p;
  p.publisher = publisher;
  p.generation = 1;
  p.ttl_secs = 1;
  p.attributes.tags.push_back(std::make_shared<const std::string>("t"));
  return p;
}

// A fold on a manual clock whose expiry task has made its first pass, which
// runs at once, on an empty fold. The clock outlives the runtime's tasks.
struct FoldExpiryTask : ::testing::Test {
  ManualClock clock;
  std::unique_ptr<Runtime> rt = testing::make_runtime(2);
  std::shared_ptr<CapabilityFold> fold = std::make_shared<CapabilityFold>(clock);
  std::shared_ptr<ShutdownSignal> stop = std::make_shared<ShutdownSignal>();

  void SetUp() override {
    start_fold_expiry(fold, *rt, clock, stop);
    ASSERT_TRUE(testing::eventually([&] { return fold->stats().expiry_passes.load() >= 1; }));
  }
};

TEST_F(FoldExpiryTask, PassesOnItsTimerAndEndsWithTheFoldOrTheSignal) {
  ASSERT_TRUE(fold->apply_payload(short_lived(1)).ok());
  ASSERT_TRUE(clock.wait_for_sleepers(1, std::chrono::seconds(30)));
  clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(testing::eventually([&] { return fold->stats().expired.load() == 1; }));

  auto other = std::make_shared<CapabilityFold>(clock);
  ASSERT_TRUE(other->apply_payload(short_lived(2)).ok());  // a held entry keeps it on its timer
  start_fold_expiry(other, *rt, clock, nullptr);
  // The first fold, empty again, waits for an entry, not on the clock.
  ASSERT_TRUE(testing::eventually([&] { return clock.sleepers() == 1 && fold->changes().waiters() == 1; }));
  other.reset();  // dropping the fold cancels its task
  ASSERT_TRUE(testing::eventually([&] { return clock.sleepers() == 0; }));
  stop->set();
  ASSERT_TRUE(testing::eventually([&] { return rt->live_tasks() == 0; }));
  rt->stop();
}

// A fold without entries has nothing to expire: its task leaves the timer
// until an entry comes, then passes on it again, and an entry that came and
// went leaves it waiting again. It still ends with the fold or the signal.
TEST_F(FoldExpiryTask, AnEmptyFoldWaitsForAnEntryNotForItsTimer) {
  // Each row: advance the clock this far, then the task is on the timer or
  // not, and the passes made.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const uint64_t passes = fold->stats().expiry_passes.load();
    ASSERT_TRUE(testing::eventually([&] { return fold->changes().waiters() == 1; }));
    EXPECT_EQ(clock.sleepers(), 0u);
    clock.advance(std::chrono::seconds(5));  // nothing is due: no pass
    ASSERT_TRUE(testing::eventually([&] { return fold->changes().waiters() == 1; }));
    EXPECT_EQ(fold->stats().expiry_passes.load(), passes);
    ASSERT_TRUE(fold->apply_payload(short_lived(1)).ok());
    ASSERT_TRUE(clock.wait_for_sleepers(1, std::chrono::seconds(30)));
    clock.advance(std::chrono::seconds(1));
    ASSERT_TRUE(testing::eventually([&] { return fold->stats().expired.load() == uint64_t(round) + 1; }));
    EXPECT_GT(fold->stats().expiry_passes.load(), passes);
  }
  stop->set();
  ASSERT_TRUE(testing::eventually([&] { return rt->live_tasks() == 0; }));

  auto gone = std::make_shared<CapabilityFold>(clock);
  start_fold_expiry(gone, *rt, clock, nullptr);
  ASSERT_TRUE(testing::eventually([&] { return gone->changes().waiters() == 1; }));
  gone.reset();  // dropping the fold cancels its waiting task
  ASSERT_TRUE(testing::eventually([&] { return rt->live_tasks() == 0; }));
  rt->stop();
}

}  // namespace
}  // namespace zev
