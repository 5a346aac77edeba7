#include "platform/all_zero.h"

#include <gtest/gtest.h>

namespace zev {
namespace {

// The scan compares the bytes with themselves one further on: a set byte at
// either end or in the middle, at any alignment, must still be seen.
TEST(AllZero, ASetByteAnywhereIsSeen) {
  Bytes zeros(4 * 4096 + 3, 0);
  EXPECT_TRUE(all_zero(ByteSpan()));
  EXPECT_TRUE(all_zero(zeros));
  EXPECT_TRUE(all_zero(ByteSpan(zeros).subspan(1)));
  struct Case {
    size_t size;
    size_t set_at;
  };
  const Case cases[] = {{1, 0}, {2, 0}, {2, 1}, {4096, 0}, {4096, 2048}, {4096, 4095}, {16387, 16386}, {16387, 8191}};
  for (const Case& c : cases) {
    for (size_t start : {size_t{0}, size_t{1}, size_t{7}}) {
      SCOPED_TRACE(::testing::Message() << c.size << " bytes, set at " << c.set_at << ", from " << start);
      Bytes b(start + c.size, 0);
      b[start + c.set_at] = 0x80;
      EXPECT_FALSE(all_zero(ByteSpan(b).subspan(start)));
      b[start + c.set_at] = 0;
      EXPECT_TRUE(all_zero(ByteSpan(b).subspan(start)));
    }
  }
}

}  // namespace
}  // namespace zev
