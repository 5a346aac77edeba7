/*
 * Builds log values from integers of several widths, a hex wrapper, doubles, a bool and a literal,
 * and compares the text each one yields.
 */
#include "platform/log_field.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace zev {
namespace {

TEST(LogValue, FormsOfValues) {
  EXPECT_EQ(LogValue(int8_t{-3}).to_string(), "-3");
  EXPECT_EQ(LogValue(uint16_t{7}).to_string(), "7");
  // The minimum has no positive counterpart in int64_t, so a conversion that negates first would
  // overflow.
  EXPECT_EQ(LogValue(std::numeric_limits<int64_t>::min()).to_string(), "-9223372036854775808");
  EXPECT_EQ(LogValue(log_hex(UINT64_MAX)).to_string(), "0xffffffffffffffff");
  EXPECT_EQ(LogValue(std::numeric_limits<double>::quiet_NaN()).to_string(), "NaN");
  EXPECT_EQ(LogValue(-std::numeric_limits<double>::infinity()).to_string(), "-inf");
  EXPECT_EQ(LogValue(1e21).to_string(), "1e+21");
  EXPECT_EQ(LogValue(false).to_string(), "false");
  EXPECT_EQ(LogValue("text").to_string(), "text");
}

}  // namespace
}  // namespace zev
