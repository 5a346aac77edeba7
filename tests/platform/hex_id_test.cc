/*
 * Checks the text form of 64-bit ids, lowercase hex after 0x, both at its shortest and padded with
 * zeros to sixteen digits, for zero, a small value and the maximum.
 */
#include "platform/hex_id.h"

#include <gtest/gtest.h>

namespace zev {
namespace {

TEST(HexId, ZeroKeepsItsPrefixAndPaddingKeepsSixteenDigits) {
  struct Case {
    uint64_t v;
    const char* plain;
    const char* padded;
  };
  const Case cases[] = {
      {0, "0x0", "0x0000000000000000"},
      {0xab, "0xab", "0x00000000000000ab"},
      {UINT64_MAX, "0xffffffffffffffff", "0xffffffffffffffff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plain);
    EXPECT_EQ(hex_u64(c.v), c.plain);
    EXPECT_EQ(hex_u64_padded(c.v), c.padded);
  }
}

}  // namespace
}  // namespace zev
