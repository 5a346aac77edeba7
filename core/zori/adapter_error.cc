/*
 * Turns failures into text in two forms: a plain sentence, and a debug form that names the kind
 * and quotes its payload. Serialization errors carry a JsonErrorInfo, whose position is recovered
 * from the JSON library's exception text; the other kinds carry a string or nothing. Both forms
 * choose by kind, and debug_quote does the escaping for either sort of payload.
 */
#include "core/zori/adapter_error.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <regex>

namespace zev {

std::string JsonErrorInfo::to_string() const {
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string JsonErrorInfo::debug_string() const {
  // Unlike to_string(), line and column are shown even when unknown, as 0.
  return "Error(" + debug_quote(message) + ", line: " + std::to_string(line) +
         ", column: " + std::to_string(column) + ")";
}

JsonErrorInfo json_error_from_exception(const std::exception& e) {
  JsonErrorInfo out;
  std::string what = e.what();
  if (dynamic_cast<const nlohmann::json::exception*>(&e) == nullptr) {
    out.message = std::move(what);
    return out;
  }
  // "[json.exception.parse_error.101] parse error at line 3, column 7: <message>"
  static const std::regex kPrefix(R"(^\[json\.exception\.[a-z_]+\.\d+\] )");
  static const std::regex kPosition(R"(^(.*?) at line (\d+), column (\d+): )");
  what = std::regex_replace(what, kPrefix, "", std::regex_constants::format_first_only);
  std::smatch m;
  if (std::regex_search(what, m, kPosition)) {
    out.line = std::stoull(m[2].str());
    out.column = std::stoull(m[3].str());
    // The match points into `what`, which must stay unchanged until the suffix is copied.
    out.message = m.suffix().str();
  } else {
    // Library errors without a line and column keep their text, less the bracketed prefix.
    out.message = std::move(what);
  }
  return out;
}

AdapterError AdapterError::serialization(JsonErrorInfo e) {
  AdapterError a(Kind::Serialization, {});
  a.json_ = std::move(e);
  return a;
}

std::string_view adapter_error_kind_name(AdapterError::Kind k) {
  switch (k) {
    case AdapterError::Kind::Transient: return "Transient";
    case AdapterError::Kind::Fatal: return "Fatal";
    case AdapterError::Kind::Backpressure: return "Backpressure";
    case AdapterError::Kind::Connection: return "Connection";
    case AdapterError::Kind::Shutdown: return "Shutdown";
    case AdapterError::Kind::Serialization: return "Serialization";
  }
  // Reached just for a value outside the enum; having no default lets compilers warn when a new
  // kind is left out.
  return "?";
}

std::string AdapterError::to_string() const {
  switch (kind_) {
    case Kind::Transient: return "transient error: " + text_;
    case Kind::Fatal: return "fatal error: " + text_;
    case Kind::Backpressure: return "backend backpressure";
    case Kind::Connection: return "connection error: " + text_;
    case Kind::Shutdown: return "adapter is shut down";
    case Kind::Serialization: return "serialization error: " + json_.to_string();
  }
  return {};
}

std::string AdapterError::debug_string(bool alternate) const {
  std::string name(adapter_error_kind_name(kind_));
  std::string payload;
  switch (kind_) {
    case Kind::Backpressure:
    case Kind::Shutdown:
      return name;
    case Kind::Serialization:
      payload = json_.debug_string();
      break;
    default:
      payload = debug_quote(text_);
  }
  // With `alternate`, Fatal("x") becomes three lines: the name with its bracket, the indented
  // payload with a trailing comma, and the closing bracket.
  if (alternate) return name + "(\n    " + payload + ",\n)";
  return name + "(" + payload + ")";
}

std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  // Read as unsigned so that bytes from 0x80 up are not negative and miss the control test below;
  // UTF-8 text passes through unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace zev
