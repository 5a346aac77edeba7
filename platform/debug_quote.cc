/*
 * Turns text into a printable form one code point at a time. The public functions share escape and
 * differ in the quote they pass: it is backslash-escaped, while 0 leaves quotation marks and
 * backslashes alone.
 */
#include "platform/debug_quote.h"

#include <cstdio>

#include "platform/utf8.h"

namespace zev {

bool hides_in_display(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 || c == 0xFEFF ||
         (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

namespace {

// `quote` 0: the unquoted form, where quotation marks and backslashes stay
// as they are.
std::string escape(char32_t c, char quote) {
  // Has to come before the switch, whose backslash case would double it.
  if (quote == 0 && c == '\\') return "\\";
  switch (c) {
    case '\t': return "\\t";
    case '\r': return "\\r";
    case '\n': return "\\n";
    case '\\': return "\\\\";
    case '\0': return "\\0";
    default: break;
  }
  // With quote 0 nothing matches here, because NUL has already returned as \0.
  if (c == static_cast<char32_t>(quote)) return std::string("\\") + quote;
  if (hides_in_display(c)) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
    return buf;
  }
  return utf8_encode(c);
}

}  // namespace

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  // The loop has no increment of its own; utf8_next moves i forward.
  for (size_t i = 0; i < text.size();) out += escape(utf8_next(text, &i), '"');
  return out + "\"";
}

std::string debug_quote_char(char32_t c) { return "'" + escape(c, '\'') + "'"; }

std::string debug_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) out += escape(utf8_next(text, &i), 0);
  return out;
}

}  // namespace zev
