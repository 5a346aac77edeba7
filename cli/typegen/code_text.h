// Remote text placed into generated source: every form here keeps the text
// data, whatever bytes a provider announced, and no character of it can hide
// or reorder what a reader of the source sees (controls, bidirectional and
// zero-width characters are written as escapes).
#pragma once

#include <string>
#include <string_view>

namespace zev {

// The character at `text[*i]`, advancing `*i`: copied as it is, or written
// as "\uXXXX" when it would not show as itself; a byte that is not UTF-8
// becomes "\ufffd".
void append_visible(std::string& out, std::string_view text, size_t* i);

// For a line comment ("//" or "#"): backslash, controls and invisible
// characters become "\\", "\n", "\r", "\t" or "\uXXXX", so nothing ends the
// comment and starts code.
std::string escape_line_comment(std::string_view text);

// For a "/** ... */" comment: every "*/" becomes "* /"; invisible characters
// and controls other than line breaks and tabs become "\uXXXX".
std::string escape_doc_comment(std::string_view text);

// A double-quoted JSON string that is also a TypeScript string literal
// (with the characters of `escape_json_invisibles` escaped as well).
std::string ts_string_literal(std::string_view text);

// JSON text with DEL, C1 controls, U+2028, U+2029 and the invisible
// characters written as escapes (outside strings JSON text has none; its
// line breaks and tabs are kept).
std::string escape_json_invisibles(std::string json);

}  // namespace zev
