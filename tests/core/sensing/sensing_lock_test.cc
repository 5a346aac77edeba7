/*
 * Exercises the lock-order checker, which records the ranks each thread holds and aborts when a
 * thread takes a rank that is not further inward than those it has. The first two tests feed the
 * bookkeeping calls directly, and the last goes through SensingMutex and real lock guards.
 */
#include "core/sensing/sensing_lock.h"

#include <gtest/gtest.h>

#include <thread>

namespace zev {
namespace {

TEST(SensingLockRank, InwardTakesAreAllowedAndReleasesClearThem) {
  lock_rank::note_acquire(SensingLockRank::Outer);
  lock_rank::note_acquire(SensingLockRank::Table);
  lock_rank::note_acquire(SensingLockRank::OriginStreamTable);
  lock_rank::note_acquire(SensingLockRank::Leaf);
  // Released out of order: the set, not a stack, is what counts.
  lock_rank::note_release(SensingLockRank::Table);
  lock_rank::note_release(SensingLockRank::Leaf);
  lock_rank::note_release(SensingLockRank::OriginStreamTable);
  lock_rank::note_release(SensingLockRank::Outer);
  EXPECT_EQ(lock_rank::held_on_this_thread(), 0u);

  // Another thread's locks do not constrain this one.
  lock_rank::note_acquire(SensingLockRank::OriginStreamTable);
  // This thread still holds OriginStreamTable, so taking Table here would abort. The new thread
  // starts with an empty set and may take it.
  std::thread([] {
    lock_rank::note_acquire(SensingLockRank::Table);
    lock_rank::note_release(SensingLockRank::Table);
  }).join();
  lock_rank::note_release(SensingLockRank::OriginStreamTable);
}

TEST(SensingLockRankDeathTest, OutOfOrderTakesAbort) {
  struct Case {
    SensingLockRank held;
    SensingLockRank taken;
    const char* text;
  };
  // Equal ranks are refused as well as outward ones: a second Table or Leaf lock aborts just like
  // Table under OriginStreamTable.
  const Case cases[] = {
      {SensingLockRank::OriginStreamTable, SensingLockRank::Table,
       "sensing table lock taken while holding the origin stream table lock"},
      {SensingLockRank::Table, SensingLockRank::Table, "sensing table lock taken while holding the sensing table"},
      {SensingLockRank::Leaf, SensingLockRank::Leaf, "leaf lock taken while holding the leaf lock"},
      {SensingLockRank::DeliveryTable, SensingLockRank::LeaderState, "leader state lock taken"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(lock_rank_name(c.taken));
    // The body runs in a child process, so the ranks it acquires do not stay held in the parent
    // and the next case starts clean.
    EXPECT_DEATH(
        {
          lock_rank::note_acquire(c.held);
          lock_rank::note_acquire(c.taken);
        },
        c.text);
  }
}

TEST(SensingLockRankDeathTest, CheckedMutexAbortsOnAnOutOfOrderLock) {
  if (!lock_rank::kChecked) GTEST_SKIP() << "rank checks are compiled out of this build";
  SensingMutex table(SensingLockRank::Table);
  SensingMutex streams(SensingLockRank::OriginStreamTable);
  {
    // Table before OriginStreamTable is the permitted order; the reverse order below must die.
    std::scoped_lock a(table);
    std::scoped_lock b(streams);
  }
  EXPECT_DEATH(
      {
        std::lock_guard b(streams);
        std::lock_guard a(table);
      },
      "sensing table lock taken while holding the origin stream table lock");
  // Zero here shows that the guards above gave back both ranks when their block ended.
  EXPECT_EQ(lock_rank::held_on_this_thread(), 0u);
}

}  // namespace
}  // namespace zev
