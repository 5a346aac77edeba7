/*
 * Drives an LRU cache through a fixed script, comparing the evicted key and the full recency order
 * after each step, then checks a single-slot cache, clearing and zero capacity. The synchronised
 * variant is shared by eight threads working on overlapping keys. Each value there is twice its
 * key, so a mixed-up entry shows no matter which thread wrote it.
 */
#include "platform/lru_cache.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace zev {
namespace {

// Keys are joined without separators, so they must be single digits; the string's length then
// equals the number of entries.
std::string order(const LruCache<int, std::string>& c) {
  std::string s;
  c.for_each([&](const int& k, const std::string&) { s += std::to_string(k); });
  return s;
}

// Each step runs one operation; `evicted` is the key put() pushed out (or
// -1), `after` the keys from most to least recently used.
TEST(LruCache, EvictionOrderTable) {
  enum Op { Put, Get, Peek, Remove };
  struct Step {
    Op op;
    int key;
    int evicted;
    const char* after;
  };
  const Step steps[] = {
      {Put, 1, -1, "1"},
      {Put, 2, -1, "21"},
      {Put, 3, -1, "321"},
      {Put, 4, 1, "432"},     // full: the oldest goes
      {Get, 2, -1, "243"},    // a hit refreshes
      {Put, 5, 3, "524"},     // so 3, not 2, is now the oldest
      {Peek, 4, -1, "524"},   // peek leaves the order alone
      {Put, 6, 4, "652"},
      {Put, 2, -1, "265"},    // updating refreshes and evicts nothing
      {Get, 9, -1, "265"},    // a miss changes nothing
      {Remove, 6, -1, "25"},
      {Put, 7, -1, "725"},    // the removal made room
      {Put, 8, 5, "872"},
      {Remove, 2, -1, "87"},
      {Put, 1, -1, "187"},
      {Put, 3, 7, "318"},
  };
  LruCache<int, std::string> c(3);
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& s = steps[i];
    int evicted = -1;
    switch (s.op) {
      case Put: {
        // The value holds both key and step, such as "v3.15" for key 3 at step 15, so a stale
        // value surviving an update can be told apart.
        auto e = c.put(s.key, "v" + std::to_string(s.key) + "." + std::to_string(i));
        if (e) {
          evicted = e->first;
          EXPECT_EQ(e->second.substr(0, 2), "v" + std::to_string(e->first));
        }
        break;
      }
      case Get:
        if (std::string* v = c.get(s.key)) {
          EXPECT_EQ((*v)[1], '0' + s.key);
        }
        break;
      case Peek:
        ASSERT_NE(c.peek(s.key), nullptr);
        break;
      case Remove:
        EXPECT_TRUE(c.remove(s.key).has_value());
        break;
    }
    EXPECT_EQ(evicted, s.evicted) << "step " << i;
    EXPECT_EQ(order(c), s.after) << "step " << i;
    EXPECT_EQ(c.size(), std::string(s.after).size());
  }
  // Key 3 is already the most recent, so this get leaves the order "318" and the pops below run
  // from its end: 8, 1, 3.
  EXPECT_EQ(*c.get(2 + 1), "v3.15");
  EXPECT_EQ(c.pop_lru()->first, 8);
  EXPECT_EQ(c.pop_lru()->first, 1);
  EXPECT_EQ(c.pop_lru()->first, 3);
  EXPECT_FALSE(c.pop_lru());
  EXPECT_TRUE(c.empty());
}

TEST(LruCache, CapacityOneAndClear) {
  LruCache<std::string, int> c(1);
  EXPECT_FALSE(c.put("a", 1));
  auto e = c.put("b", 2);
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, std::make_pair(std::string("a"), 1));
  EXPECT_EQ(c.peek("a"), nullptr);
  EXPECT_EQ(*c.peek("b"), 2);
  c.clear();
  EXPECT_EQ(c.size(), 0u);
  EXPECT_FALSE(c.put("c", 3));  // the recency list was reset too
  EXPECT_EQ(c.pop_lru()->first, "c");
}

TEST(LruCacheDeathTest, ZeroCapacityIsRefused) {
  // The extra parentheses keep the comma between the template arguments from splitting the macro's
  // arguments.
  EXPECT_DEATH((LruCache<int, int>(0)), "BUG: LruCache capacity must be at least 1");
}

TEST(SyncLruCache, SharedByThreadsStaysWithinCapacity) {
  SyncLruCache<int, int> c(64);
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 5000; ++i) {
        // 7 and 200 share no factor, so each thread walks through all 200 keys, far more than the
        // 64 slots, and forces steady eviction.
        int k = (i * 7 + t) % 200;
        c.put(k, k * 2);
        // A miss is normal, as other threads evict and remove keys, so only a hit is checked.
        if (auto v = c.get((k + 3) % 200)) {
          EXPECT_EQ(*v, ((k + 3) % 200) * 2);
        }
        if (i % 10 == 0) c.remove(k);
        // Checked while the other threads are running, so the limit must hold throughout and not
        // just at the end.
        EXPECT_LE(c.size(), 64u);
      }
    });
  }
  for (auto& t : ts) t.join();
  size_t n = c.locked([](LruCache<int, int>& raw) {
    size_t count = 0;
    raw.for_each([&](const int& k, const int& v) {
      EXPECT_EQ(v, 2 * k);
      ++count;
    });
    return count;
  });
  EXPECT_EQ(n, c.size());
}

}  // namespace
}  // namespace zev
