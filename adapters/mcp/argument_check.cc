/*
 * Compares call arguments with a tool's input schema and stops at the first mismatch. A schema
 * that does not look like an object schema lets the arguments through unchecked. Otherwise the
 * kind of the arguments comes first, then the required names, then the declared property types, so
 * a missing field is reported before a wrongly typed one. Parts of a schema with an unexpected
 * shape are skipped rather than refused.
 */
#include "adapters/mcp/argument_check.h"

#include "adapters/mcp/json_text.h"

namespace zev::mcp {

namespace {

// The mere presence of `properties` or `required` settles it, even beside another type:
// {"type":"string","required":[]} counts as an object schema. Without them, a `type` list such as
// ["object","null"] counts through its one matching entry.
bool describes_object(const JsonValue& schema) {
  if (schema.kind != JsonValue::Kind::Object || schema.members.empty()) return false;
  if (json_get(schema, "properties") != nullptr || json_get(schema, "required") != nullptr) return true;
  const JsonValue* type = json_get(schema, "type");
  if (type == nullptr) return false;
  if (type->kind == JsonValue::Kind::String) return type->text == "object";
  if (type->kind != JsonValue::Kind::Array) return false;
  for (const auto& t : type->items) {
    if (t.kind == JsonValue::Kind::String && t.text == "object") return true;
  }
  return false;
}

// Whether `value` passes a property's declared `type`.
bool type_passes(const JsonValue& type, const JsonValue& value) {
  if (type.kind == JsonValue::Kind::String) return schema_type_matches(type.text, value);
  if (type.kind != JsonValue::Kind::Array) return true;
  // One match is enough. An empty list matches nothing, so a value checked against it fails.
  for (const auto& t : type.items) {
    // A name the check cannot read ends it without a verdict.
    if (t.kind != JsonValue::Kind::String) return true;
    if (schema_type_matches(t.text, value)) return true;
  }
  return false;
}

}  // namespace

std::string_view json_kind_name(const JsonValue& v) {
  switch (v.kind) {
    case JsonValue::Kind::Null: return "null";
    case JsonValue::Kind::Bool: return "boolean";
    // The three number kinds share one name, so a refusal of 1.5 for a declared integer ends in
    // "got number".
    case JsonValue::Kind::Unsigned:
    case JsonValue::Kind::Negative:
    case JsonValue::Kind::Float: return "number";
    case JsonValue::Kind::String: return "string";
    case JsonValue::Kind::Array: return "array";
    case JsonValue::Kind::Object: return "object";
  }
  return "null";
}

std::optional<ValidationError> validate_arguments(const JsonValue& input_schema, const JsonValue& arguments) {
  if (!describes_object(input_schema)) return std::nullopt;
  if (arguments.kind != JsonValue::Kind::Object) {
    return ValidationError{std::nullopt, "arguments must be a JSON object"};
  }
  if (const JsonValue* required = json_get(input_schema, "required");
      required != nullptr && required->kind == JsonValue::Kind::Array) {
    for (const auto& name : required->items) {
      if (name.kind != JsonValue::Kind::String) continue;
      // Only absence is tested here; whether the value suits the field is left to the type pass
      // below.
      if (json_get(arguments, name.text) == nullptr) {
        return ValidationError::with_field(name.text, "missing required field `" + name.text + "`");
      }
    }
  }
  const JsonValue* properties = json_get(input_schema, "properties");
  if (properties == nullptr || properties->kind != JsonValue::Kind::Object) return std::nullopt;
  // Walking the members in sorted order makes the reported field independent of how the schema
  // lists them when several are wrong.
  for (const JsonMember* p : sorted_members(*properties)) {
    const JsonValue* value = json_get(arguments, p->key);
    // An absent optional property is no error, and a property schema that is not an object, such
    // as `true`, declares no type to compare.
    if (value == nullptr || p->value.kind != JsonValue::Kind::Object) continue;
    const JsonValue* type = json_get(p->value, "type");
    if (type == nullptr || type_passes(*type, *value)) continue;
    return ValidationError::with_field(p->key, "field `" + p->key + "` must be of type " + expected_type_text(*type) +
                                                   ", got " + std::string(json_kind_name(*value)));
  }
  return std::nullopt;
}

std::string validation_refusal_text(const ValidationError& e) {
  return "argument validation failed: " + e.message() + ". See zez_describe_capability for the schema.";
}

}  // namespace zev::mcp
