/*
 * Runs an ordered egress lane through each teardown route: a drain that ends in time, a stuck one
 * that is cancelled, the destructor path, and a full node shutdown. The tests queue datagrams on a
 * lane taken from the slot, install a drain task, tear the slot down, then compare log records
 * with the lane's counters and flags. Queue, in_flight and closed are accessed under queue_mu
 * while a drain may be running. Time is manual in the slot tests, so the grace window elapses when
 * a test advances the clock.
 */
#include "core/zori/ordered_egress.h"

#include <gtest/gtest.h>

#include "core/zori/node.h"
#include "platform/log.h"
#include "platform/runtime.h"
#include "zori_test_support.h"

namespace zev {
namespace {

using zori_test::make_runtime;

constexpr const char* kDidNotDrain =
    "ordered organization egress did not drain within the shutdown grace window; the remaining "
    "datagrams are dropped";
constexpr const char* kOwnedByShutdown =
    "ordered organization egress teardown is owned by an in-flight shutdown; the destructor "
    "closed the queue and left the join to it";

// Queues n empty datagrams for node ids 0 to n-1. It takes queue_mu itself, so the caller must not
// hold it, and it wakes nobody: a drain already waiting needs a separate notify.
void enqueue(OrderedEgressLane& lane, int n) {
  std::lock_guard lock(lane.queue_mu);
  for (int i = 0; i < n; ++i) lane.queue.push_back({static_cast<NodeId>(i), SharedBytes()});
}

// A drain task that sends everything queued and ends once the queue is
// closed and empty.
asio::awaitable<void> polite_drain(std::shared_ptr<OrderedEgressLane> lane,
                                   std::shared_ptr<std::atomic<int>> sent) {
  for (;;) {
    // The epoch is read before the queue is inspected, so a notify that lands between the unlock
    // and the wait still ends the wait instead of being lost.
    uint64_t epoch = lane->wake.epoch();
    {
      std::lock_guard lock(lane->queue_mu);
      while (!lane->queue.empty()) {
        lane->queue.pop_front();
        sent->fetch_add(1);
      }
      // Checked after the queue is emptied and under the same lock, so datagrams queued before the
      // close are still sent.
      if (lane->closed) co_return;
    }
    co_await lane->wake.wait_since(epoch);
  }
}

// A drain task stuck on a send that never completes: one datagram in flight.
asio::awaitable<void> stuck_drain(std::shared_ptr<OrderedEgressLane> lane,
                                  std::shared_ptr<Notify> never) {
  {
    std::lock_guard lock(lane->queue_mu);
    lane->in_flight = true;
  }
  co_await never->wait();
}

// Gives the lane a drain stuck on its first send; true once that send is in
// flight.
bool start_stuck_drain(Runtime& rt, const std::shared_ptr<OrderedEgressLane>& lane) {
  // The coroutine holds the sole reference to this Notify, so nothing can signal it and the task
  // ends by cancellation.
  lane->drain_task = spawn(rt, stuck_drain(lane, std::make_shared<Notify>()));
  // Teardown must not begin before in_flight is set, or the expected totals would be one short.
  return zori_test::eventually([&] {
    std::lock_guard lock(lane->queue_mu);
    return lane->in_flight;
  });
}

TEST(OrderedEgress, NoLaneMeansNothingToDrain) {
  auto rt = make_runtime();
  ManualClock clock;
  OrderedOrgEgress slot;
  LogCapture capture;
  ASSERT_TRUE(rt->block_on(drain_ordered_org_egress(slot, clock)).ok());
  EXPECT_TRUE(slot.closing());
  EXPECT_EQ(slot.lane_for_enqueue(), nullptr);  // enqueues are refused from now on
  EXPECT_EQ(capture.size(), 0u);
}

TEST(OrderedEgress, ADrainThatFinishesInTimeLeavesNoWarning) {
  auto rt = make_runtime();
  ManualClock clock;
  OrderedOrgEgress slot;
  auto lane = slot.lane_for_enqueue();
  ASSERT_TRUE(lane);
  EXPECT_EQ(slot.lane_for_enqueue(), lane);
  auto sent = std::make_shared<std::atomic<int>>(0);
  lane->drain_task = spawn(*rt, polite_drain(lane, sent));
  enqueue(*lane, 5);
  // The drain may already be asleep on an empty queue, and enqueue does not wake it.
  lane->wake.notify_waiters();
  LogCapture capture;
  ASSERT_TRUE(rt->block_on(drain_ordered_org_egress(slot, clock)).ok());
  EXPECT_EQ(sent->load(), 5);
  EXPECT_EQ(capture.size(), 0u);
  EXPECT_TRUE(lane->terminal.load());
  EXPECT_TRUE(lane->status_closed.load());
  EXPECT_EQ(lane->dropped.load(), 0u);
  EXPECT_FALSE(lane->drain_task.has_value());

  // A terminal lane is left as it is by a second teardown.
  enqueue(*lane, 2);
  // The two late datagrams stay uncounted: dropped remains 0 and nothing is logged.
  ASSERT_TRUE(rt->block_on(drain_ordered_org_egress(slot, clock)).ok());
  EXPECT_EQ(capture.size(), 0u);
  EXPECT_EQ(lane->dropped.load(), 0u);
}

TEST(OrderedEgress, AStuckDrainIsCancelledAndItsDatagramsCounted) {
  auto rt = make_runtime();
  ManualClock clock;
  OrderedOrgEgress slot;
  auto lane = slot.lane_for_enqueue();
  ASSERT_TRUE(start_stuck_drain(*rt, lane));
  enqueue(*lane, 3);
  LogCapture capture;
  auto teardown = spawn(*rt, drain_ordered_org_egress(slot, clock));
  // Time may move only once the teardown is sleeping on the clock; an earlier advance would not
  // count towards its window.
  ASSERT_TRUE(clock.wait_for_sleepers(1, std::chrono::seconds(10)));
  clock.advance(std::chrono::milliseconds(999));
  EXPECT_FALSE(teardown.is_finished());
  // The window is exactly 1000 ms: at 999 the teardown is still pending, and this last millisecond
  // expires it.
  clock.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(teardown.blocking_join().ok());

  auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, kDidNotDrain);
  // Three queued datagrams plus the one in flight.
  EXPECT_EQ(records[0].field("outstanding"), "4");
  EXPECT_EQ(records[1].message,
            "ordered organization egress released 4 undelivered datagram(s) at teardown");
  EXPECT_EQ(records[1].field("forced"), "4");
  EXPECT_EQ(lane->dropped.load(), 4u);
  EXPECT_TRUE(lane->terminal.load());
  std::lock_guard lock(lane->queue_mu);
  EXPECT_TRUE(lane->queue.empty());
  EXPECT_FALSE(lane->in_flight);
}

TEST(OrderedEgress, DestructorPath) {
  auto rt = make_runtime();
  ManualClock clock;
  LogCapture capture;
  {
    // Nobody holds the lane: the drain task is cancelled, the queue dropped.
    OrderedOrgEgress slot;
    auto lane = slot.lane_for_enqueue();
    ASSERT_TRUE(start_stuck_drain(*rt, lane));
    enqueue(*lane, 2);
    // Runs without block_on, since a destructor cannot await. The count is 2 queued plus 1 in
    // flight, so 3.
    drop_ordered_org_egress(slot);
    EXPECT_EQ(capture.count("ordered organization egress dropped 3 undelivered datagram(s) on the "
                            "destructor path"),
              1u);
    EXPECT_EQ(lane->dropped.load(), 3u);
    EXPECT_TRUE(slot.closing());
  }
  {
    // A shutdown holds the lane's lock: the destructor leaves everything to it.
    OrderedOrgEgress slot;
    auto lane = slot.lane_for_enqueue();
    enqueue(*lane, 2);
    // Stands in for a running shutdown; the guard lives to the end of the block, so the lock stays
    // taken throughout the drop.
    auto held = lane->task_lock.try_lock();
    ASSERT_TRUE(held.has_value());
    drop_ordered_org_egress(slot);
    EXPECT_EQ(capture.count(kOwnedByShutdown), 1u);
    // The queue is closed but its 2 datagrams are neither removed nor counted, leaving the lock's
    // holder to account for them once.
    EXPECT_EQ(lane->dropped.load(), 0u);
    std::lock_guard lock(lane->queue_mu);
    EXPECT_EQ(lane->queue.size(), 2u);
    EXPECT_TRUE(lane->closed);
  }
}

TEST(OrderedEgress, NodeShutdownClosesTheSlot) {
  auto rt = make_runtime();
  auto node = zori_test::build_node(*rt, zori_test::loopback_config());
  ASSERT_TRUE(node);
  auto lane = node->org_egress()->lane_for_enqueue();
  // No drain task is installed on this lane, so the datagram is still queued when shutdown tears
  // it down.
  enqueue(*lane, 1);
  LogCapture capture;
  zori_test::shutdown_node(*rt, node);
  EXPECT_TRUE(node->org_egress()->closing());
  EXPECT_TRUE(lane->terminal.load());
  EXPECT_EQ(capture.count("ordered organization egress released 1 undelivered datagram(s) at "
                          "teardown"),
            1u);
}

}  // namespace
}  // namespace zev
