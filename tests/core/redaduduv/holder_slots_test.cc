#include "core/redaduduv/holder_slots.h"

#include <gtest/gtest.h>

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
  SlotsFixture f({16, 64, 1024});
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

}  // namespace
}  // namespace zev
