#include "wire/shared_bytes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace zev {
namespace {

TEST(SlabWriter, ReusesItsSlabOnceSlicesAreReleased) {
  SlabWriter w(1024);
  uint8_t* first = w.begin_region(100);
  std::memset(first, 1, 100);
  SharedBytes a = w.split();
  uint8_t* second = w.begin_region(100);
  EXPECT_EQ(second, first + 100);  // continues after the live slice
  std::memset(second, 2, 100);
  SharedBytes b = w.split();
  EXPECT_EQ(a[0], 1);
  EXPECT_EQ(b[99], 2);
  a = SharedBytes();
  b = SharedBytes();
  EXPECT_EQ(w.begin_region(100), first);  // nothing shares the slab: start over
}

TEST(SlabWriter, MovesToAFreshSlabWhenFull) {
  SlabWriter w(256);
  uint8_t* p = w.begin_region(200);
  std::memset(p, 7, 200);
  SharedBytes keep = w.split();
  uint8_t* q = w.begin_region(200);  // 56 bytes left: a new slab
  std::memset(q, 8, 200);
  EXPECT_NE(q, p + 200);
  SharedBytes second = w.split();
  EXPECT_EQ(keep.to_bytes(), Bytes(200, 7));  // the live slice is untouched
  EXPECT_EQ(second.to_bytes(), Bytes(200, 8));
  // A region larger than the minimum capacity gets a slab of its own size.
  w.begin_region(4096);
  EXPECT_EQ(w.capacity(), 4096u);
}

// A writer knows while a slice holds its slab, and lets go of the slab as a
// hold that is unique once the slices are gone; its next region is fresh.
TEST(SlabWriter, DetachHandsOutItsHoldAndStartsAFreshSlab) {
  SlabWriter w(1024);
  EXPECT_FALSE(w.shared());
  EXPECT_TRUE(w.detach().empty());
  uint8_t* p = w.begin_region(100);
  std::memset(p, 3, 100);
  EXPECT_FALSE(w.shared());  // an open region is not a slice
  SharedBytes slice = w.split();
  EXPECT_TRUE(w.shared());
  SharedBytes hold = w.detach();
  EXPECT_FALSE(w.shared());
  EXPECT_EQ(hold.size(), 1024u);
  EXPECT_EQ(hold.data(), p);
  EXPECT_FALSE(hold.unique());
  std::memset(w.begin_region(100), 4, 100);
  EXPECT_EQ(slice.to_bytes(), Bytes(100, 3));  // the fresh slab wrote elsewhere
  slice = SharedBytes();
  EXPECT_TRUE(hold.unique());
}

// Datagram-sized blocks are kept by each thread for its next one: a block
// must come back only once its last holder let go, across threads too, and
// whatever size between the bounds it was asked for.
TEST(SharedBytes, DatagramBlocksComeBackOnlyWhenFree) {
  const size_t sizes[] = {4097, 8000, 8192, 8224, 8320};
  std::vector<std::pair<SharedBytes, uint8_t>> live;  // a held slice, its block's byte
  uint8_t next = 0;
  for (int round = 0; round < 3; ++round) {
    for (size_t i = 0; i < 300; ++i) {
      const size_t n = sizes[i % std::size(sizes)];
      const uint8_t value = ++next;
      SharedBytes b = SharedBytes::copy_of(Bytes(n, value));
      // Every other block stays held through a slice, the rest go back at
      // once and are made again with other bytes.
      if (i % 2 == 0) live.emplace_back(b.slice(1, n - 2), value);
    }
    // A third of the held ones are let go on another thread.
    std::thread elsewhere([&] {
      for (size_t i = 0; i < live.size(); i += 3) live[i].first = SharedBytes();
    });
    elsewhere.join();
    for (size_t i = 0; i < live.size(); ++i) {
      const auto& [bytes, value] = live[i];
      if (bytes.empty()) continue;
      for (size_t k = 0; k < bytes.size(); ++k) ASSERT_EQ(bytes[k], value) << "slice " << i << " byte " << k;
    }
  }
}

// A stream's blocks are made on one thread and freed on another, many at
// once, so they pass through the depot the threads share: each one must hold
// its own bytes until its holder lets go, with several pairs of threads at it
// together.
TEST(SharedBytes, DatagramBlocksPassedBetweenThreadsStayIntact) {
  constexpr int kPairs = 3;
  constexpr size_t kPerRound = 400;  // more than a thread keeps
  std::atomic<size_t> bad{0};
  std::vector<std::thread> threads;
  for (int pair = 0; pair < kPairs; ++pair) {
    threads.emplace_back([&bad, pair] {
      for (int round = 0; round < 6; ++round) {
        std::vector<SharedBytes> made;
        for (size_t i = 0; i < kPerRound; ++i) {
          made.push_back(SharedBytes::copy_of(Bytes(8192, static_cast<uint8_t>(pair * 50 + i % 50))));
        }
        std::thread freeing([&] {
          for (size_t i = 0; i < made.size(); ++i) {
            const uint8_t want = static_cast<uint8_t>(pair * 50 + i % 50);
            if (made[i][0] != want || made[i][8191] != want) bad.fetch_add(1);
            made[i] = SharedBytes();
          }
        });
        freeing.join();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0u);
}

TEST(SharedBytes, SlicesShareStorage) {
  SharedBytes a = SharedBytes::copy_of(as_bytes("hello world"));
  EXPECT_TRUE(a.unique());
  SharedBytes w = a.slice(6, 5);
  EXPECT_FALSE(a.unique());
  EXPECT_EQ(as_chars(w), "world");
  EXPECT_EQ(w.data(), a.data() + 6);
  SharedBytes moved = std::move(a);
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(as_chars(moved), "hello world");
  EXPECT_TRUE(SharedBytes().span().empty());
}

}  // namespace
}  // namespace zev
