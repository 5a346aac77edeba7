/*
 * Exercises a single-value channel whose two ends are made together. One value reaches a receiver
 * that runs as a task, and the loss of either end shows at the other: as an error from the
 * receive, or as the unsent value handed back.
 */
#include "platform/oneshot.h"

#include <gtest/gtest.h>

#include <memory>

#include "platform/runtime.h"
#include "support/runtime_support.h"

namespace zev {
namespace {

using testing::make_runtime;

TEST(Oneshot, DeliversOneValueToAWaitingReceiver) {
  auto rt = make_runtime(2);
  auto [tx, rx] = oneshot<std::unique_ptr<int>>();
  auto waiting = spawn(*rt, rx.recv());
  EXPECT_TRUE(tx.send(std::make_unique<int>(9)).ok());
  auto r = waiting.blocking_join();
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->ok());
  // The three stars go through the join result, the receive result and the unique_ptr.
  EXPECT_EQ(***r, 9);
  // The value is gone once taken.
  EXPECT_FALSE(rt->block_on(rx.recv())->ok());
}

TEST(Oneshot, EitherSideGoingAwayIsReported) {
  auto rt = make_runtime(2);
  {
    auto [tx, rx] = oneshot<int>();
    EXPECT_EQ(rx.try_recv().error(), TryRecvError::Empty);  // may still come
    auto waiting = spawn(*rt, rx.recv());
    { auto gone = std::move(tx); }
    // The sender died with the inner block, so the wait ends with an error and does not hang.
    auto r = waiting.blocking_join();
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->ok());
  }
  {
    auto [tx, rx] = oneshot<int>();
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.receiver_gone());
    auto back = tx.send(4);
    ASSERT_FALSE(back.ok());
    EXPECT_EQ(back.error(), 4);
  }
  {
    auto [tx, rx] = oneshot<int>();
    ASSERT_TRUE(tx.send(3).ok());
    EXPECT_EQ(*rx.try_recv(), 3);
    // Closed, not Empty: the one value was taken and no other can follow.
    EXPECT_EQ(rx.try_recv().error(), TryRecvError::Closed);
  }
}

}  // namespace
}  // namespace zev
