#include "wire/builder_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "wire/session_cipher.h"
#include "support/handshake_keys.h"

namespace zev {
namespace {

using testing::secret_of;

constexpr SessionId kSession = 0xA5A5A5A500000001;

BuilderPool make_pool(size_t size, SessionId sid = kSession) {
  return BuilderPool(secret_of(3), sid, std::make_shared<std::atomic<uint64_t>>(0), size);
}

// Runs fn on a fresh thread, so the thread cache starts empty.
template <class F>
void on_fresh_thread(F fn) {
  std::thread t(fn);
  t.join();
}

TEST(BuilderPool, CheckoutRefillsFromTheQueueAndReleaseKeepsBuildersLocal) {
  auto pool = make_pool(64);
  on_fresh_thread([&] {
    EXPECT_EQ(pool.queued(), 64u);
    auto a = PooledBuilder::checkout(pool);
    EXPECT_EQ(pool.queued(), 56u);  // one refill of 8
    EXPECT_EQ(pool.cached_on_this_thread(), 7u);
    auto b = PooledBuilder::checkout(pool);
    EXPECT_EQ(pool.queued(), 56u);
    PacketBuilder* pa = &*a;
    PacketBuilder* pb = &*b;
    EXPECT_NE(pa, pb);
    a.release();
    b.release();
    EXPECT_EQ(pool.cached_on_this_thread(), 8u);
    auto c = PooledBuilder::checkout(pool);
    auto d = PooledBuilder::checkout(pool);
    EXPECT_EQ(std::set<PacketBuilder*>({&*c, &*d}), std::set<PacketBuilder*>({pa, pb}));
    EXPECT_EQ(pool.queued(), 56u);  // the queue was not touched
    EXPECT_EQ(pool.builders_made(), 0u);
  });
  // The thread ended: its cached builders went back to the queue.
  EXPECT_EQ(pool.queued(), 64u);
}

TEST(BuilderPool, SpillToQueueThenFree) {
  auto pool = make_pool(1);
  on_fresh_thread([&] {
    std::vector<PooledBuilder> out;
    for (int i = 0; i < 18; ++i) out.push_back(PooledBuilder::checkout(pool));
    EXPECT_EQ(pool.builders_made(), 17u);  // the queue held one, the rest are new
    for (int i = 0; i < 16; ++i) out[i].release();
    EXPECT_EQ(pool.cached_on_this_thread(), 16u);
    EXPECT_EQ(pool.queued(), 0u);
    out[16].release();  // the 17th goes to the shared queue
    EXPECT_EQ(pool.queued(), 1u);
    EXPECT_EQ(pool.builders_freed(), 0u);
    out[17].release();  // queue full as well: freed
    EXPECT_EQ(pool.builders_freed(), 1u);
    EXPECT_EQ(pool.cached_on_this_thread(), 16u);
  });
}

TEST(BuilderPool, NewBuilderSealsForTheSession) {
  auto pool = make_pool(1);
  SessionCipher rx(secret_of(3), kSession);
  on_fresh_thread([&] {
    auto first = PooledBuilder::checkout(pool);   // takes the only queued builder
    auto fresh = PooledBuilder::checkout(pool);   // queue and list empty: a new one
    EXPECT_EQ(pool.builders_made(), 1u);
    Bytes p1 = first->build(1, 0, std::span<const ByteSpan>(), 0).to_bytes();
    Bytes p2 = fresh->build(1, 1, std::span<const ByteSpan>(), 0).to_bytes();
    EXPECT_EQ(PacketHeader::decode(p2.data()).nonce_counter, 1u);  // the session's counter
    EXPECT_EQ(PacketHeader::decode(p2.data()).session_fold, session_fold(kSession));
    EXPECT_TRUE(receive_sealed_packet(rx, p1).ok());
    EXPECT_TRUE(receive_sealed_packet(rx, p2).ok());
  });
}

TEST(BuilderPool, OriginHashResetsButChannelHashStays) {
  auto pool = make_pool(1);
  on_fresh_thread([&] {
    PacketBuilder* raw;
    {
      auto b = PooledBuilder::checkout(pool);
      raw = &*b;
      b->set_origin_hash(99);
      b->set_channel_hash(7);
    }
    auto b = PooledBuilder::checkout(pool);
    ASSERT_EQ(&*b, raw);
    EXPECT_EQ(b->origin_hash(), 0u);
    EXPECT_EQ(b->channel_hash(), 7);
  });
}

TEST(BuilderPool, BuilderReleasedOnAnotherThreadJoinsThatThreadsCache) {
  auto pool = make_pool(64);
  std::optional<PooledBuilder> moved;
  on_fresh_thread([&] { moved.emplace(PooledBuilder::checkout(pool)); });
  on_fresh_thread([&] {
    EXPECT_EQ(pool.cached_on_this_thread(), 0u);
    moved.reset();  // released here
    EXPECT_EQ(pool.cached_on_this_thread(), 1u);
  });
}

// A dropped pool's builders leave every thread's cache at that thread's
// next cache operation, whichever pool it serves: a thread that goes quiet
// after a session ends must not keep its builders for 4096 more.
TEST(BuilderPool, DeadPoolEntriesAreSweptOnTheNextOperation) {
  auto live = make_pool(8, 1);
  std::optional<BuilderPool> dead;
  dead.emplace(secret_of(3), SessionId{2}, std::make_shared<std::atomic<uint64_t>>(0), 8);
  std::mutex mu;
  std::condition_variable cv;
  int step = 0;  // 1: cached, 2: pool dropped, 3: checked
  size_t entries_before = 0, entries_after = 0;
  std::thread quiet([&] {
    PooledBuilder::checkout(*dead);
    PooledBuilder::checkout(live);
    entries_before = BuilderPool::thread_cache_entries();
    {
      std::unique_lock lock(mu);
      step = 1;
      cv.notify_all();
      cv.wait(lock, [&] { return step == 2; });
    }
    PooledBuilder::checkout(live);  // one operation after the drop
    entries_after = BuilderPool::thread_cache_entries();
    std::lock_guard lock(mu);
    step = 3;
    cv.notify_all();
  });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return step == 1; });
    dead.reset();  // dropped on another thread than the one caching its builders
    step = 2;
    cv.notify_all();
    cv.wait(lock, [&] { return step == 3; });
  }
  quiet.join();
  EXPECT_EQ(entries_before, 2u);
  EXPECT_EQ(entries_after, 1u);
}

// Without a drop, the periodic sweep is the only one.
TEST(BuilderPool, LivePoolEntriesStayBetweenSweeps) {
  on_fresh_thread([] {
    auto a = make_pool(8, 1);
    auto b = make_pool(8, 2);
    for (int i = 0; i < 100; ++i) {
      PooledBuilder::checkout(a);
      PooledBuilder::checkout(b);
    }
    EXPECT_EQ(BuilderPool::thread_cache_entries(), 2u);
    EXPECT_EQ(a.cached_on_this_thread(), 8u);
  });
}

// The spare goes back to its pool, not to a thread cache: a sender that
// seals for many sessions in turn finds it whichever thread it runs on.
TEST(BuilderPool, TheSpareReturnsToItsPoolWhicheverThreadReleasesIt) {
  auto pool = make_pool(64);
  on_fresh_thread([&] {
    PacketBuilder* raw = nullptr;
    {
      auto b = PooledBuilder::checkout_spare(pool);  // none yet: the cache's
      raw = &*b;
      b->set_origin_hash(9);
      EXPECT_EQ(pool.queued(), 56u);
      EXPECT_EQ(pool.cached_on_this_thread(), 7u);
      EXPECT_FALSE(pool.spare_ready());
    }
    EXPECT_TRUE(pool.spare_ready());
    EXPECT_EQ(pool.cached_on_this_thread(), 7u);  // not back in the cache
    {
      auto b = PooledBuilder::checkout_spare(pool);
      EXPECT_EQ(&*b, raw);
      EXPECT_EQ(b->origin_hash(), 0u);
      EXPECT_EQ(b->session_id(), kSession);
      EXPECT_FALSE(pool.spare_ready());
      // Held: a second sender gets one from the cache, which its release
      // keeps, the spare being back by then.
      auto c = PooledBuilder::checkout_spare(pool);
      EXPECT_NE(&*c, raw);
      EXPECT_EQ(pool.cached_on_this_thread(), 6u);
      b.release();
      EXPECT_TRUE(pool.spare_ready());
    }
    EXPECT_EQ(pool.cached_on_this_thread(), 7u);
    EXPECT_EQ(pool.queued(), 56u);
    EXPECT_EQ(pool.builders_made(), 0u);
    // An ordinary checkout leaves the spare alone.
    { auto d = PooledBuilder::checkout(pool); }
    EXPECT_TRUE(pool.spare_ready());
  });
  // Checked out on one thread, released on another: the spare again.
  std::optional<PooledBuilder> moved;
  on_fresh_thread([&] { moved.emplace(PooledBuilder::checkout_spare(pool)); });
  EXPECT_FALSE(pool.spare_ready());
  on_fresh_thread([&] {
    moved.reset();
    EXPECT_TRUE(pool.spare_ready());
    EXPECT_EQ(pool.cached_on_this_thread(), 0u);
  });
}

// One holder at a time, however many threads take and give back the spare.
TEST(BuilderPool, TheSpareHasOneHolderAtATime) {
  auto pool = make_pool(8);
  std::mutex mu;
  std::set<const PacketBuilder*> held;
  std::atomic<int> shared_holds{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        auto b = PooledBuilder::checkout_spare(pool);
        {
          std::lock_guard lock(mu);
          if (!held.insert(&*b).second) ++shared_holds;
        }
        b->set_channel_hash(static_cast<uint16_t>(i));
        {
          std::lock_guard lock(mu);
          held.erase(&*b);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(shared_holds.load(), 0);
  EXPECT_TRUE(pool.spare_ready());
}

TEST(BuilderPool, ManyThreadsSealDistinctCounters) {
  auto pool = make_pool(4);
  constexpr int kThreads = 8, kPerThread = 3000;
  std::vector<std::vector<uint64_t>> seen(kThreads);
  std::vector<std::optional<PooledBuilder>> handoff(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        auto b = PooledBuilder::checkout(pool);
        seen[t].push_back(
            PacketHeader::decode(b->build(1, i, std::span<const ByteSpan>(), 0).data())
                .nonce_counter);
      }
      handoff[t].emplace(PooledBuilder::checkout(pool));  // released by the main thread
    });
  }
  for (auto& th : threads) th.join();
  handoff.clear();
  std::set<uint64_t> all;
  for (const auto& v : seen) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), size_t{kThreads * kPerThread});
  EXPECT_EQ(build_heartbeat_packet(pool)[16], static_cast<uint8_t>(kThreads * kPerThread));
}

TEST(BuilderPoolDeathTest, UseAfterReleaseAndZeroSize) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto pool = make_pool(2);
        auto b = PooledBuilder::checkout(pool);
        b.release();
        b->build(0, 0, std::span<const ByteSpan>(), 0);
      },
      "BUG: PooledBuilder used after drop");
  EXPECT_DEATH(make_pool(0), "BUG: builder pool of size 0");
}

}  // namespace
}  // namespace zev
