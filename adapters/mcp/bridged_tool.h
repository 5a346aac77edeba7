// A wrapped server's tool as the mesh sees it: its schemas parsed and the
// input schema's digest stamped on it, so callers can tell interchangeable
// providers apart from look-alikes.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "core/capabilities/strict_json.h"
#include "platform/result.h"

namespace zev::mcp {

// One tool of a wrapped server, with the descriptor metadata published
// for it ("tool::{id}::visibility", ...).
struct ToolRecord {
  std::string tool_id;
  std::string name;
  std::string version;
  std::optional<std::string> description;
  std::optional<std::string> input_schema;   // JSON text
  std::optional<std::string> output_schema;  // JSON text
  std::optional<std::string> pricing_terms;
  std::map<std::string, std::string> metadata;
};

struct BridgedToolInfo {
  std::string tool_id;
  std::string name;
  std::optional<std::string> description;
  JsonValue input_schema;
  std::optional<JsonValue> output_schema;
  std::string version;
  std::string compat_tier;
  std::string credential_status;
  std::string substitutability;
  std::string visibility;
  std::string invocation_scope;
  std::string schema_hash;
  std::optional<std::string> pricing_terms;

  // Members in the order above; absent optionals left out.
  Result<std::string, std::string> to_json() const;
};

struct SchemaError {
  std::string tool_id;
  std::string which;  // "input" / "output"
  std::string text;   // the reader's message, with its position

  std::string message() const;
};

// Parses the schemas (no input schema: {}), stamps schema_hash with the
// digest of the input schema and copies the five metadata fields (missing:
// empty).
Result<BridgedToolInfo, SchemaError> bridged_tool_info(const ToolRecord& record);

}  // namespace zev::mcp
