// Where a text stops being UTF-8, in the words decoders put in their
// refusals: "invalid utf-8 sequence of 1 bytes from index 3", "incomplete
// utf-8 byte sequence from index 5".
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zev {

// Nothing when `s` is UTF-8.
std::optional<std::string> utf8_failure(std::string_view s);

}  // namespace zev
