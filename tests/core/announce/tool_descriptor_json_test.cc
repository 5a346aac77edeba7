/*
 * Checks how a tool descriptor is read from JSON and written back, in compact and indented form.
 * Input goes through two stages, a strict JSON parse and then the mapping to the record, and a
 * failure in either comes back as the same error type. The helpers build objects from raw member
 * text, so a test can drop, replace or repeat a member that the writer would always get right. The
 * last test joins both directions and demands an equal record.
 */
#include "core/announce/tool_descriptor_json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace zev {
namespace {

using DescriptorMembers = std::vector<std::pair<std::string, std::string>>;

// All required members, in another order than written, and one the record
// does not know.
DescriptorMembers descriptor_minimal() {
  return {{"tags", "[]"},          {"node_count", "1"},        {"x-comment", R"({"a":[1]})"},
          {"tool_id", "\"t\""},    {"name", "\"n\""},          {"version", "\"\""},
          {"requires", "[]"},      {"estimated_time_ms", "0"}, {"stateless", "true"},
          {"streaming", "false"}};
}

// Keys and values go in as they are, without escaping. The comma test relies on the text being
// longer than the opening brace once a member has been written.
std::string descriptor_text_of(const DescriptorMembers& members) {
  std::string s = "{";
  for (const auto& [k, v] : members) {
    if (s.size() > 1) s += ",";
    s += "\"" + k + "\":" + v;
  }
  return s + "}";
}

// The minimal object with `key` set to `value` (added at the end when new;
// a value of "" drops the member).
std::string descriptor_with(std::string_view key, std::string_view value) {
  DescriptorMembers m = descriptor_minimal();
  auto it = std::find_if(m.begin(), m.end(), [&](const auto& p) { return p.first == key; });
  if (it == m.end()) {
    m.emplace_back(key, value);
  } else if (value.empty()) {
    m.erase(it);
  } else {
    it->second = value;
  }
  return descriptor_text_of(m);
}

// Returns the parse error at once, so a record is only built from text that is valid JSON.
Result<ToolDescriptor, JsonReadError> descriptor_read_text(std::string_view text) {
  auto v = read_strict_json(text);
  if (!v.ok()) return err(v.error());
  return tool_descriptor_from_json(*v);
}

TEST(ToolDescriptorJson, OptionalMembersAbsentOrNullReadAsNone) {
  std::string all_null = descriptor_text_of(descriptor_minimal());
  // Inserting at size() - 1 puts the text just before the closing brace.
  all_null.insert(all_null.size() - 1,
                  R"(,"description":null,"input_schema":null,"output_schema":null,)"
                  R"("pricing_terms":null)");
  for (const std::string& text : {descriptor_text_of(descriptor_minimal()), all_null}) {
    SCOPED_TRACE(text);
    auto d = descriptor_read_text(text);
    ASSERT_TRUE(d.ok()) << d.error().message();
    EXPECT_EQ(d->tool_id, "t");
    // An empty string in a required member is a value and is kept.
    EXPECT_EQ(d->version, "");
    EXPECT_FALSE(d->description || d->input_schema || d->output_schema || d->pricing_terms);
  }
}

TEST(ToolDescriptorJson, RefusesWrongShapes) {
  struct Case {
    std::string text;
    std::string message;  // a part of the refusal
  };
  // Only "streaming" is present, so several members are missing; the refusal names tool_id, the
  // first in written order.
  const std::string two_missing = descriptor_text_of({{"streaming", "false"}});
  std::string repeated = descriptor_text_of(descriptor_minimal());
  // The repeat is refused although the first value is null, so a reader may not use "has no value
  // yet" as its test for a duplicate.
  repeated.insert(repeated.size() - 1, R"(,"description":null,"description":"d")");
  // A number that is whole but out of range, such as 4294967296 (2^32) or -1, is an invalid value.
  // One written with a fraction or exponent is an invalid type, even when it equals 1. The schema
  // is text that holds JSON, so an object in its place is refused, and so is a record given as a
  // plain array.
  const Case cases[] = {
      {descriptor_with("input_schema", R"({"type":"object"})"), "invalid type: a map, expected a string"},
      {descriptor_with("requires", ""), "missing field `requires`"},
      {descriptor_with("tags", ""), "missing field `tags`"},
      {descriptor_with("node_count", ""), "missing field `node_count`"},
      {two_missing, "missing field `tool_id`"},
      {repeated, "duplicate field `description`"},
      {descriptor_with("pricing_terms", "7"), "invalid type: integer `7`, expected a string"},
      {descriptor_with("estimated_time_ms", "4294967296"), "invalid value: integer `4294967296`, expected u32"},
      {descriptor_with("estimated_time_ms", "-1"), "invalid value: integer `-1`, expected u32"},
      {descriptor_with("estimated_time_ms", "1.0"), "invalid type: floating point `1.0`, expected u32"},
      {descriptor_with("node_count", "1e0"), "invalid type: floating point `1e0`, expected u32"},
      {descriptor_with("requires", "null"), "invalid type: null, expected a sequence"},
      {descriptor_with("tags", R"(["a",1])"), "invalid type: integer `1`, expected a string"},
      {descriptor_with("stateless", "\"true\""), "invalid type: a string, expected a boolean"},
      {R"(["t","n","1.0.0",null,null,null,[],0,true,false,[],null,1])",
       "invalid type: a sequence, expected struct ToolDescriptor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto d = descriptor_read_text(c.text);
    ASSERT_FALSE(d.ok());
    EXPECT_NE(d.error().message().find(c.message), std::string::npos) << d.error().message();
  }
}

// 4294967295 is 2^32 - 1, the top of the range, one below the value refused above. Zero is
// accepted as a node count.
TEST(ToolDescriptorJson, CountsReachTheirFullRange) {
  DescriptorMembers m = descriptor_minimal();
  for (auto& [k, v] : m) {
    if (k == "estimated_time_ms") v = "4294967295";
    if (k == "node_count") v = "0";
  }
  auto d = descriptor_read_text(descriptor_text_of(m));
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_EQ(d->estimated_time_ms, 4294967295u);
  EXPECT_EQ(d->node_count, 0u);
}

// Leaves description, output_schema and pricing_terms unset, so the writer test can see how each
// absent member is handled.
ToolDescriptor descriptor_sample() {
  ToolDescriptor d;
  d.tool_id = "weather.get";
  d.name = "get";
  d.version = "1.2.0";
  d.input_schema = R"({"type":"object","properties":{"city":{"type":"string"}}})";
  d.requirements = {"gpu"};
  d.tags = {};
  d.estimated_time_ms = 250;
  d.stateless = false;
  d.streaming = true;
  d.node_count = 3;
  return d;
}

// An absent description or output_schema is written as null, while absent pricing_terms is left
// out; when set, it stands between tags and node_count. The schema appears as an escaped string,
// not as a nested object.
TEST(ToolDescriptorJson, WritesMembersInOrderWithNullsAndNoAbsentPricing) {
  std::string compact;
  append_tool_descriptor_json(compact, descriptor_sample());
  EXPECT_EQ(compact,
            R"({"tool_id":"weather.get","name":"get","version":"1.2.0","description":null,)"
            R"("input_schema":"{\"type\":\"object\",\"properties\":{\"city\":{\"type\":\"string\"}}}",)"
            R"("output_schema":null,"requires":["gpu"],"estimated_time_ms":250,"stateless":false,)"
            R"("streaming":true,"tags":[],"node_count":3})");

  ToolDescriptor priced = descriptor_sample();
  priced.pricing_terms = "free";
  std::string pretty;
  // Depth 1 indents the members by four spaces and the closing brace by two. The opening brace
  // gets no indent, which lets a caller append the object after a key or inside a list. Empty
  // arrays stay on one line.
  append_tool_descriptor_json(pretty, priced, JsonLayout{true, 1});
  EXPECT_EQ(pretty,
            "{\n"
            "    \"tool_id\": \"weather.get\",\n"
            "    \"name\": \"get\",\n"
            "    \"version\": \"1.2.0\",\n"
            "    \"description\": null,\n"
            "    \"input_schema\": "
            "\"{\\\"type\\\":\\\"object\\\",\\\"properties\\\":{\\\"city\\\":{\\\"type\\\":"
            "\\\"string\\\"}}}\",\n"
            "    \"output_schema\": null,\n"
            "    \"requires\": [\n"
            "      \"gpu\"\n"
            "    ],\n"
            "    \"estimated_time_ms\": 250,\n"
            "    \"stateless\": false,\n"
            "    \"streaming\": true,\n"
            "    \"tags\": [],\n"
            "    \"pricing_terms\": \"free\",\n"
            "    \"node_count\": 3\n"
            "  }");
}

TEST(ToolDescriptorJson, HostileTextSurvivesBothLayouts) {
  ToolDescriptor d = descriptor_sample();
  // The explicit length keeps the NUL in the middle, which would otherwise end the string. It is
  // 14 where the visible text has 13 characters, so the literal's closing NUL is part of the id as
  // well. Two multi-byte UTF-8 characters follow.
  d.tool_id = std::string("a\"b\\c*/\n\r\x01\x7f\0z", 14) + "\xE2\x80\xA8\xC3\xBC";
  d.description = "\"\"\"\tend\"";
  // A schema is carried as plain text, so text that is not JSON has to pass through unchanged.
  d.output_schema = "not even json {";
  d.tags = {"", "x,y", "\x1f"};
  // An empty string is not the same as absent: it has to be written, and read back as a value.
  d.pricing_terms = "";
  for (bool pretty : {false, true}) {
    SCOPED_TRACE(pretty);
    std::string out;
    append_tool_descriptor_json(out, d, JsonLayout{pretty, 0});
    auto back = descriptor_read_text(out);
    ASSERT_TRUE(back.ok()) << back.error().message() << "\n" << out;
    // Comparing whole records catches a loss in any member that takes part in equality, and
    // printing the text above helps when the reader refuses it.
    EXPECT_EQ(*back, d);
  }
}

}  // namespace
}  // namespace zev
