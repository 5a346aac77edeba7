/*
 * Tests ShardedMap first from one thread, for return values, shard placement and retain, then from
 * eight threads at once. Values are read and edited through callbacks that run inside the map, so
 * the tests check that nothing returned is a reference into it. Reentrant values call back into
 * the map from their destructors, which shows when the map lets go of its lock. The threaded tests
 * use run_threads and rely on totals that come out exact only if no update is lost.
 */
#include "platform/sharded_map.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace zev {
namespace {

constexpr int kThreads = 8;

// Runs fn(0) to fn(n - 1), each on its own thread, and returns once they have all finished. The
// join is what makes capturing fn and the caller's locals by reference valid, and it lets callers
// read the results afterwards without further locking.
template <class F>
void run_threads(int n, F&& fn) {
  std::vector<std::thread> ts;
  for (int t = 0; t < n; ++t) ts.emplace_back([&fn, t] { fn(t); });
  for (auto& t : ts) t.join();
}

TEST(ShardedMap, SingleKeyOperations) {
  ShardedMap<std::string, int> m(4);
  EXPECT_FALSE(m.get("a"));
  EXPECT_FALSE(m.contains("a"));

  EXPECT_FALSE(m.insert("a", 1).has_value());
  EXPECT_EQ(m.insert("a", 2), 1);  // replaces, returns the old value
  EXPECT_EQ(m.get("a"), 2);

  // The result tells whether the key was new, not whether the write happened: "a" existed, so
  // false, yet its value is now 3.
  EXPECT_FALSE(m.insert_or_assign("a", 3));
  EXPECT_TRUE(m.insert_or_assign("b", 4));
  EXPECT_FALSE(m.try_insert("a", 99));  // existing value stays
  EXPECT_EQ(m.get("a"), 3);
  EXPECT_TRUE(m.try_insert("c", 5));

  // With a callback that returns nothing, the result says whether the key was found. With one that
  // returns a value, the result is an optional, empty for a missing key.
  EXPECT_TRUE(m.with("a", [](const int& v) { EXPECT_EQ(v, 3); }));
  EXPECT_FALSE(m.with("zz", [](const int&) { ADD_FAILURE(); }));
  EXPECT_EQ(m.with("b", [](const int& v) { return v * 10; }), std::optional<int>(40));
  EXPECT_EQ(m.with("zz", [](const int& v) { return v; }), std::nullopt);
  // A callback returning a reference still hands out a copy.
  auto ref = m.with("b", [](const int& v) -> const int& { return v; });
  static_assert(std::is_same_v<decltype(ref), std::optional<int>>);
  // Even a whole shard returned by reference comes back as a copy, since a reference would still
  // point into the map after the call had ended.
  auto shard_ref = m.read_shard(0, [](const auto& shard) -> const auto& { return shard; });
  static_assert(!std::is_reference_v<decltype(shard_ref)>);
  EXPECT_TRUE(m.with_mut("b", [](int& v) { v += 1; }));
  EXPECT_EQ(m.get("b"), 5);

  int made = 0;
  auto bump = [](int& v, bool inserted) {
    v += 100;
    return inserted;
  };
  // The first call makes 1 and bump raises it to 101. The second finds the key, skips the factory
  // and bumps again to 201. The result is whatever bump returns, here its inserted flag.
  EXPECT_TRUE(m.get_or_insert_with("d", [&] { return ++made; }, bump));
  EXPECT_FALSE(m.get_or_insert_with("d", [&] { return ++made; }, bump));
  EXPECT_EQ(made, 1);
  EXPECT_EQ(m.get("d"), 201);

  // 201 is not negative, so the predicate refuses and the entry must stay in place.
  EXPECT_EQ(m.remove_if("d", [](const int& v) { return v < 0; }), std::nullopt);
  EXPECT_TRUE(m.contains("d"));
  EXPECT_EQ(m.remove_if("d", [](const int& v) { return v == 201; }), 201);
  EXPECT_EQ(m.remove("d"), std::nullopt);
  EXPECT_EQ(m.remove("c"), 5);

  EXPECT_EQ(m.size(), 2u);
  m.clear();
  EXPECT_EQ(m.size(), 0u);
  EXPECT_TRUE(m.empty());
}

TEST(ShardedMap, ShardCountIsAPowerOfTwo) {
  struct Case {
    size_t asked, got;
  };
  // The count asked for is rounded up to a power of two, with 0 treated as 1: 3 gives 4 and 17
  // gives 32.
  for (Case c : {Case{0, 1}, Case{1, 1}, Case{2, 2}, Case{3, 4}, Case{16, 16}, Case{17, 32}}) {
    ShardedMap<uint64_t, int> m(c.asked);
    EXPECT_EQ(m.shard_count(), c.got) << c.asked;
  }
  const size_t d = default_shard_count();
  EXPECT_GE(d, 2u);
  // d & (d - 1) clears the lowest set bit, so it is zero only when a single bit was set; the check
  // above has already ruled out 0.
  EXPECT_EQ(d & (d - 1), 0u);
  EXPECT_EQ((ShardedMap<uint64_t, int>().shard_count()), d);
}

// Sequential ids (as peers and sessions get) must spread evenly, and each
// map must place them its own way so nobody can aim keys at one shard.
TEST(ShardedMap, KeysSpreadOverShardsWithPerMapPlacement) {
  ShardedMap<uint64_t, int> a(16), b(16);
  std::vector<int> per_shard(16);
  int placed_differently = 0;
  for (uint64_t k = 0; k < 16000; ++k) {
    ASSERT_LT(a.shard_index(k), 16u);
    ++per_shard[a.shard_index(k)];
    placed_differently += a.shard_index(k) != b.shard_index(k);
  }
  // An even spread puts 16000 / 16 = 1000 keys in each shard, and the bounds allow 20 percent
  // either way.
  for (int n : per_shard) {
    EXPECT_GT(n, 800);
    EXPECT_LT(n, 1200);
  }
  // Two independent placements agree on about one key in 16, so roughly 15000 should differ; half
  // is a loose lower bound.
  EXPECT_GT(placed_differently, 16000 / 2);
}

TEST(ShardedMap, ShardAccessAgreesWithKeyRouting) {
  ShardedMap<uint64_t, std::string> m(8);
  for (uint64_t k = 0; k < 64; ++k) {
    // Writes straight into the shard that shard_index names, so the get below finds the key only
    // if ordinary lookups choose the same shard.
    m.write_shard(m.shard_index(k), [&](auto& shard) { shard.emplace(k, std::to_string(k)); });
  }
  for (uint64_t k = 0; k < 64; ++k) EXPECT_EQ(m.get(k), std::to_string(k));
  size_t total = 0;
  for (size_t i = 0; i < m.shard_count(); ++i) {
    total += m.read_shard(i, [&](const auto& shard) {
      for (const auto& [k, v] : shard) EXPECT_EQ(m.shard_index(k), i);
      return shard.size();
    });
  }
  EXPECT_EQ(total, 64u);
}

TEST(ShardedMap, RetainRemovesRejectedAndKeepsEditsOfKept) {
  ShardedMap<int, int> m(4);
  for (int i = 0; i < 100; ++i) m.insert(i, i);
  // The edit comes before the verdict, so kept entries must show it. Multiples of 3 from 0 to 99
  // stay, which is 34 entries, and the other 66 go.
  size_t removed = m.retain([](const int& k, int& v) {
    v += 1000;
    return k % 3 == 0;
  });
  EXPECT_EQ(removed, 66u);
  EXPECT_EQ(m.size(), 34u);
  int sum = 0;
  m.for_each([&](const int& k, const int& v) {
    EXPECT_EQ(k % 3, 0);
    EXPECT_EQ(v, k + 1000);
    sum += k;
  });
  EXPECT_EQ(sum, 3 * (33 * 34 / 2));
  m.for_each_mut([](const int&, int& v) { v = -v; });
  EXPECT_EQ(m.get(99), -1099);
}

// A value whose destructor looks into the map it lived in: the map must
// release its lock before destroying what it removed or replaced.
struct Reentrant {
  // Null in a default-built or moved-from object, whose destructor then does nothing. That way
  // each value is counted once, however often it is moved.
  ShardedMap<int, Reentrant>* map = nullptr;
  std::atomic<int>* destroyed = nullptr;
  Reentrant() = default;
  Reentrant(ShardedMap<int, Reentrant>* m, std::atomic<int>* d) : map(m), destroyed(d) {}
  Reentrant(Reentrant&& o) noexcept : map(std::exchange(o.map, nullptr)), destroyed(o.destroyed) {}
  // Overwrites the target's own map pointer without counting it, so a replaced value reaches the
  // count only if the map moves it out first instead of assigning over it.
  Reentrant& operator=(Reentrant&& o) noexcept {
    map = std::exchange(o.map, nullptr);
    destroyed = o.destroyed;
    return *this;
  }
  ~Reentrant() {
    // The lookup runs before the count goes up, so a counted value proves that its call into the
    // map returned.
    if (map != nullptr) {
      (void)map->contains(0);
      ++*destroyed;
    }
  }
};

TEST(ShardedMap, RemovedValuesAreDestroyedOutsideTheLock) {
  // Declared before the map, so it outlives the values that hold a pointer to it.
  std::atomic<int> destroyed{0};
  ShardedMap<int, Reentrant> m(1);  // one shard: every key shares the lock
  auto v = [&] { return Reentrant(&m, &destroyed); };
  m.insert(0, v());
  m.insert(0, v());  // replaced value
  EXPECT_EQ(destroyed.load(), 1);
  m.insert_or_assign(0, v());
  EXPECT_EQ(destroyed.load(), 2);
  m.insert(1, v());
  m.remove(1);
  EXPECT_EQ(destroyed.load(), 3);
  m.insert(1, v());
  m.remove_if(1, [](const Reentrant&) { return true; });
  EXPECT_EQ(destroyed.load(), 4);
  for (int k = 1; k <= 5; ++k) m.insert(k, v());
  EXPECT_EQ(m.retain([](const int& k, Reentrant&) { return k == 0; }), 5u);
  EXPECT_EQ(destroyed.load(), 9);
  // Destroys the last value, key 0, while the map is still whole. Left to the map's destructor,
  // the value would call contains on a map already being torn down.
  m.clear();
  EXPECT_EQ(destroyed.load(), 10);
}

TEST(ShardedMap, ConcurrentWritersKeepExactCounts) {
  ShardedMap<uint64_t, uint64_t> owned;
  ShardedMap<uint64_t, uint64_t> shared;
  constexpr uint64_t kPerThread = 2000;
  constexpr uint64_t kShared = 50;
  constexpr int kRounds = 40;
  std::atomic<int> inserted_count{0};

  run_threads(kThreads, [&](int t) {
    // Each thread owns the 2000 keys from base up, so its inserts and removes in owned can be
    // checked exactly even while other threads run.
    const uint64_t base = t * kPerThread;
    for (uint64_t i = 0; i < kPerThread; ++i) EXPECT_TRUE(owned.try_insert(base + i, base + i));
    for (int r = 0; r < kRounds; ++r) {
      for (uint64_t k = 0; k < kShared; ++k) {
        // The increment is a plain ++ on a key that all eight threads hit, so the total stays
        // exact only if the map runs the callback with exclusive access.
        bool ins = shared.get_or_insert_with(
            k, [] { return uint64_t{0}; },
            [](uint64_t& v, bool inserted) {
              ++v;
              return inserted;
            });
        if (ins) ++inserted_count;
      }
    }
    for (uint64_t i = 1; i < kPerThread; i += 2) EXPECT_EQ(owned.remove(base + i), base + i);
    // The values left are even, so this predicate never accepts and the second half of the range
    // survives.
    for (uint64_t i = 0; i < kPerThread; i += 2) {
      EXPECT_FALSE(owned.remove_if(base + i, [](const uint64_t& v) { return v % 2 == 1; }));
    }
  });

  EXPECT_EQ(inserted_count.load(), static_cast<int>(kShared));
  EXPECT_EQ(shared.size(), kShared);
  // Each key gets one increment per thread and round, 8 * 40 = 320, the inserting call included.
  shared.for_each([&](const uint64_t&, const uint64_t& v) { EXPECT_EQ(v, uint64_t{kThreads} * kRounds); });
  EXPECT_EQ(owned.size(), kThreads * kPerThread / 2);
  owned.for_each([](const uint64_t& k, const uint64_t& v) {
    EXPECT_EQ(k % 2, 0u);
    EXPECT_EQ(k, v);
  });
}

// Readers iterate and count while writers churn other keys, rewrite the
// stable ones and a sweeper retains: every pass must see each stable key
// exactly once with an untorn value.
TEST(ShardedMap, IterationWhileWritersRun) {
  struct Val {
    uint64_t a = 0, b = 0;  // always written together: b == a * 3
  };
  ShardedMap<uint64_t, Val> m;
  constexpr uint64_t kStable = 1000;
  constexpr uint64_t kChurnBase = 1'000'000;
  for (uint64_t k = 0; k < kStable; ++k) m.insert(k, Val{k, 3 * k});

  std::atomic<bool> stop{false};
  // Thread 0 reads and thread 1 sweeps, so the remaining six are writers; the last one to finish
  // sets stop. A count that did not match these roles would leave the reader and sweeper looping.
  std::atomic<int> writers_left{kThreads - 2};
  std::atomic<int> passes{0};
  run_threads(kThreads, [&](int t) {
    if (t == 0) {  // reader
      // The pass count keeps the reader going even if the writers finish before it has started.
      while (!stop.load() || passes.load() < 3) {
        uint64_t stable_seen = 0;
        m.for_each([&](const uint64_t& k, const Val& v) {
          EXPECT_EQ(v.b, v.a * 3) << k;
          if (k < kStable) ++stable_seen;
        });
        EXPECT_EQ(stable_seen, kStable);
        EXPECT_GE(m.size(), kStable);
        ++passes;
      }
    } else if (t == 1) {  // sweeper
      while (!stop.load()) m.retain([&](const uint64_t& k, Val&) { return k < kStable || k % 2 == 0; });
    } else {  // writers
      for (int round = 0; round < 20; ++round) {
        for (uint64_t i = 0; i < 200; ++i) {
          uint64_t k = kChurnBase + t * 10'000 + i;
          m.insert(k, Val{round + 0ull, 3ull * round});
          // i * 5 runs over the 200 stable keys 0, 5, up to 995, the same ones for every writer,
          // so they compete for the same values.
          m.with_mut(i * 5 % kStable, [&](Val& v) {
            v.a += 1;
            v.b = v.a * 3;
          });
        }
        // The sweeper may have taken odd keys already, so the result of remove is not checked.
        for (uint64_t i = 0; i < 200; i += 3) m.remove(kChurnBase + t * 10'000 + i);
      }
      if (--writers_left == 0) stop = true;
    }
  });
  EXPECT_GE(passes.load(), 3);
  // Drops the churned keys still left, so the final size counts the stable keys alone.
  m.retain([&](const uint64_t& k, Val&) { return k < kStable; });
  EXPECT_EQ(m.size(), kStable);
}

}  // namespace
}  // namespace zev
