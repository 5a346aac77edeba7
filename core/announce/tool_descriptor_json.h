// The JSON form of a ToolDescriptor, as providers answer metadata requests
// and snapshot files keep it. Members in this order:
//   tool_id, name, version (strings, required)
//   description, input_schema, output_schema (string or null; absent or null
//     reads as none, none is written as null; a schema is JSON text inside a
//     string, never an embedded object)
//   requires (array of strings, required)
//   estimated_time_ms (u32, required)
//   stateless, streaming (booleans, required)
//   tags (array of strings, required)
//   pricing_terms (string or null; the member is left out when none)
//   node_count (u32, required)
// Other members are skipped; a member given twice is refused.
#pragma once

#include <string>
#include <string_view>

#include "core/announce/tool_registry.h"
#include "core/capabilities/json_record.h"
#include "core/capabilities/strict_json.h"
#include "platform/result.h"

namespace zev {

// Reads a descriptor object (an array form is refused as an invalid type).
Result<ToolDescriptor, JsonReadError> tool_descriptor_from_json(const JsonValue& v);

// Appends the descriptor object in `layout`, members in the order above.
void append_tool_descriptor_json(std::string& out, const ToolDescriptor& d, JsonLayout layout = {});

}  // namespace zev
