/*
 * Checks how PagePool hands out, grows and takes back page blocks, mostly by comparing addresses
 * and the count of kept bytes. Released blocks stay with the pool up to the limit given to its
 * constructor, and later requests are cut from them. Each test builds its own pool, so the kept
 * bytes start from nothing.
 */
#include "core/hulvo/page_pool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>


namespace zev {
namespace {

constexpr size_t kMiB = 1 << 20;

TEST(PagePool, ReleasedBlocksAreReusedWithTheirContentsWritable) {
  PagePool pool(64 * kMiB);
  PageBlock a = pool.acquire(8 * kMiB);
  std::memset(a.data, 0x11, a.size);
  pool.release(a);
  EXPECT_EQ(pool.kept_bytes(), 8 * kMiB);
  // A smaller request is cut from the kept block; the rest stays kept.
  PageBlock b = pool.acquire(3 * kMiB);
  EXPECT_EQ(b.data, a.data);
  EXPECT_EQ(b.size, 3 * kMiB);
  EXPECT_EQ(pool.kept_bytes(), 5 * kMiB);
  std::memset(b.data, 0x22, b.size);
  pool.release(b);
  // Neighbours merge back into one block.
  EXPECT_EQ(pool.kept_blocks(), 1u);
  EXPECT_EQ(pool.kept_bytes(), 8 * kMiB);
}

TEST(PagePool, GrowthKeepsTheBytesWhicheverWayItGoes) {
  struct Case {
    const char* name;
    bool kept_behind;  // the pages behind the block are kept
    bool kept_elsewhere;
  };
  for (const Case& c : {Case{"in place", true, false}, Case{"into a kept block", false, true},
                        Case{"remapped", false, false}}) {
    SCOPED_TRACE(c.name);
    PagePool pool(256 * kMiB);
    // Releasing 16 MiB and taking 4 back leaves 12 MiB kept right behind the block, which is the
    // room that growth in place needs.
    PageBlock whole = pool.acquire(16 * kMiB);
    pool.release(whole);
    PageBlock block = pool.acquire(4 * kMiB);
    if (!c.kept_behind) {
      // Take the pages behind it away.
      PageBlock rest = pool.acquire(12 * kMiB);
      // With the 12 MiB behind it taken, the block cannot grow in place; this leaves a 32 MiB
      // block kept for it to move into.
      if (c.kept_elsewhere) pool.release(pool.acquire(32 * kMiB));
      for (size_t i = 0; i < 1000; ++i) block.data[i] = static_cast<uint8_t>(i);
      PageBlock grown = pool.grow(block, 8 * kMiB, 1000);
      EXPECT_EQ(grown.size, 8 * kMiB);
      // The remapped case leaves the address unchecked, since a remapping may or may not move the
      // block.
      if (c.kept_elsewhere) {
        EXPECT_NE(grown.data, block.data);
      }
      for (size_t i = 0; i < 1000; ++i) ASSERT_EQ(grown.data[i], static_cast<uint8_t>(i));
      // Writing the last byte shows that the grown block is mapped and writable to its end.
      grown.data[grown.size - 1] = 1;
      pool.release(grown);
      pool.release(rest);
      continue;
    }
    for (size_t i = 0; i < 1000; ++i) block.data[i] = static_cast<uint8_t>(i);
    PageBlock grown = pool.grow(block, 8 * kMiB, 1000);
    EXPECT_EQ(grown.data, block.data);
    EXPECT_EQ(pool.kept_bytes(), 8 * kMiB);
    for (size_t i = 0; i < 1000; ++i) ASSERT_EQ(grown.data[i], static_cast<uint8_t>(i));
    grown.data[grown.size - 1] = 1;
    pool.release(grown);
  }
}

TEST(PagePool, StaysWithinItsLimitKeepingTheLatestBlock) {
  PagePool pool(10 * kMiB);
  PageBlock a = pool.acquire(6 * kMiB);
  PageBlock b = pool.acquire(6 * kMiB);
  PageBlock huge = pool.acquire(12 * kMiB);
  pool.release(a);
  // Keeping both would take 12 MiB against a limit of 10, so the older one is dropped.
  pool.release(b);  // a makes room
  EXPECT_EQ(pool.kept_bytes(), 6 * kMiB);
  EXPECT_EQ(pool.acquire(6 * kMiB).data, b.data);
  pool.release(huge);  // larger than the limit: unmapped
  EXPECT_EQ(pool.kept_bytes(), 0u);
}

TEST(PagePool, SmallArraysLeaveLargeBlocksToBuffers) {
  PagePool pool(64 * kMiB);
  PageBlock big = pool.acquire(32 * kMiB);
  pool.release(big);
  // The flag marks an array request. 1 MiB is below an eighth of 32 MiB, which is 4 MiB, so the
  // kept block stays whole; the 6 MiB request below is above it.
  PageBlock small = pool.acquire(1 * kMiB, true);
  EXPECT_EQ(pool.kept_bytes(), 32 * kMiB);
  EXPECT_TRUE(small.data + small.size <= big.data || small.data >= big.data + big.size);
  // An array of an eighth of the block or more is cut from its back.
  PageBlock cut = pool.acquire(6 * kMiB, true);
  EXPECT_EQ(cut.data, big.data + 26 * kMiB);
  pool.release(cut);
  pool.release(small);
}

}  // namespace
}  // namespace zev
