// Reading a JSON object as a record of named members: each name the record
// knows may appear once, others are skipped, and the typed field readers the
// record readers share.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/capabilities/strict_json.h"
#include "platform/result.h"

namespace zev {

// One pointer per entry of `names` (null when the member is absent). A value
// that is not an object is an invalid type against `expected`; a known name
// given twice is "duplicate field `{}`".
Result<std::vector<const JsonValue*>, JsonReadError> json_record_members(
    const JsonValue& v, std::span<const std::string_view> names, std::string_view expected);

// The first name, in record order, whose member is absent, refused as
// "missing field `{}`"; `required[i]` says whether names[i] must be there.
Status<JsonReadError> json_require_members(std::span<const JsonValue* const> members,
                                           std::span<const std::string_view> names,
                                           std::span<const bool> required);

Result<std::string, JsonReadError> json_string_field(const JsonValue& v);
// Absent or null: none.
Result<std::optional<std::string>, JsonReadError> json_optional_string_field(const JsonValue* v);
Result<std::vector<std::string>, JsonReadError> json_string_list_field(const JsonValue& v);
Result<bool, JsonReadError> json_bool_field(const JsonValue& v);
Result<uint32_t, JsonReadError> json_u32_field(const JsonValue& v);

// Layout of a written record: compact, or indented by two spaces per level
// starting at `level` (the level of the line that opens the value).
struct JsonLayout {
  bool pretty = false;
  size_t level = 0;

  JsonLayout inner() const { return {pretty, level + 1}; }
};

// Writes objects and arrays member by member in either layout; an empty
// array is "[]" in both.
class JsonRecordWriter {
 public:
  JsonRecordWriter(std::string& out, JsonLayout layout) : out_(out), layout_(layout) {}

  void open(char bracket);
  void close(char bracket);
  // Starts the next member of the open object: separator, indentation, key.
  void key(std::string_view name);
  // Starts the next element of the open array.
  void element();
  void string_list(const std::vector<std::string>& list);
  std::string& out() { return out_; }
  // The layout of a value that starts at the current position.
  JsonLayout value_layout() const { return {layout_.pretty, layout_.level + depth_}; }

 private:
  void newline(size_t level);

  std::string& out_;
  JsonLayout layout_;
  size_t depth_ = 0;
  bool first_ = true;
};

}  // namespace zev
