#include "core/redaduduv/holder_slots.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace zev {
namespace {

// Jobs record their start; the test ends them by hand.
struct SlotsFixture {
  HolderSlots slots;
  std::vector<std::pair<NodeId, int>> started;
  explicit SlotsFixture(HolderBounds b) : slots(b) {}
  HolderSlots::Admission admit(NodeId who, int n) {
    return slots.admit(who, [this, who, n] { started.push_back({who, n}); });
  }
};

// 200 requests of one peer: never more than its bound at once, the rest in
// arrival order as slots free up; a second peer is not starved by the first
// beyond the node's bound.
TEST(HolderSlots, OneRequesterNeverExceedsItsBoundAndWaitersStartInOrder) {
  SlotsFixture f({16, 64, 1024, 1024});
  for (int i = 0; i < 200; ++i) f.admit(1, i);
  EXPECT_EQ(f.started.size(), 16u);
  EXPECT_EQ(f.slots.waiting(), 184u);
  EXPECT_EQ(f.admit(2, 0), HolderSlots::Admission::Started);  // another peer still fits
  for (int done = 0; done < 184; ++done) {
    f.slots.release(1);
    ASSERT_LE(f.slots.running_for(1), 16u);
  }
  EXPECT_EQ(f.slots.peak_per_requester(), 16u);
  ASSERT_EQ(f.started.size(), 201u);
  int expect = 0;
  for (const auto& [who, n] : f.started) {
    if (who == 1) {
      EXPECT_EQ(n, expect++);
    }
  }
}

// The node bound holds across requesters; a freed slot goes to the first
// waiter that fits, skipping one whose requester is still at its bound.
TEST(HolderSlots, NodeBoundAndFirstFittingWaiter) {
  SlotsFixture f({2, 3, 1024});
  f.admit(1, 0);
  f.admit(1, 1);
  f.admit(2, 0);
  EXPECT_EQ(f.admit(1, 2), HolderSlots::Admission::Waiting);  // over both bounds
  EXPECT_EQ(f.admit(3, 0), HolderSlots::Admission::Waiting);  // over the node's
  EXPECT_EQ(f.slots.running(), 3u);
  f.slots.release(2);  // requester 1 is still at 2: requester 3 goes first
  EXPECT_EQ(f.started.back(), (std::pair<NodeId, int>{3, 0}));
  f.slots.release(1);
  EXPECT_EQ(f.started.back(), (std::pair<NodeId, int>{1, 2}));
  EXPECT_EQ(f.slots.waiting(), 0u);
}

// Beyond the waiting bound requests are dropped and counted; a release of
// a requester holding nothing changes nothing.
TEST(HolderSlots, OverflowIsDroppedAndCounted) {
  SlotsFixture f({1, 1, 2});
  f.admit(1, 0);
  EXPECT_EQ(f.admit(1, 1), HolderSlots::Admission::Waiting);
  EXPECT_EQ(f.admit(2, 0), HolderSlots::Admission::Waiting);
  EXPECT_EQ(f.admit(3, 0), HolderSlots::Admission::Dropped);
  EXPECT_EQ(f.slots.dropped(), 1u);
  f.slots.release(9);
  EXPECT_EQ(f.slots.running(), 1u);
  EXPECT_EQ(f.started.size(), 1u);
}

// A flood of one peer waits only within its own share of the queue: with
// the node busy, another requester's request still finds a place and is
// served once slots come free, after at most a running bound of the flood.
TEST(HolderSlots, OnePeersFloodLeavesAnotherRequesterAPlace) {
  const HolderBounds bounds;
  SlotsFixture f(bounds);
  const NodeId last_busy = 10 + bounds.total / bounds.per_requester - 1;
  for (NodeId busy = 10; busy <= last_busy; ++busy) {
    for (size_t i = 0; i < bounds.per_requester; ++i) f.admit(busy, static_cast<int>(i));
  }
  ASSERT_EQ(f.slots.running(), bounds.total);
  for (int i = 0; i < 1100; ++i) f.admit(1, i);
  EXPECT_EQ(f.slots.waiting_for(1), bounds.max_waiting_per_requester);
  EXPECT_EQ(f.slots.dropped(), 1100 - bounds.max_waiting_per_requester);
  EXPECT_EQ(f.admit(2, 0), HolderSlots::Admission::Waiting);

  auto served = [&] {
    return std::find(f.started.begin(), f.started.end(), std::pair<NodeId, int>{2, 0}) !=
           f.started.end();
  };
  size_t releases = 0;
  for (NodeId busy = 10; !served(); busy = busy == last_busy ? 10 : busy + 1) {
    ASSERT_LT(releases, bounds.total);
    f.slots.release(busy);
    ++releases;
  }
  EXPECT_LE(releases, bounds.per_requester + 1);
  EXPECT_EQ(f.slots.running_for(1), bounds.per_requester);
  EXPECT_EQ(f.slots.waiting_for(1), bounds.max_waiting_per_requester - bounds.per_requester);
}

}  // namespace
}  // namespace zev
