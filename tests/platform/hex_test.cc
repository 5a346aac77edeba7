#include "platform/hex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace zev {
namespace {

TEST(Hex, RoundTripsEveryByte) {
  Bytes all(256);
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(i);
  std::string text = hex_encode(all);
  EXPECT_EQ(text.substr(0, 8), "00010203");
  EXPECT_EQ(text.substr(text.size() - 8), "fcfdfeff");
  auto back = hex_decode(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, all);
  std::string upper = text;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  EXPECT_EQ(hex_decode(upper).value_or(Bytes{}), all);
  EXPECT_EQ(hex_encode({}), "");
  EXPECT_TRUE(hex_decode("").ok());
  EXPECT_EQ(hex_decode_array<2>("0aFf").value_or(ByteArray<2>{}), (ByteArray<2>{0x0a, 0xff}));
}

TEST(Hex, RefusalsNameTheProblem) {
  const struct {
    std::string_view text;
    HexErrorKind kind;
    std::string message;
  } cases[] = {
      {"abc", HexErrorKind::OddLength, "odd number of hex digits (3)"},
      {"zz", HexErrorKind::InvalidDigit, "invalid hex digit at offset 0"},
      {"0g", HexErrorKind::InvalidDigit, "invalid hex digit at offset 1"},
      {"0x00", HexErrorKind::InvalidDigit, "invalid hex digit at offset 1"},
      {"00 11", HexErrorKind::InvalidDigit, "invalid hex digit at offset 2"},
      {"0011\n", HexErrorKind::InvalidDigit, "invalid hex digit at offset 4"},
      {std::string_view("00\0" "0", 4), HexErrorKind::InvalidDigit, "invalid hex digit at offset 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    auto r = hex_decode(c.text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(to_text(r.error()), c.message);
  }
  auto wrong = hex_decode_array<4>("001122");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(to_text(wrong.error()), "expected 8 hex digits, got 6");

  // A failed fixed-size decode leaves nothing half-written.
  ByteArray<4> out{9, 9, 9, 9};
  EXPECT_FALSE(hex_decode_into("0011223g", out).ok());
  EXPECT_EQ(out, (ByteArray<4>{0, 0, 0, 0}));
}

}  // namespace
}  // namespace zev
