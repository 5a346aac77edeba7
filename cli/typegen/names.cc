/*
 * Both conversions read the text one code point at a time, write only ASCII, and put "_" in front
 * of a result that would begin with a digit.
 */
#include "cli/typegen/names.h"

#include "platform/utf8.h"

namespace zev {

namespace {

bool name_is_word_char(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool name_starts_with_digit(const std::string& s) { return !s.empty() && s[0] >= '0' && s[0] <= '9'; }

}  // namespace

std::string to_pascal_case(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 1);
  bool run_start = true;
  for (size_t i = 0; i < text.size();) {
    const char32_t c = utf8_next(text, &i);
    if (!name_is_word_char(c)) {
      run_start = true;
      continue;
    }
    char ch = static_cast<char>(c);
    // A digit also uses up the start of a run, so the "d" in "3d" stays lower case.
    if (run_start && ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    out.push_back(ch);
    run_start = false;
  }
  if (out.empty()) return "_";
  if (name_starts_with_digit(out)) out.insert(out.begin(), '_');
  return out;
}

std::string sanitize_tool_id(std::string_view tool_id) {
  if (tool_id.empty()) return "_";
  std::string out;
  out.reserve(tool_id.size() + 1);
  for (size_t i = 0; i < tool_id.size();) {
    const char32_t c = utf8_next(tool_id, &i);
    // Separators are not merged, so "a--b" gives "a__b". Different ids can still meet: "a.b" and
    // "a-b" both give "a_b".
    out.push_back(name_is_word_char(c) ? static_cast<char>(c) : '_');
  }
  if (name_starts_with_digit(out)) out.insert(out.begin(), '_');
  return out;
}

}  // namespace zev
