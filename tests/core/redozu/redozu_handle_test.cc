/*
 * Checks the producer side of the event queue: what a submit does when the queue is full, when the
 * receiver has gone, and when the last handle goes. The tests play the loop by calling recv()
 * themselves. Each event carries a node number, which shows which one was queued and which was
 * handed back in an error.
 */
#include "core/redozu/redozu_handle.h"

#include <gtest/gtest.h>

#include "tests/support/runtime_support.h"

namespace zev {
namespace {

using testing::make_runtime;

RedoZuEvent cordon_event(uint64_t node) { return AdminEvent{CordonNode{node}}; }

uint64_t cordoned_node(const std::optional<RedoZuEvent>& e) {
  return std::get<CordonNode>(std::get<AdminEvent>(e.value())).node;
}

TEST(RedoZuHandle, FullQueueMakesSubmitWaitAndTrySubmitGiveTheEventBack) {
  auto rt = make_runtime(2);
  auto [handle, rx] = make_event_queue(1);
  ASSERT_TRUE(handle.try_submit(cordon_event(1)).ok());
  auto full = handle.try_submit(cordon_event(2));
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().code(), "queue_full");
  EXPECT_EQ(full.error().message(), "RedoZU source channel at capacity — back off + retry");
  EXPECT_EQ(cordoned_node(full.error().event), 2u);

  RedoZuHandle copy = handle;
  auto waiting = spawn(*rt, copy.submit(cordon_event(3)));
  EXPECT_EQ(cordoned_node(*rt->block_on(rx.recv())), 1u);  // the loop takes one: the waiter gets in
  auto done = waiting.blocking_join();
  ASSERT_TRUE(done.ok());
  EXPECT_TRUE(done->ok());
  // Event 3 follows event 1 directly: the refused event 2 never entered the queue.
  EXPECT_EQ(cordoned_node(*rt->block_on(rx.recv())), 3u);
}

TEST(RedoZuHandle, SubmitAfterTheLoopExitedIsLoopClosed) {
  auto rt = make_runtime(2);
  auto queue = make_event_queue(4);
  // The handle is copied out first, because the block below destroys the receiver and so stands in
  // for a loop that has exited.
  RedoZuHandle handle = queue.handle;
  { auto gone = std::move(queue.receiver); }
  auto r = rt->block_on(handle.submit(cordon_event(5)));
  ASSERT_TRUE(r.ok());
  ASSERT_FALSE(r->ok());
  EXPECT_EQ(r->error().code(), "loop_closed");
  EXPECT_EQ(r->error().message(), "RedoZU loop has exited");
  EXPECT_EQ(cordoned_node(r->error().event), 5u);
  auto t = handle.try_submit(cordon_event(6));
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().kind, SubmitErrorKind::LoopClosed);
}

TEST(RedoZuHandle, DroppingEveryHandleClosesTheQueueAfterItsEvents) {
  auto rt = make_runtime(2);
  auto queue = make_event_queue(4);
  ASSERT_TRUE(queue.handle.try_submit(cordon_event(1)).ok());
  { RedoZuHandle gone = std::move(queue.handle); }
  EXPECT_EQ(cordoned_node(*rt->block_on(queue.receiver.recv())), 1u);
  // The receive itself succeeds but yields an empty optional, which is how a closed and emptied
  // queue shows.
  EXPECT_FALSE(rt->block_on(queue.receiver.recv())->has_value());
}

}  // namespace
}  // namespace zev
