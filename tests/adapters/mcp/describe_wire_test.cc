/*
 * Covers both directions of the describe exchange: the request body, and the decoding of a
 * response into bridged tools. Responses are assembled from a common tool text, with an expected
 * error message or an empty string for success. The last test sends a record through the
 * provider's conversion and JSON writer and decodes the result, so the two sides cannot drift
 * apart unnoticed.
 */
#include "adapters/mcp/describe_wire.h"

#include <gtest/gtest.h>

#include "mcp_json_support.h"

namespace zev::mcp {
namespace {

TEST(DescribeWire, RequestBody) {
  // No tool id gives an empty object rather than a null member.
  EXPECT_EQ(describe_request_body(std::nullopt).value(), "{}");
  EXPECT_EQ(describe_request_body(std::string("git \"status\"")).value(), R"({"tool_id":"git \"status\""})");
}

// Left without its closing brace so that cases can append members; every use must add one.
constexpr char kTool[] =
    R"({"tool_id":"t","name":"T","input_schema":{"type":"object"},"version":"1","compat_tier":"stable",)"
    R"("credential_status":"none","substitutability":"provider_equivalent","visibility":"public",)"
    R"("invocation_scope":"any")";

TEST(DescribeWire, ResponseTable) {
  struct Case {
    const char* name;
    std::string body;
    std::string error;  // empty: decodes
  };
  const std::string tool = std::string(kTool) + "}";
  // In the positional form the outer array is the response, the next one its tool list and the
  // innermost one the tool, whose values follow field order. It stops after the invocation scope,
  // leaving pricing and hash to their defaults. Missing fields are reported in that same order, so
  // a tool lacking both input schema and version names the input schema.
  const Case cases[] = {
      {"minimal", R"({"tools":[)" + tool + "]}", ""},
      {"nulls and extras", R"({"x":1,"tools":[)" + std::string(kTool) +
                               R"(,"description":null,"output_schema":null,"pricing_terms":null,"y":2}]})",
       ""},
      {"positional", R"([[["t","T",null,{},null,"1","c","none","s","v","i"]]])", ""},
      {"no tools", "{}", "missing field `tools`"},
      {"tools not a list", R"({"tools":{}})", "invalid type: a map, expected a sequence"},
      {"tool not a record", R"({"tools":[1]})", "invalid type: integer `1`, expected struct BridgedToolInfo"},
      {"response not a record", "1", "invalid type: integer `1`, expected struct DescribeResponse"},
      {"missing version", R"({"tools":[{"tool_id":"t","name":"T","input_schema":{}}]})", "missing field `version`"},
      {"missing input schema", R"({"tools":[{"tool_id":"t","name":"T"}]})", "missing field `input_schema`"},
      {"duplicate", R"({"tools":[)" + std::string(kTool) + R"(,"name":"again"}]})", "duplicate field `name`"},
      {"wrong kind", R"({"tools":[)" + std::string(kTool) + R"(,"schema_hash":5}]})",
       "invalid type: integer `5`, expected a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode_describe_response(c.body);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.error);
    } else {
      ASSERT_TRUE(r.ok()) << r.error().message();
      ASSERT_EQ(r.value().tools.size(), 1u);
      EXPECT_EQ(r.value().tools[0].tool_id, "t");
      // Null and absent must decode alike for the optional fields, and an absent hash becomes an
      // empty string instead of an error.
      EXPECT_FALSE(r.value().tools[0].description.has_value());
      EXPECT_FALSE(r.value().tools[0].output_schema.has_value());
      EXPECT_FALSE(r.value().tools[0].pricing_terms.has_value());
      EXPECT_EQ(r.value().tools[0].schema_hash, "");
    }
  }
  // Text after a complete document is refused too, with an error that carries a position.
  auto trailing = decode_describe_response(R"({"tools":[]} x)");
  ASSERT_FALSE(trailing.ok());
  EXPECT_TRUE(trailing.error().has_position());
}

TEST(DescribeWire, ReadsBackWhatTheProviderWrites) {
  ToolRecord rec;
  rec.tool_id = "fs.read";
  rec.name = "Read";
  rec.version = "2";
  rec.description = "reads";
  rec.input_schema = R"({"type":"object","required":["b","a"]})";
  rec.output_schema = R"({"type":"object"})";
  // Empty but present pricing must come back as an empty string, not as absent.
  rec.pricing_terms = "";
  rec.metadata = {{"tool::fs.read::visibility", "public"}};
  auto info = bridged_tool_info(rec);
  ASSERT_TRUE(info.ok()) << info.error().message();
  auto text = info.value().to_json();
  ASSERT_TRUE(text.ok());
  auto back = decode_describe_response(R"({"tools":[)" + text.value() + "]}");
  ASSERT_TRUE(back.ok()) << back.error().message();
  const BridgedToolInfo& t = back.value().tools.at(0);
  EXPECT_EQ(t.tool_id, "fs.read");
  EXPECT_EQ(t.description, "reads");
  EXPECT_EQ(t.pricing_terms, "");
  // The decoded hash is the one written by the provider, and the schema is compared as compact
  // text to show that its content survived the trip.
  EXPECT_EQ(t.schema_hash, info.value().schema_hash);
  EXPECT_EQ(compact(t.input_schema), compact(info.value().input_schema));
  ASSERT_TRUE(t.output_schema.has_value());
}

}  // namespace
}  // namespace zev::mcp
