// Hexadecimal text: lowercase on output, strict on input. Every character is
// checked before the length, so a stray character is reported as such even
// when it also makes the count odd.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/bytes.h"
#include "platform/result.h"

namespace zev {

enum class HexErrorKind {
  OddLength,     // an odd number of digits
  InvalidDigit,  // a character other than 0-9, a-f, A-F at `offset`
  WrongLength,   // a fixed-size decode got `actual` digits, wanted `expected`
};

struct HexError {
  HexErrorKind kind;
  size_t offset = 0;
  size_t expected = 0;
  size_t actual = 0;
  uint8_t character = 0;  // InvalidDigit: the byte at `offset`

  // E.g. "invalid hex digit at offset 3" (the character itself is not shown:
  // the text may be a secret).
  std::string message() const;
};

std::string hex_encode(ByteSpan data);

// Accepts upper- and lowercase digits; nothing else (no prefix, no spaces).
Result<Bytes, HexError> hex_decode(std::string_view text);

// Decodes exactly 2 * out.size() digits into `out`; on error `out` is zeroed.
// Secrets go this way, into a SecretBytes, rather than through a Bytes copy.
Status<HexError> hex_decode_into(std::string_view text, MutableByteSpan out);

template <size_t N>
Result<ByteArray<N>, HexError> hex_decode_array(std::string_view text) {
  ByteArray<N> out{};
  ZEV_TRY(hex_decode_into(text, out));
  return out;
}

}  // namespace zev
