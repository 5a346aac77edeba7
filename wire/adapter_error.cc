/*
 * Turns an AdapterError into text in two forms: a readable sentence, and the variant name with its
 * quoted payload. Both share one helper for JSON errors, so they report the same position.
 */
#include "wire/adapter_error.h"

#include "platform/debug_quote.h"

namespace zev {
namespace {

std::string serialization_text(const AdapterError& e) {
  std::string s = e.text;
  if (e.line != 0) {
    s += " at line " + std::to_string(e.line) + " column " + std::to_string(e.column);
  }
  return s;
}

}  // namespace

std::string AdapterError::message() const {
  switch (kind) {
    case Kind::Transient: return "transient error: " + text;
    case Kind::Fatal: return "fatal error: " + text;
    case Kind::Backpressure: return "backend backpressure";
    case Kind::Connection: return "connection error: " + text;
    case Kind::Shutdown: return "adapter is shut down";
    case Kind::Serialization: return "serialization error: " + serialization_text(*this);
  }
  // Reached only when kind holds a value outside the enumerators.
  return "adapter is shut down";
}

std::string AdapterError::debug() const {
  switch (kind) {
    case Kind::Transient: return "Transient(" + debug_quote(text) + ")";
    case Kind::Fatal: return "Fatal(" + debug_quote(text) + ")";
    case Kind::Backpressure: return "Backpressure";
    case Kind::Connection: return "Connection(" + debug_quote(text) + ")";
    case Kind::Shutdown: return "Shutdown";
    case Kind::Serialization: return "Serialization(" + debug_quote(serialization_text(*this)) + ")";
  }
  return "Shutdown";
}

}  // namespace zev
