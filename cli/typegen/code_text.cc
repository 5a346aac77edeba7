/*
 * Rewrites text for line comments, doc comments and string literals in generated source. Each
 * escaper walks the bytes with an index, deals with the characters special to its own context, and
 * leaves the others to `append_visible`, which moves that index past what it consumed.
 */
#include "cli/typegen/code_text.h"

#include <cstdio>

#include "core/capabilities/strict_json.h"
#include "platform/debug_quote.h"
#include "platform/utf8.h"

namespace zev {

namespace {

void append_u_escape(std::string& out, char32_t c) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
  out += buf;
}

}  // namespace

void append_visible(std::string& out, std::string_view text, size_t* i) {
  const size_t start = *i;
  // Checked before decoding, so that a malformed byte is replaced alone and scanning resumes at
  // the very next byte.
  if (utf8_sequence_length(text, start) == 0) {
    ++*i;
    out += "\\ufffd";
    return;
  }
  const char32_t c = utf8_next(text, i);
  if (hides_in_display(c)) {
    append_u_escape(out, c);
  } else {
    out.append(text.substr(start, *i - start));
  }
}

std::string escape_line_comment(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    switch (text[i]) {
      // Doubling the backslash keeps a backslash followed by `n` in the text distinct from a real
      // line break.
      case '\\': out += "\\\\"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      default: append_visible(out, text, &i);
    }
  }
  return out;
}

std::string escape_doc_comment(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '\n' || c == '\t') {
      out.push_back(c);
      ++i;
      continue;
    }
    append_visible(out, text, &i);
    if (c == '*' && i < text.size() && text[i] == '/') out.push_back(' ');
  }
  return out;
}

std::string escape_json_invisibles(std::string json) {
  std::string out;
  out.reserve(json.size());
  for (size_t i = 0; i < json.size();) {
    // Line breaks and tabs outside strings are layout; inside, JSON has
    // already escaped every C0 control.
    if (static_cast<unsigned char>(json[i]) < 0x7F) {
      // Backslashes are copied too, so escapes already present in the JSON are not doubled.
      out.push_back(json[i++]);
    } else {
      append_visible(out, json, &i);
    }
  }
  return out;
}

std::string ts_string_literal(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return escape_json_invisibles(std::move(out));
}

}  // namespace zev
