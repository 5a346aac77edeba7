/*
 * Checks, decodes and encodes UTF-8, and trims white space by code point. utf8_sequence_length
 * holds the strict rules, which is_utf8 and next_is_space rely on. utf8_next is looser: it accepts
 * overlong forms and surrogates, and gives U+FFFD for sequences it cannot read.
 */
#include "platform/utf8.h"

#include <cstdint>
#include <cstring>

namespace zev {

size_t utf8_sequence_length(std::string_view s, size_t pos) {
  if (pos >= s.size()) return 0;
  auto at = [&](size_t i) { return static_cast<uint8_t>(s[pos + i]); };
  const uint8_t b0 = at(0);
  if (b0 < 0x80) return 1;
  size_t len;
  uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // C0 and C1 could only start overlong two-byte forms, so leads begin at C2.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  // Must come before the reads of at(1) and beyond, which do not check bounds.
  if (s.size() - pos < len) return 0;
  if (at(1) < lo || at(1) > hi) return 0;
  for (size_t i = 2; i < len; ++i) {
    if ((at(i) & 0xC0) != 0x80) return 0;
  }
  return len;
}

bool is_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // ASCII runs are the common case: eight bytes at a time while no byte
    // has its top bit set.
    if (s.size() - i >= 8) {
      uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      // The mask picks the top bit of each byte, so the answer is the same in either byte order.
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    if (static_cast<uint8_t>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t n = utf8_sequence_length(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// For example, U+00E9 gives C3 A9, from 0xC0 | 3 and 0x80 | 0x29.
std::string utf8_encode(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

// The caller keeps *i below s.size(). Each call moves *i on by at least one byte, so a loop over
// the text ends.
char32_t utf8_next(std::string_view s, size_t* i) {
  const auto c = static_cast<unsigned char>(s[*i]);
  if (c < 0x80) {
    ++*i;
    return c;
  }
  size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  if (len == 0 || *i + len > s.size()) {
    ++*i;
    return 0xFFFD;
  }
  char32_t cp = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
  for (size_t k = 1; k < len; ++k) {
    const auto cc = static_cast<unsigned char>(s[*i + k]);
    if ((cc & 0xC0) != 0x80) {
      // Only the lead byte is skipped, so the bytes after it are decoded afresh by the next call.
      ++*i;
      return 0xFFFD;
    }
    // E2 82 AC builds up as 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (cc & 0x3F);
  }
  *i += len;
  return cp;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

namespace {

// Steps over one code point; only a well-formed sequence can be white space
// (an overlong form of a tab is text).
bool next_is_space(std::string_view s, size_t* i) {
  // Asked before utf8_next moves the index. C0 89 would decode to a tab, yet is not well formed.
  const bool valid = utf8_sequence_length(s, *i) != 0;
  const char32_t c = utf8_next(s, i);
  return valid && is_unicode_space(c);
}

}  // namespace

std::string_view trim_unicode(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t next = begin;
    if (!next_is_space(s, &next)) break;
    begin = next;
  }
  size_t end = begin;
  size_t i = begin;
  while (i < s.size()) {
    // end follows the last code point that is not space, so inner space stays and trailing space
    // is cut; a text of only spaces gives an empty view.
    if (!next_is_space(s, &i)) end = i;
  }
  return s.substr(begin, end - begin);
}

}  // namespace zev
