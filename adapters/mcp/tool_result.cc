/*
 * Builds, reads and writes the results of tool calls, with the wording of argument errors beside
 * them. A result comes from JSON through from_json or is made here as an error text or a
 * structured answer, and to_json turns it back into JSON. Nothing here keeps state between calls.
 */
#include "adapters/mcp/tool_result.h"

#include <strings.h>

#include "adapters/mcp/json_text.h"

namespace zev::mcp {

JsonValue CallToolResult::to_json() const {
  JsonValue v = json_object({{"content", json_array(content)}, {"isError", json_bool(is_error)}});
  // isError is written even when false, but structuredContent only when there is some.
  if (structured_content) json_set(v, "structuredContent", *structured_content);
  return v;
}

// Takes an object, or an array with the fields by position: [[], true] is an empty content with
// isError set. Both {} and [] leave a result at its defaults.
Result<CallToolResult, JsonReadError> CallToolResult::from_json(const JsonValue& v) {
  constexpr std::string_view kName = "struct CallToolResult";
  const JsonValue* content = nullptr;
  const JsonValue* is_error = nullptr;
  const JsonValue* structured = nullptr;
  if (v.kind == JsonValue::Kind::Array) {
    if (v.items.size() > 3) return err(JsonReadError{"trailing characters"});
    if (v.items.size() > 0) content = &v.items[0];
    if (v.items.size() > 1) is_error = &v.items[1];
    if (v.items.size() > 2) structured = &v.items[2];
  } else if (v.kind == JsonValue::Kind::Object) {
    for (const auto& m : v.members) {
      // The slot is the pointer to fill. Unknown members are skipped, while a known one seen twice
      // is an error, even if its first value was null, because the pointer is already set.
      const JsonValue** slot = m.key == "content"             ? &content
                               : m.key == "isError"           ? &is_error
                               : m.key == "structuredContent" ? &structured
                                                              : nullptr;
      if (slot == nullptr) continue;
      if (*slot != nullptr) return err(json_duplicate_field(m.key));
      *slot = &m.value;
    }
  } else {
    return err(json_invalid_type(v, kName));
  }
  CallToolResult r;
  // A provider may leave content out: nothing to show.
  if (content != nullptr) {
    // Null does not pass for absent here, unlike the two fields below: {"content": null} is a type
    // error.
    if (content->kind != JsonValue::Kind::Array) return err(json_invalid_type(*content, "a sequence"));
    r.content = content->items;
  }
  // isError is optional for providers that leave it out on success.
  if (is_error != nullptr && is_error->kind != JsonValue::Kind::Null) {
    if (is_error->kind != JsonValue::Kind::Bool) return err(json_invalid_type(*is_error, "a boolean"));
    r.is_error = is_error->boolean;
  }
  // Any kind but null is kept, so a null is not written out again by to_json.
  if (structured != nullptr && structured->kind != JsonValue::Kind::Null) r.structured_content = *structured;
  return r;
}

CallToolResult text_error_result(std::string message) {
  CallToolResult r;
  r.content.push_back(json_object({{"type", json_string("text")}, {"text", json_string(std::move(message))}}));
  r.is_error = true;
  return r;
}

CallToolResult structured_result(JsonValue value) {
  auto pretty = to_pretty_json_text(value);
  // The text repeats the value for hosts that read only content. If pretty printing fails the
  // compact form is tried, then the word null; all of this must happen before the value is moved
  // below.
  std::string text = pretty.ok() ? std::move(*pretty) : to_json_text(value).value_or(std::string("null"));
  CallToolResult r;
  r.content.push_back(json_object({{"type", json_string("text")}, {"text", json_string(std::move(text))}}));
  r.structured_content = std::move(value);
  return r;
}

bool schema_type_matches(std::string_view type_name, const JsonValue& value) {
  using K = JsonValue::Kind;
  const K k = value.kind;
  if (type_name == "null") return k == K::Null;
  if (type_name == "boolean") return k == K::Bool;
  if (type_name == "number") return k == K::Unsigned || k == K::Negative || k == K::Float;
  // Goes by how the number is held: a Float is refused even when its value is whole.
  if (type_name == "integer") return k == K::Unsigned || k == K::Negative;
  if (type_name == "string") return k == K::String;
  if (type_name == "array") return k == K::Array;
  if (type_name == "object") return k == K::Object;
  // A type name not listed above refuses nothing.
  return true;
}

// For ["string", "null"] this gives "`string` or `null`"; entries that are not strings are passed
// over.
std::string expected_type_text(const JsonValue& type) {
  if (type.kind == JsonValue::Kind::String) return "`" + type.text + "`";
  if (type.kind != JsonValue::Kind::Array) return "the declared type";
  std::string out;
  for (const auto& item : type.items) {
    if (item.kind != JsonValue::Kind::String) continue;
    if (!out.empty()) out += " or ";
    out += "`" + item.text + "`";
  }
  return out;
}

ValidationError ValidationError::with_field(std::string field, std::string text) {
  return ValidationError{std::move(field), std::move(text)};
}

std::string ValidationError::message() const {
  if (field) return "invalid argument `" + *field + "`: " + text;
  return "invalid arguments: " + text;
}

// The first match wins. The pointer leads into the caller's vector and is good only while that
// stays unchanged.
const std::pair<std::string, std::string>* find_failure_schematic_header(
    const std::vector<std::pair<std::string, std::string>>& headers) {
  constexpr std::string_view kName = "zez-failure-schematic";
  for (const auto& h : headers) {
    // The lengths are compared first, as the prefix test alone would also accept a longer name
    // that merely begins with this one.
    if (h.first.size() == kName.size() && ::strncasecmp(h.first.data(), kName.data(), kName.size()) == 0) {
      return &h;
    }
  }
  return nullptr;
}

}  // namespace zev::mcp
