// The one JSON writer of the MCP bridge. Value trees are written with every
// object's keys in ascending byte order (a key held twice keeps its last
// value), floating numbers in one fixed form, so the same value always gives
// the same bytes: replies, tool results and schema digests depend on that.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "core/capabilities/strict_json.h"
#include "platform/result.h"

namespace zev::mcp {

// A value that has no JSON text: a string that is not UTF-8, a number out of
// the binary64 range.
struct JsonWriteError {
  std::string text;
  std::string message() const { return text; }
};

// The shortest digits that read back to `d`, placed by the exponent e of the
// first digit: plain for e in -5..15 ("1.0", "0.00025", "12.5",
// "1000000000000000.0"), otherwise "1e+16", "2.5e-7". A set sign bit writes
// "-" (so "-0.0"). `d` must be finite.
std::string format_json_float(double d);

// Compact form: no white space, keys in byte order.
Status<JsonWriteError> append_json(std::string& out, const JsonValue& v);
Result<std::string, JsonWriteError> to_json_text(const JsonValue& v);

// Two-space indented form, keys in byte order; an empty array or object is
// written "[]" / "{}". No trailing line feed.
Result<std::string, JsonWriteError> to_pretty_json_text(const JsonValue& v);

// Builders for the trees the bridge writes.
JsonValue json_null();
JsonValue json_bool(bool b);
JsonValue json_uint(uint64_t n);
JsonValue json_string(std::string s);
JsonValue json_array(std::vector<JsonValue> items = {});
JsonValue json_object(std::initializer_list<std::pair<std::string_view, JsonValue>> members = {});
// Sets `key` in `object`, replacing an earlier value of that key.
void json_set(JsonValue& object, std::string_view key, JsonValue value);
// The last value under `key`, or null when there is none.
const JsonValue* json_get(const JsonValue& object, std::string_view key);

}  // namespace zev::mcp
