/*
 * Lines up the members of a JSON record with a list of names, so that callers read slot i for name
 * i whichever form the record came in. The slots point into the JSON value given, which must
 * outlive them and stay unmoved. The typed readers then take one slot each, and it is there that
 * an absent member becomes an error or nothing.
 */
#include "adapters/mcp/record_fields.h"

namespace zev::mcp {

Result<std::vector<const JsonValue*>, JsonReadError> record_fields(const JsonValue& v,
                                                                   std::span<const std::string_view> names,
                                                                   std::string_view record) {
  std::vector<const JsonValue*> slots(names.size(), nullptr);
  if (v.kind == JsonValue::Kind::Array) {
    // A shorter array is accepted: two items for three names leave the third slot null.
    if (v.items.size() > names.size()) return err(json_unknown_element(record));
    for (size_t i = 0; i < v.items.size(); ++i) slots[i] = &v.items[i];
    return slots;
  }
  if (v.kind != JsonValue::Kind::Object) return err(json_invalid_type(v, record));
  for (const JsonMember& m : v.members) {
    for (size_t i = 0; i < names.size(); ++i) {
      if (m.key != names[i]) continue;
      // A member holding JSON null still fills its slot, so a second one is refused after it too.
      if (slots[i] != nullptr) return err(json_duplicate_field(m.key));
      slots[i] = &m.value;
      break;
    }
  }
  return slots;
}

Result<std::string, JsonReadError> required_string(const JsonValue* v, std::string_view name) {
  if (v == nullptr) return err(json_missing_field(name));
  if (v->kind != JsonValue::Kind::String) return err(json_invalid_type(*v, "a string"));
  return v->text;
}

Result<bool, JsonReadError> required_bool(const JsonValue* v, std::string_view name) {
  if (v == nullptr) return err(json_missing_field(name));
  if (v->kind != JsonValue::Kind::Bool) return err(json_invalid_type(*v, "a boolean"));
  return v->boolean;
}

// Only an absent member fails here; a JSON null is passed on as a value.
Result<const JsonValue*, JsonReadError> required_value(const JsonValue* v, std::string_view name) {
  if (v == nullptr) return err(json_missing_field(name));
  return v;
}

Result<std::optional<std::string>, JsonReadError> optional_string(const JsonValue* v) {
  if (v == nullptr || v->kind == JsonValue::Kind::Null) return std::optional<std::string>();
  if (v->kind != JsonValue::Kind::String) return err(json_invalid_type(*v, "a string"));
  return std::optional<std::string>(v->text);
}

}  // namespace zev::mcp
