/*
 * Turns parsed JSON values into typed fields and writes records back out as text. A record reader
 * first gets pointers lined up with its list of names, then checks the required ones, then passes
 * each pointer to a field reader; the pointers lead into the JsonValue tree, which must outlive
 * them. The writer carries depth_ and first_ from call to call, so brackets must pair up and key
 * or element must come before each nested value.
 */
#include "core/capabilities/json_record.h"

#include <limits>

namespace zev {

// Names {a, b} read from {"b":1,"x":2} give {null, pointer to 1}; a second "b" would find its slot
// filled and fail. The names must differ, since the break fills just the first match.
Result<std::vector<const JsonValue*>, JsonReadError> json_record_members(
    const JsonValue& v, std::span<const std::string_view> names, std::string_view expected) {
  if (v.kind != JsonValue::Kind::Object) return err(json_invalid_type(v, expected));
  std::vector<const JsonValue*> found(names.size(), nullptr);
  for (const JsonMember& m : v.members) {
    for (size_t i = 0; i < names.size(); ++i) {
      if (m.key != names[i]) continue;
      if (found[i] != nullptr) return err(json_duplicate_field(m.key));
      found[i] = &m.value;
      break;
    }
  }
  return found;
}

Status<JsonReadError> json_require_members(std::span<const JsonValue* const> members,
                                           std::span<const std::string_view> names,
                                           std::span<const bool> required) {
  for (size_t i = 0; i < names.size(); ++i) {
    // A member written as null still has a pointer, so it passes here and its field reader
    // decides.
    if (required[i] && members[i] == nullptr) return err(json_missing_field(names[i]));
  }
  return {};
}

Result<std::string, JsonReadError> json_string_field(const JsonValue& v) {
  if (v.kind != JsonValue::Kind::String) return err(json_invalid_type(v, "a string"));
  return v.text;
}

Result<std::optional<std::string>, JsonReadError> json_optional_string_field(const JsonValue* v) {
  if (v == nullptr || v->kind == JsonValue::Kind::Null) return std::optional<std::string>{};
  ZEV_TRY_ASSIGN(auto s, json_string_field(*v));
  return std::optional<std::string>(std::move(s));
}

Result<std::vector<std::string>, JsonReadError> json_string_list_field(const JsonValue& v) {
  if (v.kind != JsonValue::Kind::Array) return err(json_invalid_type(v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.items.size());
  for (const JsonValue& item : v.items) {
    ZEV_TRY_ASSIGN(auto s, json_string_field(item));
    out.push_back(std::move(s));
  }
  return out;
}

Result<bool, JsonReadError> json_bool_field(const JsonValue& v) {
  if (v.kind != JsonValue::Kind::Bool) return err(json_invalid_type(v, "a boolean"));
  return v.boolean;
}

Result<uint32_t, JsonReadError> json_u32_field(const JsonValue& v) {
  ZEV_TRY_ASSIGN(auto n, json_unsigned(v, std::numeric_limits<uint32_t>::max(), "u32"));
  // The cast relies on the bound given to json_unsigned; a larger one would let high bits be
  // dropped.
  return static_cast<uint32_t>(n);
}

void JsonRecordWriter::newline(size_t level) {
  if (!layout_.pretty) return;
  out_.push_back('\n');
  out_.append(2 * level, ' ');
}

void JsonRecordWriter::open(char bracket) {
  out_.push_back(bracket);
  ++depth_;
  first_ = true;
}

void JsonRecordWriter::close(char bracket) {
  // Lowered before the newline so that the bracket lines up with the line that opened the value.
  // first_ ends false because the closed container is itself an element of its parent, and a
  // sibling after it needs a comma.
  --depth_;
  // An empty container closes on its own line's bracket: "[]", "{}".
  if (!first_) newline(layout_.level + depth_);
  out_.push_back(bracket);
  first_ = false;
}

void JsonRecordWriter::element() {
  if (!first_) out_.push_back(',');
  first_ = false;
  newline(layout_.level + depth_);
}

void JsonRecordWriter::key(std::string_view name) {
  element();
  append_json_string(out_, name);
  out_ += layout_.pretty ? ": " : ":";
}

void JsonRecordWriter::string_list(const std::vector<std::string>& list) {
  open('[');
  for (const std::string& s : list) {
    element();
    append_json_string(out_, s);
  }
  close(']');
}

}  // namespace zev
