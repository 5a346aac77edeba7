// Remote text placed into generated source: every form here keeps the text
// data, whatever bytes a provider announced.
#pragma once

#include <string>
#include <string_view>

namespace zev {

// For a line comment ("//" or "#"): backslash, C0 controls, DEL, U+0085,
// U+2028 and U+2029 become "\\", "\n", "\r", "\t" or "\uXXXX", so nothing
// ends the comment and starts code.
std::string escape_line_comment(std::string_view text);

// For a "/** ... */" comment: every "*/" becomes "* /".
std::string escape_doc_comment(std::string_view text);

// A double-quoted JSON string that is also a TypeScript string literal
// (U+2028 and U+2029 escaped as well).
std::string ts_string_literal(std::string_view text);

// U+2028 and U+2029 in JSON text written as escapes (they only occur inside
// strings there).
std::string escape_line_separators(std::string json);

}  // namespace zev
