/*
 * Pins the JSON form of tool results and the helpers around them. Results are compared as compact
 * text after to_json, and provider replies go through parse_json and from_json and back out, so
 * one table row fixes both what is accepted and what is written. Further tables cover the matching
 * of schema types, the wording of validation errors and the header lookup. The tests share no
 * state.
 */
#include "adapters/mcp/tool_result.h"

#include <gtest/gtest.h>

#include "adapters/mcp/json_text.h"
#include "mcp_json_support.h"

namespace zev::mcp {
namespace {

TEST(ToolResult, BuiltResults) {
  EXPECT_EQ(compact(text_error_result("no \"such\" tool").to_json()),
            R"({"content":[{"text":"no \"such\" tool","type":"text"}],"isError":true})");
  // The input has b before a, yet a comes first both in the indented text part and in
  // structuredContent.
  const CallToolResult s = structured_result(parse_json(R"({"b":1,"a":[true]})"));
  EXPECT_EQ(compact(s.to_json()),
            R"({"content":[{"text":"{\n  \"a\": [\n    true\n  ],\n  \"b\": 1\n}","type":"text"}],)"
            R"("isError":false,"structuredContent":{"a":[true],"b":1}})");
  // A scalar's text is the scalar.
  EXPECT_EQ(compact(structured_result(json_uint(5)).content[0]), R"({"text":"5","type":"text"})");
}

// Absent members get defaults, so {} reads as empty content with isError false, and unknown
// members are dropped. An array is read by position: [[],true] fills content, then isError.
TEST(ToolResult, ReadFromProviders) {
  struct Case {
    const char* json;
    const char* back;   // written again; empty: refused
    const char* error;  // start of the refusal
  } cases[] = {
      {R"({"content":[{"type":"text","text":"hi"}],"isError":false})",
       R"({"content":[{"text":"hi","type":"text"}],"isError":false})", ""},
      {R"({"content":[],"structuredContent":{"x":1}})", R"({"content":[],"isError":false,"structuredContent":{"x":1}})", ""},
      {R"({"content":[],"isError":true,"extra":1})", R"({"content":[],"isError":true})", ""},
      {R"([[],true])", R"({"content":[],"isError":true})", ""},
      {R"({"isError":true})", R"({"content":[],"isError":true})", ""},
      {"{}", R"({"content":[],"isError":false})", ""},
      {R"({"content":[],"content":[]})", "", "duplicate field `content`"},
      {R"({"content":{}})", "", "invalid type: a map, expected a sequence"},
      {R"({"content":[],"isError":"yes"})", "", "invalid type: a string, expected a boolean"},
      {R"("text")", "", "invalid type: a string, expected struct CallToolResult"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = CallToolResult::from_json(parse_json(c.json));
    // An empty back marks a row that must be refused.
    if (*c.back == '\0') {
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
    } else {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(compact(r->to_json()), c.back);
    }
  }
}

TEST(ToolResult, SchemaTypes) {
  // Integer goes by how the number is written: 1e2 is refused although its value is 100. A type
  // name the matcher does not know, such as uuid, matches instead of failing.
  struct Case {
    const char* type;
    const char* value;
    bool matches;
  } cases[] = {
      {"integer", "-3", true},   {"integer", "3.5", false}, {"integer", "3", true},
      {"integer", "1e2", false}, {"number", "3.5", true},   {"number", "-1", true},
      {"null", "null", true},    {"null", "0", false},      {"boolean", "false", true},
      {"string", "\"\"", true},  {"string", "1", false},    {"array", "[]", true},
      {"object", "{}", true},    {"object", "[]", false},   {"uuid", "7", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.value);
    EXPECT_EQ(schema_type_matches(c.type, parse_json(c.value)), c.matches);
  }
  EXPECT_EQ(expected_type_text(parse_json(R"("string")")), "`string`");
  // Array members that are not strings are skipped, so 5 leaves no trace here and [1] yields an
  // empty text.
  EXPECT_EQ(expected_type_text(parse_json(R"(["string",5,"null"])")), "`string` or `null`");
  EXPECT_EQ(expected_type_text(parse_json("[1]")), "");
  EXPECT_EQ(expected_type_text(parse_json("5")), "the declared type");
}

TEST(ToolResult, ValidationAndHeaders) {
  EXPECT_EQ(ValidationError::with_field("title", "expected `string`").message(),
            "invalid argument `title`: expected `string`");
  EXPECT_EQ((ValidationError{std::nullopt, "expected an object"}).message(),
            "invalid arguments: expected an object");
  // The first entry is a shorter name and must be passed over. The second and third differ only in
  // case, so b shows that the first match wins.
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"zez-failure", "a"}, {"ZEZ-Failure-Schematic", "b"}, {"zez-failure-schematic", "c"}};
  const auto* h = find_failure_schematic_header(headers);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->second, "b");
  EXPECT_EQ(find_failure_schematic_header({{"zez-failure-schematicx", "a"}}), nullptr);
}

}  // namespace
}  // namespace zev::mcp
