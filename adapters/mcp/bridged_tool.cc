/*
 * Turns a tool record into its parsed form, and that form into JSON text. Building parses the
 * schemas before anything else and returns at the first malformed one, so a caller gets a complete
 * info or an error. The digest is computed from the parsed input schema, not taken from the
 * record. Writing appends each member directly to one string, so the order of the calls is the
 * order of the output.
 */
#include "adapters/mcp/bridged_tool.h"

#include "adapters/mcp/canonical_json.h"
#include "adapters/mcp/json_text.h"

namespace zev::mcp {

namespace {

Result<JsonValue, SchemaError> read_schema(const ToolRecord& record, const std::string& text,
                                           const char* which) {
  auto v = read_strict_json(text);
  if (!v.ok()) return err(SchemaError{record.tool_id, which, v.error().message()});
  return std::move(*v);
}

// For tool `echo` and field `visibility` the key is "tool::echo::visibility". A missing key and a
// stored empty value look the same to the caller.
std::string metadata_field(const ToolRecord& record, std::string_view field) {
  auto it = record.metadata.find("tool::" + record.tool_id + "::" + std::string(field));
  return it == record.metadata.end() ? std::string() : it->second;
}

// Expects `out` to hold the opening brace already: at size 1 no comma is written, and after the
// first member the size is larger, so later ones get theirs.
void member(std::string& out, std::string_view key) {
  if (out.size() > 1) out.push_back(',');
  append_json_string(out, key);
  out.push_back(':');
}

}  // namespace

// The id is written as a JSON string, so quotes or control characters in it stay escaped within
// the message.
std::string SchemaError::message() const {
  std::string quoted;
  append_json_string(quoted, tool_id);
  return "bridged tool " + quoted + " has a malformed " + which + " schema: " + text;
}

Result<std::string, std::string> BridgedToolInfo::to_json() const {
  std::string out = "{";
  auto text = [&](std::string_view key, const std::string& value) {
    member(out, key);
    append_json_string(out, value);
  };
  // On failure `out` may end in a key without a value, so the callers below must return the error
  // and drop the text.
  auto value = [&](std::string_view key, const JsonValue& v) -> bool {
    member(out, key);
    return append_json(out, v).ok();
  };
  text("tool_id", tool_id);
  text("name", name);
  if (description) text("description", *description);
  if (!value("input_schema", input_schema)) return err(std::string("input schema has no JSON text"));
  if (output_schema && !value("output_schema", *output_schema)) {
    return err(std::string("output schema has no JSON text"));
  }
  text("version", version);
  text("compat_tier", compat_tier);
  text("credential_status", credential_status);
  text("substitutability", substitutability);
  text("visibility", visibility);
  text("invocation_scope", invocation_scope);
  text("schema_hash", schema_hash);
  if (pricing_terms) text("pricing_terms", *pricing_terms);
  out.push_back('}');
  return out;
}

Result<BridgedToolInfo, SchemaError> bridged_tool_info(const ToolRecord& record) {
  BridgedToolInfo info;
  if (record.input_schema) {
    ZEV_TRY_ASSIGN(info.input_schema, read_schema(record, *record.input_schema, "input"));
  } else {
    info.input_schema = json_object();
  }
  if (record.output_schema) {
    ZEV_TRY_ASSIGN(JsonValue output, read_schema(record, *record.output_schema, "output"));
    info.output_schema = std::move(output);
  }
  // Has to come after the input schema is set in either branch above; a record without one gets
  // the digest of {}.
  info.schema_hash = schema_digest(info.input_schema);
  info.tool_id = record.tool_id;
  info.name = record.name;
  info.version = record.version;
  info.description = record.description;
  info.pricing_terms = record.pricing_terms;
  info.compat_tier = metadata_field(record, "compat_tier");
  info.credential_status = metadata_field(record, "credential_status");
  info.substitutability = metadata_field(record, "substitutability");
  info.visibility = metadata_field(record, "visibility");
  info.invocation_scope = metadata_field(record, "invocation_scope");
  return info;
}

}  // namespace zev::mcp
