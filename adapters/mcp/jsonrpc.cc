/*
 * Reads one line into an IncomingMessage and builds the lines that go back. parse runs the strict
 * reader under its depth and value limits, from_json fills the fields through set_field, and kind
 * then sorts the message by which fields are present. Reply lines are put together from fixed
 * fragments around append_json, and if any part fails the whole line gives way to the fallback
 * line.
 */
#include "adapters/mcp/jsonrpc.h"

#include <charconv>

namespace zev::mcp {

namespace {

// The order is shared by three places: the case numbers in set_field, the positions of an array
// message and the `seen` flags. Move an entry only together with those cases.
constexpr std::string_view kMessageFields[] = {"jsonrpc", "id", "method", "params"};

Result<std::string, JsonReadError> string_member(const JsonValue& v) {
  if (v.kind != JsonValue::Kind::String) return err(json_invalid_type(v, "a string"));
  return v.text;
}

// Sets the field at `index` of the table above from `v`; params are taken
// out of `v`.
Status<JsonReadError> set_field(IncomingMessage& m, size_t index, JsonValue& v) {
  switch (index) {
    case 0: {
      // Unlike the other fields, jsonrpc has no null case: a null here is refused as not being a
      // string.
      ZEV_TRY_ASSIGN(m.jsonrpc, string_member(v));
      return {};
    }
    case 1:
      // A null id leaves the field empty, so a message with a method and "id":null is a
      // notification and gets no reply.
      if (v.kind == JsonValue::Kind::Null) return {};
      {
        ZEV_TRY_ASSIGN(RequestId id, RequestId::from_json(v));
        m.id = std::move(id);
      }
      return {};
    case 2:
      if (v.kind == JsonValue::Kind::Null) return {};
      {
        ZEV_TRY_ASSIGN(std::string method, string_member(v));
        m.method = std::move(method);
      }
      return {};
    default:
      // Params of any kind are accepted here; their shape is left to whoever handles the method.
      if (v.kind != JsonValue::Kind::Null) m.params = std::move(v);
      return {};
  }
}

}  // namespace

// Booleans, null, arrays and objects are refused. from_json on a message filters out null before
// it gets here.
Result<RequestId, JsonReadError> RequestId::from_json(const JsonValue& v) {
  switch (v.kind) {
    case JsonValue::Kind::Unsigned: return RequestId{v.unsigned_value};
    case JsonValue::Kind::Negative: return RequestId{v.negative_value};
    case JsonValue::Kind::String: return RequestId{v.text};
    case JsonValue::Kind::Float: {
      double d = 0;
      auto [ptr, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), d);
      // The whole text must convert and fit a double; an id such as 1e999 falls through to the
      // error.
      if (ec == std::errc() && ptr == v.text.data() + v.text.size()) return RequestId{d};
      break;
    }
    default: break;
  }
  return err(JsonReadError{"data did not match any variant of untagged enum RequestId"});
}

JsonValue RequestId::to_json() const {
  // Gives back the kind that was read: 7 stays 7, "7" stays a string, and a floating 1.0 is
  // written "1.0", not 1.
  return std::visit(
      [](const auto& x) -> JsonValue {
        using T = std::decay_t<decltype(x)>;
        JsonValue v;
        if constexpr (std::is_same_v<T, uint64_t>) {
          v.kind = JsonValue::Kind::Unsigned;
          v.unsigned_value = x;
        } else if constexpr (std::is_same_v<T, int64_t>) {
          v.kind = JsonValue::Kind::Negative;
          v.negative_value = x;
        } else if constexpr (std::is_same_v<T, double>) {
          v.kind = JsonValue::Kind::Float;
          v.text = format_json_float(x);
        } else {
          v.kind = JsonValue::Kind::String;
          v.text = x;
        }
        return v;
      },
      value);
}

Result<IncomingMessage, JsonReadError> IncomingMessage::from_json(const JsonValue& v) {
  // Works on a copy, since the other overload moves `params` out of its argument.
  return from_json(JsonValue(v));
}

Result<IncomingMessage, JsonReadError> IncomingMessage::from_json(JsonValue&& v) {
  IncomingMessage m;
  if (v.kind == JsonValue::Kind::Array) {
    // A shorter array is fine, and the fields it does not reach stay absent; a fifth element is an
    // error.
    if (v.items.size() > std::size(kMessageFields)) {
      return err(json_invalid_length(v.items.size(), "struct IncomingMessage with 4 elements"));
    }
    for (size_t i = 0; i < v.items.size(); ++i) ZEV_TRY(set_field(m, i, v.items[i]));
    return m;
  }
  if (v.kind != JsonValue::Kind::Object) return err(json_invalid_type(v, "struct IncomingMessage"));
  bool seen[std::size(kMessageFields)] = {};
  for (auto& member : v.members) {
    for (size_t i = 0; i < std::size(kMessageFields); ++i) {
      if (member.key != kMessageFields[i]) continue;
      // Checked before the value is looked at, so a second "id" is refused even when either of
      // them is null. Keys that match no entry fall through the inner loop unread.
      if (seen[i]) return err(json_duplicate_field(member.key));
      seen[i] = true;
      ZEV_TRY(set_field(m, i, member.value));
    }
  }
  return m;
}

Result<IncomingMessage, JsonReadError> IncomingMessage::parse(std::string_view line) {
  ZEV_TRY_ASSIGN(JsonValue v, read_strict_json(line, kMaxJsonDepth, kMaxJsonValuesPerLine));
  return from_json(std::move(v));
}

MessageKind IncomingMessage::kind() const {
  // Only presence counts: an empty method string still makes a request or a notification.
  if (method) return id ? MessageKind::Request : MessageKind::Notification;
  return id ? MessageKind::Reply : MessageKind::Invalid;
}

// Written by hand because append_json would sort the keys and put id ahead of jsonrpc.
std::string success_response_line(const RequestId& id, const JsonValue& result) {
  std::string out = R"({"jsonrpc":"2.0","id":)";
  // Returns a fresh line instead of `out`, which may end in a half-written value; the peer then
  // gets valid JSON, but with a null id.
  if (!append_json(out, id.to_json()).ok()) return std::string(kSerializationFallbackLine);
  out += R"(,"result":)";
  if (!append_json(out, result).ok()) return std::string(kSerializationFallbackLine);
  out.push_back('}');
  return out;
}

std::string error_response_line(const std::optional<RequestId>& id, int64_t code,
                                std::string_view message) {
  std::string out = R"({"jsonrpc":"2.0","id":)";
  if (id) {
    if (!append_json(out, id->to_json()).ok()) return std::string(kSerializationFallbackLine);
  } else {
    out += "null";
  }
  out += R"(,"error":{"code":)";
  out += std::to_string(code);
  out += R"(,"message":)";
  if (!append_json(out, json_string(std::string(message))).ok()) {
    return std::string(kSerializationFallbackLine);
  }
  out += "}}";
  return out;
}

std::string parse_error_message(std::string_view reader_text) {
  return "parse error: invalid JSON (" + std::string(reader_text) + ")";
}

// Reports a failure to the caller instead of using the fallback line itself. Params that hold a
// JSON null are written as null; only an absent optional leaves the member out.
Result<std::string, JsonWriteError> OutgoingMessage::to_json() const {
  std::string out = R"({"jsonrpc":"2.0","method":)";
  ZEV_TRY(append_json(out, json_string(method)));
  if (params) {
    out += R"(,"params":)";
    ZEV_TRY(append_json(out, *params));
  }
  out.push_back('}');
  return out;
}

}  // namespace zev::mcp
