#include "wire/adapter_error.h"

#include <cstdio>

namespace zev {
namespace {

std::string serialization_text(const AdapterError& e) {
  std::string s = e.text;
  if (e.line != 0) {
    s += " at line " + std::to_string(e.line) + " column " + std::to_string(e.column);
  }
  return s;
}

std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

}  // namespace

std::string AdapterError::to_string() const {
  switch (kind) {
    case Kind::Transient: return "transient error: " + text;
    case Kind::Fatal: return "fatal error: " + text;
    case Kind::Backpressure: return "backend backpressure";
    case Kind::Connection: return "connection error: " + text;
    case Kind::Shutdown: return "adapter is shut down";
    case Kind::Serialization: return "serialization error: " + serialization_text(*this);
  }
  return "adapter is shut down";
}

std::string AdapterError::debug_string() const {
  switch (kind) {
    case Kind::Transient: return "Transient(" + quoted(text) + ")";
    case Kind::Fatal: return "Fatal(" + quoted(text) + ")";
    case Kind::Backpressure: return "Backpressure";
    case Kind::Connection: return "Connection(" + quoted(text) + ")";
    case Kind::Shutdown: return "Shutdown";
    case Kind::Serialization: return "Serialization(" + quoted(serialization_text(*this)) + ")";
  }
  return "Shutdown";
}

}  // namespace zev
