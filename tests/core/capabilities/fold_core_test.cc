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

TEST(FoldExpiryTask, PassesOnItsTimerAndEndsWithTheFoldOrTheSignal) {
  auto rt = testing::make_runtime(2);
  ManualClock clock;
  auto fold = std::make_shared<CapabilityFold>(clock);
  auto stop = std::make_shared<ShutdownSignal>();
  start_fold_expiry(fold, *rt, clock, stop);
  // The first pass runs at once, on an empty fold.
  ASSERT_TRUE(testing::eventually([&] { return fold->stats().expiry_passes.load() >= 1; }));
  ASSERT_TRUE(fold->apply_payload(short_lived(1)).ok());
  ASSERT_TRUE(clock.wait_for_sleepers(1, std::chrono::seconds(30)));
  clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(testing::eventually([&] { return fold->stats().expired.load() == 1; }));

  auto other = std::make_shared<CapabilityFold>(clock);
  start_fold_expiry(other, *rt, clock, nullptr);
  ASSERT_TRUE(testing::eventually([&] { return clock.sleepers() == 2; }));
  other.reset();  // dropping the fold cancels its task
  ASSERT_TRUE(testing::eventually([&] { return clock.sleepers() == 1; }));
  stop->set();
  ASSERT_TRUE(testing::eventually([&] { return rt->live_tasks() == 0; }));
  rt->stop();
}

}  // namespace
}  // namespace zev
