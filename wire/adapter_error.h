// The error of the mesh node's public operations.
#pragma once

#include <cstdint>
#include <string>

namespace zev {

struct AdapterError {
  enum class Kind : uint8_t { Transient, Fatal, Backpressure, Connection, Shutdown, Serialization };

  Kind kind;
  std::string text;       // the payload of Transient, Fatal, Connection; the JSON message
  uint64_t line = 0;      // Serialization only: where the JSON error was, 0 when unknown
  uint64_t column = 0;

  static AdapterError transient(std::string t) { return {Kind::Transient, std::move(t)}; }
  static AdapterError fatal(std::string t) { return {Kind::Fatal, std::move(t)}; }
  static AdapterError backpressure() { return {Kind::Backpressure, {}}; }
  static AdapterError connection(std::string t) { return {Kind::Connection, std::move(t)}; }
  static AdapterError shutdown() { return {Kind::Shutdown, {}}; }
  static AdapterError serialization(std::string message, uint64_t line = 0, uint64_t column = 0) {
    return {Kind::Serialization, std::move(message), line, column};
  }

  // "connection error: unknown peer", "backend backpressure", ...
  std::string message() const;
  // The variant name with its payload: Connection("unknown peer").
  std::string debug() const;

  bool operator==(const AdapterError&) const = default;
};

}  // namespace zev
