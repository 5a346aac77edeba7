/*
 * Turns texts and single characters into quoted, escaped form for messages, and converts between
 * UTF-8 bytes and code points. Quoting a text decodes it one code point at a time, escapes what
 * needs it and encodes the rest again, so malformed bytes come out as U+FFFD.
 */
#include "cli/text_quote.h"

#include <cstdio>

namespace zev {

namespace {

bool needs_unicode_escape(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 || c == 0xFEFF ||
         (c >= 0x200B && c <= 0x200F);
}

std::string escape(char32_t c, char quote) {
  switch (c) {
    case '\t':
      return "\\t";
    case '\r':
      return "\\r";
    case '\n':
      return "\\n";
    case '\\':
      return "\\\\";
    case '\0':
      return "\\0";
    default:
      break;
  }
  // Only the quote in use is escaped: an apostrophe stays bare inside a double-quoted text.
  if (c == static_cast<char32_t>(quote)) return std::string("\\") + quote;
  if (needs_unicode_escape(c)) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
    return buf;
  }
  return utf8_encode(c);
}

}  // namespace

std::string utf8_encode(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    // U+20AC lands here and gives E2 82 AC.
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

// `*i` must be below `s.size()`, since the first byte is read without a bounds check.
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
    // A bad continuation byte advances the index by one only, so the bytes after the lead are read
    // again: E2 82 41 gives U+FFFD, U+FFFD, then `A`.
    if ((cc & 0xC0) != 0x80) {
      ++*i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (cc & 0x3F);
  }
  *i += len;
  return cp;
}

std::string quote_text(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) out += escape(utf8_next(s, &i), '"');
  return out + "\"";
}

std::string quote_char(char32_t c) { return "'" + escape(c, '\'') + "'"; }

}  // namespace zev
