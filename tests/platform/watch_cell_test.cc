/*
 * Checks a cell that pairs a value with a version number, where changed(v) waits until the version
 * differs from v or the cell is closed. The tests cover stale versions, several waiters, skipped
 * intermediate values and closing. Tests that need a sleeping waiter poll waiters() before they
 * change or close the cell.
 */
#include "platform/watch_cell.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/runtime.h"
#include "support/runtime_support.h"

namespace zev {
namespace {

using testing::eventually;
using testing::make_runtime;

TEST(WatchCell, VersionsCountChangesAndWaitersWakeOnTheNextOne) {
  auto rt = make_runtime(4);
  WatchCell<std::string> cell("idle");
  EXPECT_EQ(cell.version(), 0u);
  EXPECT_EQ(cell.set("probing"), 1u);
  EXPECT_EQ(cell.modify([](std::string& s) { s += "!"; }), 2u);
  EXPECT_EQ(cell.get(), "probing!");

  // A waiter whose version is stale returns at once with the latest value.
  auto stale = rt->block_on(cell.changed(0));
  EXPECT_EQ(stale->value, "probing!");
  EXPECT_EQ(stale->version, 2u);

  std::vector<JoinHandle<Versioned<std::string>>> waiters;
  for (int i = 0; i < 3; ++i) waiters.push_back(spawn(*rt, cell.changed(2)));
  // Without this wait a task could start after set("open"), find version 2 already stale and
  // return at once, and the wake-up would go untested.
  ASSERT_TRUE(eventually([&] { return cell.waiters() == 3; }));
  for (auto& w : waiters) EXPECT_FALSE(w.is_finished());
  cell.set("open");
  for (auto& w : waiters) {
    auto r = w.blocking_join();
    EXPECT_EQ(r->value, "open");
    EXPECT_EQ(r->version, 3u);
  }
}

TEST(WatchCell, AWaiterThatMissedSeveralChangesSeesTheLatest) {
  auto rt = make_runtime(2);
  WatchCell<int> cell(0);
  auto snap = cell.snapshot();
  for (int i = 1; i <= 5; ++i) cell.set(i);
  // The snapshot holds version 0 and five sets have made it 5, so one call returns the last value;
  // the four values in between are not queued.
  auto r = rt->block_on(cell.changed(snap.version));
  EXPECT_EQ(r->value, 5);
  EXPECT_EQ(r->version, 5u);
}

TEST(WatchCell, ClosingWakesWaitersNowAndLater) {
  auto rt = make_runtime(2);
  WatchCell<int> cell(4);
  auto waiter = spawn(*rt, cell.changed(0));
  ASSERT_TRUE(eventually([&] { return cell.waiters() == 1; }));
  EXPECT_FALSE(cell.is_closed());
  cell.close();
  auto woke = waiter.blocking_join();
  // Closing is not a change: the waiter gets the old value and the same version 0 it passed in.
  // That unchanged version, or is_closed(), tells a close from an update.
  EXPECT_EQ(woke->value, 4);
  EXPECT_EQ(woke->version, 0u);
  EXPECT_TRUE(cell.is_closed());
  // A wait that starts after the close ends at once.
  auto late = rt->block_on(cell.changed(0));
  EXPECT_EQ(late->version, 0u);
}

}  // namespace
}  // namespace zev
