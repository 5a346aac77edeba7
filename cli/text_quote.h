// Quoting of values inside messages: a text between double quotes, a single
// character between single quotes, with backslash escapes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zev {

std::string quote_text(std::string_view s);
std::string quote_char(char32_t c);
// Encodes one code point as UTF-8.
std::string utf8_encode(char32_t c);
// Decodes the code point at `*i` and advances; invalid bytes decode as U+FFFD.
char32_t utf8_next(std::string_view s, size_t* i);

}  // namespace zev
