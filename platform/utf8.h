// Strict UTF-8 validation (no overlong forms, no surrogates, nothing above
// U+10FFFF), and a lenient code-point reader and writer for display.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zev {

// Length of the well-formed UTF-8 sequence starting at s[pos], or 0 when the
// bytes there do not begin one (including a sequence cut off by the end).
size_t utf8_sequence_length(std::string_view s, size_t pos);

bool is_utf8(std::string_view s);

// Encodes one code point as UTF-8.
std::string utf8_encode(char32_t c);
// Decodes the code point at `*i` and advances; invalid bytes decode as U+FFFD.
char32_t utf8_next(std::string_view s, size_t* i);

// Unicode white space (the White_Space property), and trimming by it; bytes
// that are not UTF-8 are never space.
bool is_unicode_space(char32_t c);
std::string_view trim_unicode(std::string_view s);

}  // namespace zev
