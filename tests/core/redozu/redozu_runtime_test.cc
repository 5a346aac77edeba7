#include "core/redozu/redozu_runtime.h"

#include <gtest/gtest.h>

#include "platform/log_capture.h"
#include "tests/support/runtime_support.h"

namespace zev {
namespace {

using testing::make_runtime;

constexpr const char* kDropWarning = "RedoZuRuntime dropped without shutdown — aborted in-flight tasks";

TEST(RedoZuRuntime, OrderlyStopAppliesQueuedEventsWithoutTheDropWarning) {
  auto rt = make_runtime(2);
  ManualClock clock;
  LogCapture logs;
  auto sup = RedoZuRuntime::start(*rt, 7, clock);
  RedoZuHandle handle = sup->handle();
  // Queued without waiting for the loop: the stop must still see them applied.
  for (uint64_t i = 0; i < 3; ++i) ASSERT_TRUE(handle.try_submit(AdminEvent{CordonNode{i}}).ok());
  EXPECT_EQ(sup->stopped_state(), nullptr);
  auto stopped = rt->block_on(sup->stop());
  ASSERT_TRUE(stopped.ok());
  EXPECT_TRUE(*stopped);
  ASSERT_NE(sup->stopped_state(), nullptr);
  EXPECT_EQ(sup->stopped_state()->admin_audit().size(), 3u);
  EXPECT_EQ(logs.count("RedoZuLoop exiting — Shutdown event received"), 1u);

  auto late = handle.try_submit(AdminEvent{CordonNode{9}});
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().kind, SubmitErrorKind::LoopClosed);
  EXPECT_FALSE(sup->handle().try_submit(AdminEvent{CordonNode{9}}).ok());
  auto again = rt->block_on(sup->stop());
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(*again);
  sup.reset();
  EXPECT_EQ(logs.count(kDropWarning), 0u);
}

TEST(RedoZuRuntime, BareDropAbortsWithOneWarning) {
  auto rt = make_runtime(2);
  ManualClock clock;
  LogCapture logs;
  auto a = RedoZuRuntime::start(*rt, 7, clock);
  auto b = RedoZuRuntime::start(*rt, 7, clock);
  EXPECT_NE(a->epoch_id(), b->epoch_id());
  ASSERT_TRUE(clock.wait_for_sleepers(2, std::chrono::seconds(30)));
  a.reset();
  EXPECT_EQ(logs.count(kDropWarning), 1u);
  auto stopped = rt->block_on(b->stop());
  ASSERT_TRUE(stopped.ok());
  EXPECT_TRUE(*stopped);
  b.reset();
  EXPECT_EQ(logs.count(kDropWarning), 1u);
}

}  // namespace
}  // namespace zev
