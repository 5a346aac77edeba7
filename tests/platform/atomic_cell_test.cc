/*
 * Tests a cell that hands out shared, immutable values while other threads replace them. The
 * threaded tests check that a load never yields a half-written or older value, and that concurrent
 * updates are not lost. The last test runs on one thread and counts live objects, to show when a
 * replaced value is freed and how compare_exchange treats its expected pointer.
 */
#include "platform/atomic_cell.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace zev {
namespace {

// The three fields are all derived from version, so a mix of two publications shows up as a
// mismatch. Version 17, for example, has the text "17" and two copies of 17, since 17 % 16 + 1 is
// 2.
struct Snapshot {
  uint64_t version = 0;
  std::string text;  // to_string(version)
  std::vector<uint64_t> data;  // version % 16 + 1 copies of version
  static Snapshot make(uint64_t v) { return {v, std::to_string(v), std::vector<uint64_t>(v % 16 + 1, v)}; }
  bool consistent() const {
    if (text != std::to_string(version) || data.size() != version % 16 + 1) return false;
    for (uint64_t d : data) {
      if (d != version) return false;
    }
    return true;
  }
};

// One writer publishes increasing versions while readers hold and inspect
// what they loaded: every value must be whole, and no reader may go back.
TEST(AtomicCell, ReadersSeeWholeValuesInOrder) {
  AtomicCell<Snapshot> cell(Snapshot::make(0));
  constexpr uint64_t kVersions = 20000;
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 6; ++r) {
    readers.emplace_back([&] {
      uint64_t last = 0;
      while (!done.load()) {
        auto s = cell.load();
        ASSERT_TRUE(s->consistent());
        // Equal versions are fine, because a reader may load several times between two stores.
        ASSERT_GE(s->version, last);
        last = s->version;
      }
      // The writer sets done only after its last publication, so a reader that has seen done must
      // find the final version.
      EXPECT_EQ(cell.load()->version, kVersions);
    });
  }
  std::thread writer([&] {
    for (uint64_t v = 1; v <= kVersions; ++v) {
      // Odd versions go in through store and even ones through exchange. With a single writer, the
      // value that exchange hands back must be the one stored just before.
      if (v % 2) {
        cell.store(Snapshot::make(v));
      } else {
        auto prev = cell.exchange(std::make_shared<const Snapshot>(Snapshot::make(v)));
        EXPECT_EQ(prev->version, v - 1);
      }
    }
    done = true;
  });
  writer.join();
  for (auto& t : readers) t.join();
}

TEST(AtomicCell, ConcurrentUpdatesLoseNothing) {
  AtomicCell<uint64_t> cell(uint64_t{0});
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&] {
      // A read and write that were not one atomic step would let two threads both turn 5 into 6,
      // and the total would fall short of 8 * 1000.
      for (int i = 0; i < 1000; ++i) cell.update([](const uint64_t& v) { return v + 1; });
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(*cell.load(), 8000u);
}

// Counts the objects alive, copies included. The counter is a plain int, so this type is only fit
// for a test that stays on one thread.
struct Counted {
  static inline int live = 0;
  int v;
  explicit Counted(int x) : v(x) { ++live; }
  Counted(const Counted& o) : v(o.v) { ++live; }
  ~Counted() { --live; }
};

TEST(AtomicCell, ReplacedValueLivesUntilItsLastReaderLetsGo) {
  {
    AtomicCell<Counted> cell(Counted(2));
    EXPECT_EQ(Counted::live, 1);
    auto held = cell.load();
    cell.store(Counted(3));
    // The old value is kept alive by held and the new one by the cell.
    EXPECT_EQ(Counted::live, 2);
    EXPECT_EQ(held->v, 2);
    held.reset();
    EXPECT_EQ(Counted::live, 1);

    auto expected = std::make_shared<const Counted>(9);  // not the stored object
    // The comparison is by object, not by content, so a fresh pointer fails. The failed call loads
    // the current pointer into expected, which lets the retry below succeed.
    EXPECT_FALSE(cell.compare_exchange(expected, std::make_shared<const Counted>(4)));
    EXPECT_EQ(expected->v, 3);  // now the current value
    EXPECT_TRUE(cell.compare_exchange(expected, std::make_shared<const Counted>(4)));
    EXPECT_EQ(cell.load()->v, 4);
    // Let go of the pointer used for the exchange first, so that the count covers only the value
    // in the cell.
    expected.reset();
    EXPECT_EQ(Counted::live, 1);
  }
  EXPECT_EQ(Counted::live, 0);
}

}  // namespace
}  // namespace zev
