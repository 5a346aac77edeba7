/*
 * Converts a ToolDescriptor to and from its JSON object. Reading sorts the members into slots in
 * the order of the field table, checks that the required ones are there, then converts slot by
 * slot and stops at the first error. Writing names the members by hand in that same order.
 */
#include "core/announce/tool_descriptor_json.h"

#include <array>

namespace zev {

namespace {

// A name's position here is its index in m in tool_descriptor_from_json, so moving or inserting a
// name means changing those indexes and kDescriptorRequired too.
constexpr std::array<std::string_view, 13> kDescriptorFields = {
    "tool_id",   "name",    "version",  "description", "input_schema",
    "output_schema", "requires", "estimated_time_ms", "stateless", "streaming",
    "tags",      "pricing_terms", "node_count"};
// Entry i belongs to name i above; the false ones, 3, 4, 5 and 11, are read as optional strings.
constexpr std::array<bool, 13> kDescriptorRequired = {true,  true, true, false, false,
                                                      false, true, true, true,  true,
                                                      true,  false, true};

void descriptor_append_optional(std::string& out, const std::optional<std::string>& s) {
  if (s) {
    append_json_string(out, *s);
  } else {
    out += "null";
  }
}

}  // namespace

Result<ToolDescriptor, JsonReadError> tool_descriptor_from_json(const JsonValue& v) {
  ZEV_TRY_ASSIGN(auto m, json_record_members(v, kDescriptorFields, "struct ToolDescriptor"));
  // Must come before the reads: required slots are dereferenced, as in *m[0], while optional ones
  // are passed as pointers because they can be absent.
  ZEV_TRY(json_require_members(m, kDescriptorFields, kDescriptorRequired));
  ToolDescriptor d;
  ZEV_TRY_ASSIGN(d.tool_id, json_string_field(*m[0]));
  ZEV_TRY_ASSIGN(d.name, json_string_field(*m[1]));
  ZEV_TRY_ASSIGN(d.version, json_string_field(*m[2]));
  ZEV_TRY_ASSIGN(d.description, json_optional_string_field(m[3]));
  ZEV_TRY_ASSIGN(d.input_schema, json_optional_string_field(m[4]));
  ZEV_TRY_ASSIGN(d.output_schema, json_optional_string_field(m[5]));
  ZEV_TRY_ASSIGN(d.requirements, json_string_list_field(*m[6]));
  ZEV_TRY_ASSIGN(d.estimated_time_ms, json_u32_field(*m[7]));
  ZEV_TRY_ASSIGN(d.stateless, json_bool_field(*m[8]));
  ZEV_TRY_ASSIGN(d.streaming, json_bool_field(*m[9]));
  ZEV_TRY_ASSIGN(d.tags, json_string_list_field(*m[10]));
  ZEV_TRY_ASSIGN(d.pricing_terms, json_optional_string_field(m[11]));
  ZEV_TRY_ASSIGN(d.node_count, json_u32_field(*m[12]));
  return d;
}

void append_tool_descriptor_json(std::string& out, const ToolDescriptor& d, JsonLayout layout) {
  JsonRecordWriter w(out, layout);
  w.open('{');
  w.key("tool_id");
  append_json_string(out, d.tool_id);
  w.key("name");
  append_json_string(out, d.name);
  w.key("version");
  append_json_string(out, d.version);
  w.key("description");
  descriptor_append_optional(out, d.description);
  w.key("input_schema");
  descriptor_append_optional(out, d.input_schema);
  w.key("output_schema");
  descriptor_append_optional(out, d.output_schema);
  w.key("requires");
  w.string_list(d.requirements);
  w.key("estimated_time_ms");
  out += std::to_string(d.estimated_time_ms);
  w.key("stateless");
  out += d.stateless ? "true" : "false";
  w.key("streaming");
  out += d.streaming ? "true" : "false";
  w.key("tags");
  w.string_list(d.tags);
  // With no terms the key is skipped too; an absent member reads back as none.
  if (d.pricing_terms) {
    w.key("pricing_terms");
    append_json_string(out, *d.pricing_terms);
  }
  w.key("node_count");
  out += std::to_string(d.node_count);
  w.close('}');
}

}  // namespace zev
