/*
 * Rebuilds a JSON value recursively in one canonical shape, then hashes its compact text. The
 * recursion hands one flag down, telling whether a value sits directly under a `required` key,
 * because that is where the order of an array may be dropped.
 */
#include "adapters/mcp/canonical_json.h"

#include <algorithm>

#include "adapters/mcp/json_text.h"
#include "platform/blake2s.h"
#include "platform/hex.h"

namespace zev::mcp {

namespace {

JsonValue canonical_under(const JsonValue& v, bool under_required) {
  switch (v.kind) {
    case JsonValue::Kind::Array: {
      JsonValue out;
      out.kind = JsonValue::Kind::Array;
      out.items.reserve(v.items.size());
      bool all_strings = true;
      for (const auto& item : v.items) {
        // The flag is not passed on to elements, so an array nested inside a `required` list keeps
        // its order.
        out.items.push_back(canonical_under(item, false));
        all_strings = all_strings && item.kind == JsonValue::Kind::String;
      }
      // Under `required`, ["b","a"] becomes ["a","b"], while a mixed list such as ["b",1] stays as
      // written.
      if (under_required && all_strings) {
        std::stable_sort(out.items.begin(), out.items.end(),
                         [](const JsonValue& a, const JsonValue& b) { return a.text < b.text; });
      }
      return out;
    }
    case JsonValue::Kind::Object: {
      JsonValue out;
      out.kind = JsonValue::Kind::Object;
      for (const JsonMember* m : sorted_members(v)) {
        out.members.push_back(JsonMember{m->key, canonical_under(m->value, m->key == "required")});
      }
      return out;
    }
    default: return v;
  }
}

}  // namespace

JsonValue canonical_json_value(const JsonValue& v) { return canonical_under(v, false); }

std::string schema_digest(const JsonValue& v) {
  auto text = to_json_text(canonical_json_value(v));
  const std::string bytes = text.ok() ? *text : std::string("{}");
  const auto digest = blake2s_256(as_bytes(bytes));
  return hex_encode(ByteSpan(digest.data(), 16));
}

}  // namespace zev::mcp
