// JSON-RPC 2.0 over a host's standard streams: one message per line. The
// records a line is read into, the replies and notifications written back,
// and the fixed line written when a reply cannot be serialized.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "adapters/mcp/json_text.h"
#include "core/capabilities/strict_json.h"
#include "platform/result.h"

namespace zev::mcp {

inline constexpr int64_t kParseError = -32700;
inline constexpr int64_t kInvalidRequest = -32600;
inline constexpr int64_t kMethodNotFound = -32601;
inline constexpr int64_t kInvalidParams = -32602;
inline constexpr int64_t kInternalError = -32603;

// Written in place of any reply or notification that cannot be serialized
// (92 bytes).
inline constexpr std::string_view kSerializationFallbackLine =
    R"({"jsonrpc":"2.0","id":null,"error":{"code":-32603,"message":"internal serialization error"}})";

// A request id keeps its kind: an integer comes back as that integer, a
// fractional id as a floating value, a string as the string.
struct RequestId {
  std::variant<uint64_t, int64_t, double, std::string> value;

  static Result<RequestId, JsonReadError> from_json(const JsonValue& v);
  JsonValue to_json() const;
  friend bool operator==(const RequestId&, const RequestId&) = default;
};

// What a parsed line is, by the presence of `method` and `id`.
enum class MessageKind {
  Request,       // method and id: exactly one reply with that id
  Notification,  // method only: no reply
  Reply,         // id only: the host answering; ignored
  Invalid,       // neither: -32600 with id null
};

// The JSON values one line may hold. A line's tree costs about a hundred
// bytes a value: a line at its byte cap written as "[0,0,0,..." would
// otherwise cost gigabytes to read.
inline constexpr size_t kMaxJsonValuesPerLine = size_t{1} << 19;

// One inbound line. An explicit null id, method or params reads as absent.
struct IncomingMessage {
  std::string jsonrpc;  // not compared with "2.0"
  std::optional<RequestId> id;
  std::optional<std::string> method;
  std::optional<JsonValue> params;

  // An object, or an array read positionally (jsonrpc, id, method, params).
  // Unknown members are skipped; a member given twice is refused.
  static Result<IncomingMessage, JsonReadError> from_json(const JsonValue& v);
  // The same, taking `params` out of `v` rather than copying it.
  static Result<IncomingMessage, JsonReadError> from_json(JsonValue&& v);
  // One line, of at most kMaxJsonValuesPerLine values.
  static Result<IncomingMessage, JsonReadError> parse(std::string_view line);

  MessageKind kind() const;
};

// jsonrpc, id, result, in that order.
std::string success_response_line(const RequestId& id, const JsonValue& result);

// jsonrpc, id (null when absent), error {code, message}; never a `data`.
std::string error_response_line(const std::optional<RequestId>& id, int64_t code,
                                std::string_view message);

// The -32700 text for a line that is not a message.
std::string parse_error_message(std::string_view reader_text);

// A message the bridge sends on its own: jsonrpc, method, params (when
// present); never an id.
struct OutgoingMessage {
  std::string method;
  std::optional<JsonValue> params;

  Result<std::string, JsonWriteError> to_json() const;
};

}  // namespace zev::mcp
