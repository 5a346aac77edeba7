/*
 * Converts between bytes and hex text, leaving the conversion itself to libsodium. Both decoders
 * call validate() first, which yields errors with an offset or a count, and then convert(), where
 * a failure can only be a bug in this code.
 */
#include "platform/hex.h"

#include <sodium.h>

#include "platform/panic.h"
#include "platform/secure_bytes.h"

namespace zev {
namespace {

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}


// Checks everything except a fixed length; sodium then only converts.
Status<HexError> validate(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (!is_hex_digit(text[i])) {
      return err(HexError{HexErrorKind::InvalidDigit, i, 0, 0, static_cast<uint8_t>(text[i])});
    }
  }
  // Reached only when every character is a digit: "abx" reports offset 2, while "abc" reports an
  // odd length of 3.
  if (text.size() % 2 != 0) return err(HexError{HexErrorKind::OddLength, 0, 0, text.size()});
  return {};
}

void convert(std::string_view text, MutableByteSpan out) {
  size_t written = 0;
  const char* end = nullptr;
  // Given an end pointer, sodium stops at a non-digit without failing, so `end` has to be compared
  // with the end of the text too.
  if (sodium_hex2bin(out.data(), out.size(), text.data(), text.size(), nullptr, &written, &end) !=
          0 ||
      written != out.size() || end != text.data() + text.size())
    bug("hex: validated text failed to convert");
}

}  // namespace

std::string HexError::message() const {
  switch (kind) {
    case HexErrorKind::OddLength:
      return "odd number of hex digits (" + std::to_string(actual) + ")";
    case HexErrorKind::InvalidDigit:
      return "invalid hex digit at offset " + std::to_string(offset);
    case HexErrorKind::WrongLength:
      return "expected " + std::to_string(expected) + " hex digits, got " + std::to_string(actual);
  }
  return "invalid hex";
}

std::string hex_encode(ByteSpan data) {
  // sodium_bin2hex also writes a terminating NUL, so 3 bytes need room for 7 characters; pop_back
  // then leaves 6.
  std::string out(data.size() * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), data.data(), data.size());
  out.pop_back();
  return out;
}

Result<Bytes, HexError> hex_decode(std::string_view text) {
  ZEV_TRY(validate(text));
  Bytes out(text.size() / 2);
  if (!out.empty()) convert(text, out);
  return out;
}

Status<HexError> hex_decode_into(std::string_view text, MutableByteSpan out) {
  // Wiped before any check, so each error return leaves zeros in `out` and not its earlier
  // contents.
  secure_wipe(out.data(), out.size());
  ZEV_TRY(validate(text));
  if (text.size() != out.size() * 2)
    return err(HexError{HexErrorKind::WrongLength, 0, out.size() * 2, text.size()});
  if (!out.empty()) convert(text, out);
  return {};
}

}  // namespace zev
