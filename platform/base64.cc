/*
 * Converts between bytes and base64 text through libsodium, with sodium_variant choosing the
 * library's constant for both directions. Decoding scans for foreign characters first, so it can
 * report an offset, and leaves length, padding and trailing bits to the library.
 */
#include "platform/base64.h"

#include <sodium.h>

namespace zev {
namespace {

int sodium_variant(Base64Variant v) {
  return v == Base64Variant::Standard ? sodium_base64_VARIANT_ORIGINAL
                                      : sodium_base64_VARIANT_URLSAFE_NO_PADDING;
}

bool in_alphabet(char c, Base64Variant v) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  if (v == Base64Variant::Standard) return c == '+' || c == '/' || c == '=';
  return c == '-' || c == '_';
}

}  // namespace

std::string Base64Error::message() const {
  switch (kind) {
    case Base64ErrorKind::InvalidCharacter:
      return "invalid base64 character at offset " + std::to_string(offset);
    case Base64ErrorKind::Malformed:
      return "malformed base64 (length, padding or trailing bits)";
  }
  return "invalid base64";
}

std::string base64_encode(ByteSpan data, Base64Variant variant) {
  const int v = sodium_variant(variant);
  std::string out(sodium_base64_encoded_len(data.size(), v), '\0');  // includes the NUL
  sodium_bin2base64(out.data(), out.size(), data.data(), data.size(), v);
  // Drops that NUL; empty input, encoded as the NUL alone, becomes an empty string.
  out.pop_back();
  return out;
}

Result<Bytes, Base64Error> base64_decode(std::string_view text, Base64Variant variant) {
  for (size_t i = 0; i < text.size(); ++i)
    if (!in_alphabet(text[i], variant))
      return err(Base64Error{Base64ErrorKind::InvalidCharacter, i});
  // An upper bound that also covers an unpadded tail: 7 characters decode to 5 bytes and get room
  // for 6.
  Bytes out(text.size() / 4 * 3 + 3);
  size_t written = 0;
  const char* end = nullptr;
  // Given an end pointer, the library reports success even if it stops early, so the end must be
  // compared too: "Zg==Zg==" stops after 4 of 8 characters.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &written, &end,
                        sodium_variant(variant)) != 0 ||
      end != text.data() + text.size())
    return err(Base64Error{Base64ErrorKind::Malformed, 0});
  out.resize(written);
  return out;
}

}  // namespace zev
