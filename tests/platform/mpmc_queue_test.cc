/*
 * Tests a bounded queue first on one thread, for capacity, order, item lifetime and agreement with
 * a deque model, then with several producers and consumers. The threaded cases share
 * transfer_all(), which tags each item with its producer and index, lets the threads finish, and
 * only then checks the consumers' lists for loss, duplicates and order. Tracked counts
 * constructions and live objects for the lifetime checks.
 */
#include "platform/mpmc_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace zev {
namespace {

TEST(MpmcQueue, ExactCapacityAndFifoOverManyLaps) {
  // Sizes such as 3 and 5 make sure the capacity is not rounded up to a power of two.
  for (size_t cap : {1u, 2u, 3u, 5u, 8u, 64u}) {
    MpmcQueue<uint64_t> q(cap);
    EXPECT_EQ(q.capacity(), cap);
    uint64_t next = 0;
    for (int lap = 0; lap < 4; ++lap) {
      const uint64_t first = next;
      for (size_t i = 0; i < cap; ++i) ASSERT_TRUE(q.try_push(next++)) << cap;
      // The refused 999 must leave no trace: the pops below expect only the numbers pushed in this
      // lap.
      EXPECT_FALSE(q.try_push(uint64_t{999})) << "cap " << cap;
      EXPECT_EQ(q.size(), cap);
      for (uint64_t want = first; want < next; ++want) EXPECT_EQ(q.try_pop(), want);
      EXPECT_EQ(q.try_pop(), std::nullopt);
      EXPECT_EQ(q.size(), 0u);
    }
  }
}

// Random pushes and pops on one thread against a deque model: full, empty,
// order and size must match at every step, across every wrap of the ring.
TEST(MpmcQueue, MatchesAModelUnderRandomOperations) {
  // The fixed seed makes a failing sequence repeatable.
  std::mt19937 rng(11);
  for (size_t cap : {1u, 3u, 4u, 7u}) {
    MpmcQueue<int> q(cap);
    std::deque<int> model;
    for (int step = 0; step < 20000; ++step) {
      if (rng() % 2) {
        bool pushed = q.try_push(step);
        EXPECT_EQ(pushed, model.size() < cap);
        if (pushed) model.push_back(step);
      } else {
        auto got = q.try_pop();
        if (model.empty()) {
          EXPECT_EQ(got, std::nullopt);
        } else {
          EXPECT_EQ(got, model.front());
          model.pop_front();
        }
      }
      ASSERT_EQ(q.size(), model.size()) << "cap " << cap << " step " << step;
    }
  }
}

// Copies and moves count as constructions too, and a moved-from object stays live until its
// destructor runs. The counters are atomic because items are built and destroyed on several
// threads.
struct Tracked {
  static inline std::atomic<int> live{0};
  static inline std::atomic<int> built{0};
  int v;
  explicit Tracked(int x) : v(x) { ++live, ++built; }
  Tracked(const Tracked& o) : v(o.v) { ++live, ++built; }
  Tracked(Tracked&& o) noexcept : v(o.v) { ++live, ++built; }
  ~Tracked() { --live; }
};

TEST(MpmcQueue, RefusedPushKeepsTheValueAndBuildsNothing) {
  MpmcQueue<std::unique_ptr<int>> q(1);
  ASSERT_TRUE(q.try_push(std::make_unique<int>(1)));
  auto p = std::make_unique<int>(2);
  // std::move is only a cast, so a full queue can leave the pointer untouched. The retry loop in
  // transfer_all() depends on this, as it offers the same item again.
  EXPECT_FALSE(q.try_push(std::move(p)));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(*p, 2);
  EXPECT_EQ(**q.try_pop(), 1);

  MpmcQueue<Tracked> t(1);
  ASSERT_TRUE(t.try_emplace(1));
  const int built = Tracked::built.load();
  EXPECT_FALSE(t.try_emplace(2));
  // The live count could not show an item that was built and destroyed again; the built count
  // does.
  EXPECT_EQ(Tracked::built.load(), built);
}

TEST(MpmcQueue, EveryItemIsDestroyedExactlyOnce) {
  ASSERT_EQ(Tracked::live.load(), 0);
  {
    MpmcQueue<Tracked> q(16);
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(q.try_emplace(i));
    // The popped item is a temporary that dies at the end of the statement, so 10 - 4 = 6 remain
    // live.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(q.try_pop()->v, i);
    EXPECT_EQ(Tracked::live.load(), 6);
    Tracked copy(42);
    ASSERT_TRUE(q.try_push(copy));
    // Six items were queued; the local copy and the queue's own copy of it make eight.
    EXPECT_EQ(Tracked::live.load(), 8);
  }
  // The queue was destroyed with seven items still inside, which it had to destroy itself.
  EXPECT_EQ(Tracked::live.load(), 0);
}

TEST(MpmcQueueDeathTest, ZeroCapacityIsRefused) {
  EXPECT_DEATH(MpmcQueue<int> q(0), "BUG: MpmcQueue capacity must be at least 1");
}

// P producers push numbered items, C consumers pop them: every item arrives
// exactly once, and each consumer sees each producer's items in order.
template <class Item, class Make, class Read>
void transfer_all(size_t cap, int producers, int consumers, uint64_t per_producer, Make make,
                  Read read) {
  MpmcQueue<Item> q(cap);
  const uint64_t total = producers * per_producer;
  std::atomic<uint64_t> popped{0};
  std::vector<std::vector<uint64_t>> got(consumers);
  std::vector<std::thread> ts;
  for (int p = 0; p < producers; ++p) {
    ts.emplace_back([&, p] {
      for (uint64_t i = 0; i < per_producer; ++i) {
        // The producer goes in the upper 32 bits and the index in the lower: item 5 of producer 2
        // is 0x200000005.
        Item item = make((uint64_t(p) << 32) | i);
        while (!q.try_push(std::move(item))) std::this_thread::yield();
      }
    });
  }
  for (int c = 0; c < consumers; ++c) {
    ts.emplace_back([&, c] {
      // An empty queue does not mean the end, since producers may still be working, so consumers
      // stop on the shared count of popped items.
      while (popped.load() < total) {
        if (auto v = q.try_pop()) {
          // Each consumer appends only to its own list, so the lists need no lock.
          got[c].push_back(read(*v));
          ++popped;
        } else {
          std::this_thread::yield();
        }
      }
    });
  }
  for (auto& t : ts) t.join();

  EXPECT_EQ(q.try_pop(), std::nullopt);
  std::vector<std::vector<bool>> seen(producers, std::vector<bool>(per_producer));
  uint64_t count = 0, sum = 0;
  for (const auto& list : got) {
    // Order is promised only within what one consumer saw, so the markers restart for each list.
    // Starting at -1 lets index 0 pass the greater-than check.
    std::vector<int64_t> last(producers, -1);
    for (uint64_t v : list) {
      const int p = static_cast<int>(v >> 32);
      const uint64_t i = v & 0xffffffff;
      ASSERT_LT(p, producers);
      ASSERT_LT(i, per_producer);
      EXPECT_FALSE(seen[p][i]) << "item " << p << ":" << i << " popped twice";
      seen[p][i] = true;
      EXPECT_GT(static_cast<int64_t>(i), last[p]) << "producer order broken";
      last[p] = static_cast<int64_t>(i);
      ++count;
      sum += i;
    }
  }
  EXPECT_EQ(count, total);
  // Each producer's indices sum to n(n-1)/2, which is 12497500 for 5000 items.
  EXPECT_EQ(sum, producers * (per_producer * (per_producer - 1) / 2));
}

TEST(MpmcQueue, ProducersAndConsumersTransferEveryItemOnce) {
  auto id = [](uint64_t v) { return v; };
  transfer_all<uint64_t>(64, 4, 4, 20000, id, id);
  transfer_all<uint64_t>(2, 4, 4, 5000, id, id);  // constantly full and empty
  transfer_all<uint64_t>(1, 2, 6, 3000, id, id);
}

TEST(MpmcQueue, NonTrivialItemsCrossThreadsIntact) {
  // Forty characters exceed the inline buffer of the common string implementations, so the text
  // lives on the heap and its ownership crosses threads.
  transfer_all<std::string>(
      8, 3, 5, 4000, [](uint64_t v) { return std::string(40, 'x') + std::to_string(v); },
      [](const std::string& s) {
        EXPECT_EQ(s.substr(0, 40), std::string(40, 'x'));
        return std::stoull(s.substr(40));
      });
  ASSERT_EQ(Tracked::live.load(), 0);
  // Tracked holds an int, so the tag is repacked with the producer above bit 15: producer 3, index
  // 7 becomes 196615. This fits only while indices stay below 65536.
  transfer_all<Tracked>(
      4, 4, 4, 3000, [](uint64_t v) { return Tracked(static_cast<int>(v & 0xffff) | int((v >> 32) << 16)); },
      [](const Tracked& t) { return (uint64_t(t.v >> 16) << 32) | uint64_t(t.v & 0xffff); });
  EXPECT_EQ(Tracked::live.load(), 0);
}

}  // namespace
}  // namespace zev
