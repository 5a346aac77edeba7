#include "platform/thread_local_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace zev {
namespace {

std::atomic<int> items_alive{0};

struct Item {
  int v = 0;
  explicit Item(int x) : v(x) { ++items_alive; }
  Item(Item&& o) noexcept : v(o.v) { ++items_alive; }
  Item& operator=(Item&&) noexcept = default;
  ~Item() { --items_alive; }
};

// A shared owner that takes items back at thread exit, up to a limit.
struct Home {
  std::mutex mu;
  std::vector<Item> returned;
  size_t limit = 1000;
  void take_back(std::vector<Item>& items) {
    std::lock_guard lock(mu);
    for (auto& it : items) {
      if (returned.size() < limit) returned.push_back(std::move(it));
    }
  }
};

template <class Tag, uint32_t Sweep = 4096>
using Cache = ThreadLocalCache<Item, Home, Tag, Sweep>;

template <class C>
void stash(uint64_t id, const std::shared_ptr<Home>& home, int n) {
  EXPECT_TRUE(C::with_list(id, home, [&](std::vector<Item>& list) {
    for (int i = 0; i < n; ++i) list.emplace_back(i);
  }));
}

TEST(ThreadLocalCache, ListsArePerThreadAndPerHome) {
  struct Tag {};
  using C = Cache<Tag>;
  auto a = std::make_shared<Home>();
  auto b = std::make_shared<Home>();
  std::thread([&] {
    stash<C>(1, a, 3);
    stash<C>(2, b, 1);
    EXPECT_EQ(C::cached_count(1), 3u);
    EXPECT_EQ(C::cached_count(2), 1u);
    std::thread([&] {
      EXPECT_EQ(C::cached_count(1), 0u);
      auto size = C::with_list(1, a, [](std::vector<Item>& l) { return l.size(); });
      EXPECT_EQ(size, std::optional<size_t>(0));
    }).join();
    auto v = C::with_list(1, a, [](std::vector<Item>& l) {
      int x = l.back().v;
      l.pop_back();
      return x;
    });
    EXPECT_EQ(v, std::optional<int>(2));
    EXPECT_EQ(C::cached_count(1), 2u);
  }).join();
  EXPECT_EQ(a->returned.size(), 2u);
  EXPECT_EQ(b->returned.size(), 1u);
}

TEST(ThreadLocalCache, ThreadExitHandsItemsBackToLiveHomes) {
  struct Tag {};
  using C = Cache<Tag>;
  const int before = items_alive.load();
  auto home = std::make_shared<Home>();
  home->limit = 5;
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) ts.emplace_back([&] { stash<C>(7, home, 2); });
  for (auto& t : ts) t.join();
  // 8 items came back, the home kept 5 and the rest were destroyed.
  EXPECT_EQ(home->returned.size(), 5u);
  EXPECT_EQ(items_alive.load(), before + 5);
  home.reset();
  EXPECT_EQ(items_alive.load(), before);
}

// The owner may die first: the thread's items are then destroyed when the
// thread ends, and its weak reference is all that was left behind.
TEST(ThreadLocalCache, OwnerDestroyedBeforeTheThreadEnds) {
  struct Tag {};
  using C = Cache<Tag>;
  const int before = items_alive.load();
  auto home = std::make_shared<Home>();
  std::weak_ptr<Home> watch = home;
  std::latch stashed(1), owner_gone(1);
  std::thread t([&] {
    stash<C>(9, home, 4);
    stashed.count_down();
    owner_gone.wait();
    EXPECT_EQ(C::cached_count(9), 4u);
  });
  stashed.wait();
  EXPECT_EQ(items_alive.load(), before + 4);
  home.reset();
  EXPECT_TRUE(watch.expired());
  owner_gone.count_down();
  t.join();
  EXPECT_EQ(items_alive.load(), before);
}

TEST(ThreadLocalCache, SweepFreesItemsOfDeadHomes) {
  struct Tag {};
  using C = Cache<Tag, 8>;
  const int before = items_alive.load();
  std::thread([&] {
    auto dead = std::make_shared<Home>();
    auto live = std::make_shared<Home>();
    stash<C>(1, dead, 3);  // use 1
    stash<C>(2, live, 2);  // use 2
    dead.reset();
    for (int use = 3; use < 8; ++use) {
      C::with_list(2, live, [](std::vector<Item>&) {});
    }
    EXPECT_EQ(items_alive.load(), before + 5);  // not yet swept
    EXPECT_EQ(C::entry_count(), 2u);
    C::with_list(2, live, [](std::vector<Item>&) {});  // use 8: sweep
    EXPECT_EQ(items_alive.load(), before + 2);
    EXPECT_EQ(C::entry_count(), 1u);
    EXPECT_EQ(C::cached_count(2), 2u);
  }).join();
}

// A home that says it is gone has every thread sweep at its next use.
TEST(ThreadLocalCache, HomeGoneSweepsAtEachThreadsNextUse) {
  struct Tag {};
  using C = Cache<Tag>;
  const int before = items_alive.load();
  auto live = std::make_shared<Home>();
  std::thread([&] {
    auto dead = std::make_shared<Home>();
    stash<C>(1, dead, 3);
    stash<C>(2, live, 2);
    dead.reset();
    C::with_list(2, live, [](std::vector<Item>&) {});
    EXPECT_EQ(items_alive.load(), before + 5);  // nobody said it was gone
    C::home_gone();
    C::with_list(2, live, [](std::vector<Item>&) {});
    EXPECT_EQ(items_alive.load(), before + 2);
    EXPECT_EQ(C::entry_count(), 1u);
    EXPECT_EQ(C::cached_count(2), 2u);
  }).join();
}

// A thread-exit destructor that runs after the cache is gone (the cache was
// first used later, so it is destroyed earlier) finds no cache.
struct LateUser {
  std::atomic<int>* outcome;
  std::shared_ptr<Home> home;
  ~LateUser() {
    bool ran = ThreadLocalCache<Item, Home, void>::with_list(3, home, [](std::vector<Item>&) {});
    *outcome = ran ? 1 : 2;
  }
};

TEST(ThreadLocalCache, UseAfterTheThreadsCacheIsGoneIsRefused) {
  std::atomic<int> outcome{0};
  auto home = std::make_shared<Home>();
  std::thread([&] {
    thread_local LateUser late{nullptr, nullptr};
    late.outcome = &outcome;
    late.home = home;
    stash<ThreadLocalCache<Item, Home, void>>(3, home, 1);
  }).join();
  EXPECT_EQ(outcome.load(), 2);
  EXPECT_EQ(home->returned.size(), 1u);
}

TEST(ThreadLocalCacheDeathTest, NestedUseOnOneThreadIsABug) {
  struct Tag {};
  using C = Cache<Tag>;
  auto home = std::make_shared<Home>();
  EXPECT_DEATH(C::with_list(1, home, [&](std::vector<Item>&) { C::cached_count(1); }),
               "BUG: thread cache used again while already in use on this thread");
}

}  // namespace
}  // namespace zev
