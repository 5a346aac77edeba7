// What every tool call of the bridge ends in, and the small checks the
// argument validation and the gateway share.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/capabilities/strict_json.h"
#include "platform/result.h"

namespace zev::mcp {

struct CallToolResult {
  std::vector<JsonValue> content;
  bool is_error = false;
  std::optional<JsonValue> structured_content;

  // {"content":[...],"isError":b[,"structuredContent":v]}
  JsonValue to_json() const;
  // The provider's reply body; content, isError and structuredContent
  // default to [], false and none. Type refusals name "struct CallToolResult".
  static Result<CallToolResult, JsonReadError> from_json(const JsonValue& v);
};

// One text item {"text": message, "type": "text"}, isError true.
CallToolResult text_error_result(std::string message);
// The value as a text item (two-space indented JSON) and as structured
// content; isError false.
CallToolResult structured_result(JsonValue value);

// Whether `value` has the JSON Schema type `type_name`; a name the check
// does not know matches anything.
bool schema_type_matches(std::string_view type_name, const JsonValue& value);
// A schema's "type" member as a person reads it: `string`, `string` or
// `null`, or "the declared type".
std::string expected_type_text(const JsonValue& type);

struct ValidationError {
  std::optional<std::string> field;
  std::string text;

  static ValidationError with_field(std::string field, std::string text);
  // "invalid argument `{field}`: {text}" or "invalid arguments: {text}"
  std::string message() const;
};

// The first header named "zez-failure-schematic", in any letter case.
const std::pair<std::string, std::string>* find_failure_schematic_header(
    const std::vector<std::pair<std::string, std::string>>& headers);

}  // namespace zev::mcp
