#include "platform/heap_bytes.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>

namespace zev {
namespace heap_bytes_test {
namespace {

// The chunk model is what glibc hands out: the usable size of a block
// plus its size word, for requests at and around each rounding step (all
// below the size it maps whole pages for).
TEST(HeapBytes, BlockSizesAreTheAllocatorsChunks) {
  if (!kHeapBlockBytesExact) {
    GTEST_SKIP() << "the allocator is not the C library's (a sanitizer's keeps its own books): "
                    "heap_block_bytes is glibc's figure there, an estimate";
  }
  for (size_t n : {size_t{1}, size_t{8}, size_t{24}, size_t{25}, size_t{40}, size_t{41}, size_t{100},
                   size_t{256}, size_t{257}, size_t{4000}, size_t{70000}}) {
    SCOPED_TRACE(n);
    void* p = std::malloc(n);
    ASSERT_NE(p, nullptr);
    const size_t usable = malloc_usable_size(p);
    std::free(p);
    EXPECT_EQ(heap_block_bytes(n), usable + 8);
  }
  EXPECT_EQ(heap_block_bytes(0), 0u);
}

TEST(HeapBytes, StringsInlineUpToFifteenBytes) {
  struct Case {
    std::string text;
    uint64_t want;
  } cases[] = {{"", 0}, {std::string(15, 'x'), 0}, {std::string(16, 'x'), 32}, {std::string(40, 'x'), 64}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.size());
    EXPECT_EQ(string_heap_bytes(c.text), c.want);
    EXPECT_EQ(string_heap_bytes(c.text.size()), c.want);
  }
}

}  // namespace
}  // namespace heap_bytes_test
}  // namespace zev
