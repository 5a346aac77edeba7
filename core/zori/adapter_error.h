// The error of the node's public operations (build, connect, control sends
// and the node-level operations other subsystems call).
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace zev {

// A failure of the JSON reader or writer, as the Serialization variant keeps it.
struct JsonErrorInfo {
  std::string message;
  uint64_t line = 0;  // 0: no position known
  uint64_t column = 0;

  // The message, then " at line L column C" when a line is known.
  std::string to_string() const;
  // Error("message", line: L, column: C)
  std::string debug_string() const;
  friend bool operator==(const JsonErrorInfo&, const JsonErrorInfo&) = default;
};

// The position and message of a JSON library exception; other exceptions
// keep their what() text without a position.
JsonErrorInfo json_error_from_exception(const std::exception& e);

class AdapterError {
 public:
  enum class Kind : uint8_t {
    Transient,      // worth retrying
    Fatal,          // retrying will not cure it
    Backpressure,   // a queue or window is full
    Connection,     // a peer, socket or transport failure
    Shutdown,       // the node is shutting down or shut down
    Serialization,  // encoding or decoding failed
  };

  static AdapterError transient(std::string text) { return {Kind::Transient, std::move(text)}; }
  static AdapterError fatal(std::string text) { return {Kind::Fatal, std::move(text)}; }
  static AdapterError backpressure() { return {Kind::Backpressure, {}}; }
  static AdapterError connection(std::string text) { return {Kind::Connection, std::move(text)}; }
  static AdapterError shutdown() { return {Kind::Shutdown, {}}; }
  static AdapterError serialization(JsonErrorInfo e);

  Kind kind() const { return kind_; }
  // The text payload (empty for Backpressure, Shutdown and Serialization).
  const std::string& text() const { return text_; }
  const JsonErrorInfo& json() const { return json_; }

  // "transient error: ...", "backend backpressure", ...
  std::string to_string() const;
  // Transient("text"); with `alternate`, the payload on its own indented line.
  std::string debug_string(bool alternate = false) const;

  friend bool operator==(const AdapterError&, const AdapterError&) = default;

 private:
  AdapterError(Kind k, std::string text) : kind_(k), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  JsonErrorInfo json_;
};

std::string_view adapter_error_kind_name(AdapterError::Kind k);

// A text quoted with escapes, as debug forms show text payloads.
std::string debug_quote(std::string_view s);

}  // namespace zev
