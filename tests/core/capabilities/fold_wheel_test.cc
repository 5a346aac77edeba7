/*
 * Checks the timer wheel that finds expired entries and the index that lists keys by publisher.
 * The wheel turns a deadline into a tick counted from its epoch and files it in one of 4096 slots,
 * so a slot can hold nodes from different revolutions and the full deadline decides what is due.
 * The index bumps a shared counter on each change and copies it into a per-publisher stamp that
 * callers may keep.
 */
#include "core/capabilities/fold_wheel.h"

#include <gtest/gtest.h>

#include <limits>

namespace zev {
namespace {

constexpr Duration kTick = FoldWheel::kTick;

TEST(FoldWheel, SlotsAndDueNodes) {
  ManualClock clock;
  const Instant epoch = clock.now();
  FoldWheel w(epoch);
  // A deadline before the epoch is clamped to tick 0 instead of wrapping to a huge tick.
  EXPECT_EQ(w.slot_for(epoch - std::chrono::seconds(1)).tick, 0u);
  EXPECT_EQ(w.slot_for(epoch + 3 * kTick).slot, 3u);
  EXPECT_EQ(w.slot_for(epoch + 4099 * kTick).slot, 3u);  // one revolution on

  const uint32_t early = w.schedule({1, 1}, epoch - std::chrono::seconds(5));
  const uint32_t now_node = w.schedule({2, 1}, epoch + 10 * kTick);
  // Tick 8202 leaves 10 when divided by 4096, so this node lands in the same slot as the one
  // before, two revolutions later.
  const uint32_t far = w.schedule({3, 1}, epoch + (10 + 4096 * 2) * kTick);
  EXPECT_EQ(w.scheduled(), 3u);
  (void)early;
  (void)now_node;

  FoldWheel::Batch b = w.collect_due(epoch + 10 * kTick);  // a deadline equal to now is due
  ASSERT_EQ(b.keys.size(), 2u);
  EXPECT_TRUE(b.complete);
  EXPECT_EQ(w.scheduled(), 1u);
  // The far node shares slot 10 and stays.
  EXPECT_EQ(w.deadline_of(far), epoch + (10 + 4096 * 2) * kTick);
  // Tick 4106 is slot 10 again, one revolution early for the far node: it is looked at, hence one
  // visit, and left alone.
  FoldWheel::Peek p = w.has_due(epoch + 4106 * kTick);
  EXPECT_FALSE(p.due);
  EXPECT_EQ(p.visited, 1u);
}

TEST(FoldWheel, RescheduleAndReuse) {
  FoldWheel w(Instant{});
  const uint32_t a = w.schedule({1, 1}, Instant{} + 5 * kTick);
  w.reschedule(a, Instant{} + 5 * kTick + std::chrono::milliseconds(10));  // same slot
  EXPECT_EQ(w.deadline_of(a), Instant{} + 5 * kTick + std::chrono::milliseconds(10));
  w.reschedule(a, Instant{} + 9 * kTick);
  w.reschedule(99, Instant{});  // outside the arena: nothing
  const uint32_t b = w.schedule({2, 1}, Instant{} + 9 * kTick);
  w.release(a);
  w.release(b);
  EXPECT_EQ(w.schedule({3, 1}, Instant{}), b);  // last freed, first reused
  EXPECT_EQ(w.schedule({4, 1}, Instant{}), a);
  EXPECT_EQ(w.arena_size(), 2u);
  // Both nodes are in use, so a limit of 2 is full while 3 leaves one free.
  EXPECT_FALSE(w.has_room(2));
  EXPECT_TRUE(w.has_room(3));
  EXPECT_FALSE(FoldWheel(Instant{}).has_room(0));
}

TEST(PublisherIndex, LookupTableAndStamps) {
  uint64_t counter = 0;
  PublisherIndex idx(counter);
  PublisherIndex::Stamp stamp;
  for (uint64_t k = 0; k < 8; ++k) stamp = idx.note(7, {k, 7});
  EXPECT_FALSE(idx.has_lookup_table(7));
  idx.note(7, {8, 7});
  // Eight keys are kept without a table and the ninth builds one; it is gone once the list has
  // shrunk to 4.
  EXPECT_TRUE(idx.has_lookup_table(7));
  EXPECT_EQ(stamp->load(), counter);
  const uint64_t before = counter;
  idx.note(7, {3, 7});  // already listed: still a change
  EXPECT_EQ(counter, before + 1);
  EXPECT_EQ(stamp->load(), counter);
  EXPECT_EQ(idx.keys_of(7)->size(), 9u);
  for (uint64_t k = 0; k < 5; ++k) idx.forget(7, {k, 7});
  EXPECT_EQ(idx.keys_of(7)->size(), 4u);
  EXPECT_FALSE(idx.has_lookup_table(7));
  idx.forget(7, {100, 7});  // not listed: nothing
  EXPECT_EQ(idx.keys_of(7)->size(), 4u);
  for (uint64_t k = 5; k < 9; ++k) idx.forget(7, {k, 7});
  EXPECT_EQ(idx.keys_of(7), nullptr);
  // The stamp outlives its publisher's list, and the maximum value marks that the list is gone.
  EXPECT_EQ(stamp->load(), std::numeric_limits<uint64_t>::max());
}

TEST(FoldEventKey, LowerCaseHexWithoutLeadingZeros) {
  EXPECT_EQ(fold_event_key(255), "node:0xff");
  EXPECT_EQ(fold_event_key(0), "node:0x0");
}

}  // namespace
}  // namespace zev
