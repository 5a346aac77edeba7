/*
 * Writes the describe request and reads the reply into tool structs. The reply is parsed as a
 * whole, then each record is resolved into slots ordered by a table of names, and the decoding
 * addresses fields by slot. The first refusal ends the read, so one bad tool record refuses the
 * entire reply and no partial list is returned.
 */
#include "adapters/mcp/describe_wire.h"

#include <array>

#include "adapters/mcp/json_text.h"
#include "adapters/mcp/record_fields.h"

namespace zev::mcp {
namespace {

// The order of the positional form.
constexpr std::array<std::string_view, 13> kToolFields = {
    "tool_id",     "name",          "description",       "input_schema",     "output_schema",
    "version",     "compat_tier",   "credential_status", "substitutability", "visibility",
    "invocation_scope", "schema_hash", "pricing_terms"};
constexpr std::array<std::string_view, 1> kResponseFields = {"tools"};

}  // namespace

Result<std::string, std::string> describe_request_body(const std::optional<std::string>& tool_id) {
  JsonValue body = json_object();
  // Only an unset filter gives {}; an id that is set but empty is still sent.
  if (tool_id) json_set(body, "tool_id", json_string(*tool_id));
  auto text = to_json_text(body);
  if (!text.ok()) return err(text.error().message());
  return std::move(text).value();
}

Result<BridgedToolInfo, JsonReadError> bridged_tool_from_json(const JsonValue& v) {
  // Slot i of `f` belongs to kToolFields[i], so the table and the indexes below must change
  // together. A null slot is a field the record does not have.
  ZEV_TRY_ASSIGN(auto f, record_fields(v, kToolFields, "struct BridgedToolInfo"));
  BridgedToolInfo t;
  ZEV_TRY_ASSIGN(t.tool_id, required_string(f[0], kToolFields[0]));
  ZEV_TRY_ASSIGN(t.name, required_string(f[1], kToolFields[1]));
  ZEV_TRY_ASSIGN(t.description, optional_string(f[2]));
  ZEV_TRY_ASSIGN(const JsonValue* input, required_value(f[3], kToolFields[3]));
  t.input_schema = *input;
  // An explicit null is treated like an absent schema. Stored as a value, it would count as a
  // present output schema and change the tool's fingerprint.
  if (f[4] != nullptr && f[4]->kind != JsonValue::Kind::Null) t.output_schema = *f[4];
  ZEV_TRY_ASSIGN(t.version, required_string(f[5], kToolFields[5]));
  ZEV_TRY_ASSIGN(t.compat_tier, required_string(f[6], kToolFields[6]));
  ZEV_TRY_ASSIGN(t.credential_status, required_string(f[7], kToolFields[7]));
  ZEV_TRY_ASSIGN(t.substitutability, required_string(f[8], kToolFields[8]));
  ZEV_TRY_ASSIGN(t.visibility, required_string(f[9], kToolFields[9]));
  ZEV_TRY_ASSIGN(t.invocation_scope, required_string(f[10], kToolFields[10]));
  // Only absence falls back to the empty default; a field that is present goes through the same
  // reader as the required ones.
  if (f[11] != nullptr) {
    ZEV_TRY_ASSIGN(t.schema_hash, required_string(f[11], kToolFields[11]));
  }
  ZEV_TRY_ASSIGN(t.pricing_terms, optional_string(f[12]));
  return t;
}

Result<DescribeResponse, JsonReadError> decode_describe_response(std::string_view body) {
  ZEV_TRY_ASSIGN(JsonValue tree, read_strict_json(body));
  ZEV_TRY_ASSIGN(auto f, record_fields(tree, kResponseFields, "struct DescribeResponse"));
  ZEV_TRY_ASSIGN(const JsonValue* tools, required_value(f[0], kResponseFields[0]));
  // Being present is not enough: the kind is checked before `items` is read, so that {"tools":{}}
  // is refused instead of passing for an empty list.
  if (tools->kind != JsonValue::Kind::Array) return err(json_invalid_type(*tools, "a sequence"));
  DescribeResponse r;
  r.tools.reserve(tools->items.size());
  for (const JsonValue& item : tools->items) {
    ZEV_TRY_ASSIGN(BridgedToolInfo t, bridged_tool_from_json(item));
    r.tools.push_back(std::move(t));
  }
  return r;
}

}  // namespace zev::mcp
