/*
 * Converts tool records into bridged tool descriptions and checks the fields, the schema digest
 * and the JSON written from them. A shared helper supplies a record with fixed names and metadata,
 * so the tests vary just the two schema texts. The failure cases pin the whole message, including
 * the parser's position.
 */
#include "adapters/mcp/bridged_tool.h"

#include <gtest/gtest.h>

#include "adapters/mcp/canonical_json.h"
#include "adapters/mcp/json_text.h"

namespace zev::mcp {
namespace {

ToolRecord record(std::optional<std::string> input, std::optional<std::string> output) {
  ToolRecord r;
  r.tool_id = "gh.create";
  r.name = "create_issue";
  r.version = "1.2";
  r.input_schema = std::move(input);
  r.output_schema = std::move(output);
  // Metadata keys carry the tool id, and the last entry belongs to a different tool. It must not
  // leak into gh.create, which therefore has no visibility of its own.
  r.metadata = {{"tool::gh.create::compat_tier", "stable"},
                {"tool::gh.create::credential_status", "credentialed"},
                {"tool::gh.create::substitutability", "none"},
                {"tool::gh.create::invocation_scope", "owner"},
                {"tool::other::visibility", "public"}};
  return r;
}

TEST(BridgedTool, Conversion) {
  auto info = bridged_tool_info(record(R"({"type":"object","required":["b","a"]})", std::nullopt));
  ASSERT_TRUE(info.ok()) << info.error().message();
  // The digest is taken over the canonical form, so the record's ["b","a"] hashes like ["a","b"].
  EXPECT_EQ(info->schema_hash, schema_digest(read_strict_json(R"({"required":["a","b"],"type":"object"})").value()));
  EXPECT_EQ(info->visibility, "");  // only another tool's key is present
  EXPECT_EQ(info->compat_tier, "stable");
  // The written schema has its members in key order but keeps `required` as given, unlike the form
  // that is hashed. Absent description, output schema and pricing are left out, while the empty
  // visibility is still written.
  EXPECT_EQ(info->to_json().value(),
            R"({"tool_id":"gh.create","name":"create_issue","input_schema":{"required":["b","a"],"type":"object"},)"
            R"("version":"1.2","compat_tier":"stable","credential_status":"credentialed","substitutability":"none",)"
            R"("visibility":"","invocation_scope":"owner","schema_hash":")" +
                info->schema_hash + R"("})");

  auto bare = bridged_tool_info(record(std::nullopt, R"({"type":"string"})"));
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(to_json_text(bare->input_schema).value(), "{}");
  // A missing input schema becomes an empty object, and its hash is that of {} rather than an
  // empty string.
  EXPECT_EQ(bare->schema_hash, schema_digest(json_object()));
  ASSERT_TRUE(bare->output_schema.has_value());
}

TEST(BridgedTool, MalformedSchemas) {
  struct Case {
    std::optional<std::string> input;
    std::optional<std::string> output;
    std::string message;
  } cases[] = {
      {"{}", "[", "bridged tool \"gh.create\" has a malformed output schema: syntax error while parsing value - "
                  "unexpected end of input; expected '[', '{', or a literal at line 1 column 1"},
      {"{\n\"a\":}", std::nullopt, "bridged tool \"gh.create\" has a malformed input schema: syntax error while "
                                   "parsing value - unexpected '}'; expected '[', '{', or a literal at line 2 column 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto info = bridged_tool_info(record(c.input, c.output));
    ASSERT_FALSE(info.ok());
    EXPECT_EQ(info.error().message(), c.message);
  }
  // The schema text x is not JSON, so conversion fails and the message has to quote the id, with
  // its quote mark and newline escaped.
  ToolRecord quoted = record("x", std::nullopt);
  quoted.tool_id = "a\"b\n";
  EXPECT_TRUE(bridged_tool_info(quoted).error().message().starts_with(R"(bridged tool "a\"b\n" has a malformed input)"));
}

}  // namespace
}  // namespace zev::mcp
