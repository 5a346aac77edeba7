// Base64 text (RFC 4648): standard alphabet with padding, or the URL-safe
// alphabet without padding. Decoding is strict: no whitespace, exact padding,
// zero trailing bits.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/bytes.h"
#include "platform/result.h"

namespace zev {

enum class Base64Variant {
  Standard,         // A-Z a-z 0-9 + /, padded with '='
  UrlSafeUnpadded,  // A-Z a-z 0-9 - _, no padding
};

enum class Base64ErrorKind {
  InvalidCharacter,  // a character outside the variant's alphabet at `offset`
  Malformed,         // wrong length, padding or non-zero trailing bits
};

struct Base64Error {
  Base64ErrorKind kind;
  size_t offset = 0;

  std::string message() const;
};

std::string base64_encode(ByteSpan data, Base64Variant variant = Base64Variant::Standard);
Result<Bytes, Base64Error> base64_decode(std::string_view text,
                                         Base64Variant variant = Base64Variant::Standard);

}  // namespace zev
