// The shallow argument check made before a tool is called: the arguments
// must be an object with the schema's required fields, and each property
// with a declared type must have it. Nothing deeper of JSON Schema is
// checked; the provider validates in full.
#pragma once

#include <optional>
#include <string>

#include "adapters/mcp/tool_result.h"
#include "core/capabilities/strict_json.h"

namespace zev::mcp {

// Nothing when the arguments pass, or when the schema does not describe an
// object (an empty object, or no "object" type, "properties" or "required").
std::optional<ValidationError> validate_arguments(const JsonValue& input_schema, const JsonValue& arguments);

// "argument validation failed: {}. See zez_describe_capability for the schema."
std::string validation_refusal_text(const ValidationError& e);

// "null", "boolean", "number", "string", "array" or "object".
std::string_view json_kind_name(const JsonValue& v);

}  // namespace zev::mcp
