// Values inside messages and debug displays: a text between double quotes, a
// single character between single quotes, with backslash escapes for the
// quote, the backslash and every character that would not show as itself.
#pragma once

#include <string>
#include <string_view>

namespace zev {

std::string debug_quote(std::string_view text);
std::string debug_quote_char(char32_t c);

}  // namespace zev
