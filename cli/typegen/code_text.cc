#include "cli/typegen/code_text.h"

#include <cstdio>

#include "core/capabilities/strict_json.h"
#include "platform/utf8.h"

namespace zev {

namespace {

void append_u_escape(std::string& out, char32_t c) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
  out += buf;
}

}  // namespace

std::string escape_line_comment(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const size_t start = i;
    const char32_t c = utf8_next(text, &i);
    switch (c) {
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F || c == 0x85 || c == 0x2028 || c == 0x2029) {
      append_u_escape(out, c);
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  return out;
}

std::string escape_doc_comment(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    out.push_back(text[i]);
    if (text[i] == '*' && i + 1 < text.size() && text[i + 1] == '/') out.push_back(' ');
  }
  return out;
}

std::string escape_line_separators(std::string json) {
  static constexpr std::string_view kLs = "\xE2\x80\xA8";
  static constexpr std::string_view kPs = "\xE2\x80\xA9";
  if (json.find("\xE2\x80") == std::string::npos) return json;
  std::string out;
  out.reserve(json.size());
  for (size_t i = 0; i < json.size();) {
    const std::string_view rest = std::string_view(json).substr(i);
    if (rest.starts_with(kLs)) {
      out += "\\u2028";
      i += 3;
    } else if (rest.starts_with(kPs)) {
      out += "\\u2029";
      i += 3;
    } else {
      out.push_back(json[i++]);
    }
  }
  return out;
}

std::string ts_string_literal(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return escape_line_separators(std::move(out));
}

}  // namespace zev
