// Strict UTF-8 validation (no overlong forms, no surrogates, nothing above U+10FFFF).
#pragma once

#include <cstddef>
#include <string_view>

namespace zev {

// Length of the well-formed UTF-8 sequence starting at s[pos], or 0 when the
// bytes there do not begin one (including a sequence cut off by the end).
size_t utf8_sequence_length(std::string_view s, size_t pos);

bool is_utf8(std::string_view s);

}  // namespace zev
