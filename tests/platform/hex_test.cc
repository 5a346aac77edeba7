/*
 * Encodes all 256 byte values and decodes them back, then feeds malformed text to the decoders and
 * compares the error's kind, message and offending character. The same bad texts go through the
 * decoder that returns its bytes and the one that fills a caller's array, which must word their
 * refusals alike.
 */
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
  // The encoder writes lowercase, so its output is raised to show that the decoder takes both
  // cases. A refusal would become empty Bytes here and fail the comparison.
  std::string upper = text;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  EXPECT_EQ(hex_decode(upper).value_or(Bytes{}), all);
  EXPECT_EQ(hex_encode({}), "");
  EXPECT_TRUE(hex_decode("").ok());
  EXPECT_EQ(hex_decode_array<2>("0aFf").value_or(ByteArray<2>{}), (ByteArray<2>{0x0a, 0xff}));
}

TEST(Hex, RefusalsNameTheProblem) {
  // Characters are checked before the length: an odd text with a bad
  // character is refused for the character.
  const struct {
    // A view with its own length, because one case holds a NUL that would end a C string.
    std::string_view text;
    HexErrorKind kind;
    std::string message;
    uint8_t character;
  } cases[] = {
      {"abc", HexErrorKind::OddLength, "odd number of hex digits (3)", 0},
      {"zz", HexErrorKind::InvalidDigit, "invalid hex digit at offset 0", 'z'},
      {"0g", HexErrorKind::InvalidDigit, "invalid hex digit at offset 1", 'g'},
      {"0x00", HexErrorKind::InvalidDigit, "invalid hex digit at offset 1", 'x'},
      {"00 11", HexErrorKind::InvalidDigit, "invalid hex digit at offset 2", ' '},
      {"0011\n", HexErrorKind::InvalidDigit, "invalid hex digit at offset 4", '\n'},
      {" ab", HexErrorKind::InvalidDigit, "invalid hex digit at offset 0", ' '},
      {"ab\xc3\xa9", HexErrorKind::InvalidDigit, "invalid hex digit at offset 2", 0xc3},
      {std::string_view("00\0" "0", 4), HexErrorKind::InvalidDigit, "invalid hex digit at offset 2", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    auto r = hex_decode(c.text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(r.error().character, c.character);
    // A wrong size is reported last: "abc" cannot fill two bytes, yet the message is about its odd
    // length.
    ByteArray<2> fixed{};
    auto f = hex_decode_into(c.text, fixed);
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error().message(), c.message);
  }
  auto wrong = hex_decode_array<4>("001122");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message(), "expected 8 hex digits, got 6");

  // A failed fixed-size decode leaves nothing half-written.
  ByteArray<4> out{9, 9, 9, 9};
  // The bad digit is the last of eight, so three bytes could already be stored when it is met. The
  // array must come back zeroed, not as 00 11 22 or its former nines.
  EXPECT_FALSE(hex_decode_into("0011223g", out).ok());
  EXPECT_EQ(out, (ByteArray<4>{0, 0, 0, 0}));
}

}  // namespace
}  // namespace zev
