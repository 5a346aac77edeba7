/*
 * Runs a table of tool schemas and argument texts through validate_arguments and compares the
 * refusal message, with an empty string standing for acceptance. Most rows share one schema whose
 * odd entries exercise the lenient paths, and the last rows use small schemas that decide whether
 * arguments must be an object at all. A final check covers the sentence that wraps a refusal for
 * the caller.
 */
#include "adapters/mcp/argument_check.h"

#include <gtest/gtest.h>

#include "mcp_json_support.h"

namespace zev::mcp {
namespace {

TEST(ArgumentCheck, Table) {
  // The 3 in `required` is skipped rather than ending the walk: with only `title` given, the
  // missing `body` after it is still reported. In `odd`, the 5 stands before "string" in the type
  // list, so the value true passes although it is no string.
  const char* kSchema =
      R"({"type":"object","required":["title",3,"body"],)"
      R"("properties":{"title":{"type":"string"},"n":{"type":"integer"},"tags":{"type":["array","null"]},)"
      R"("odd":{"type":[5,"string"]},"any":{"type":{}},"free":{}}})";
  struct Case {
    const char* name;
    const char* schema;
    const char* args;
    const char* error;  // empty: passes
  } cases[] = {
      {"passes", kSchema, R"({"title":"t","body":1,"n":3,"tags":null,"extra":{}})", ""},
      {"not an object", kSchema, "[]", "invalid arguments: arguments must be a JSON object"},
      {"null arguments", kSchema, "null", "invalid arguments: arguments must be a JSON object"},
      {"first missing required field", kSchema, R"({"n":1})",
       "invalid argument `title`: missing required field `title`"},
      {"later missing required field", kSchema, R"({"title":"t"})",
       "invalid argument `body`: missing required field `body`"},
      {"a string type", kSchema, R"({"title":5,"body":1})",
       "invalid argument `title`: field `title` must be of type `string`, got number"},
      {"integer refuses a fraction", kSchema, R"({"title":"t","body":1,"n":3.0})",
       "invalid argument `n`: field `n` must be of type `integer`, got number"},
      {"a type list", kSchema, R"({"title":"t","body":1,"tags":"x"})",
       "invalid argument `tags`: field `tags` must be of type `array` or `null`, got string"},
      {"a non-string name ends the check", kSchema, R"({"title":"t","body":1,"odd":true})", ""},
      {"other type kinds are not checked", kSchema, R"({"title":"t","body":1,"any":1,"free":1})", ""},
      // Properties are checked in key order: "n" before "title".
      {"key order", kSchema, R"({"title":1,"body":1,"n":"x"})",
       "invalid argument `n`: field `n` must be of type `integer`, got string"},
      {"empty schema: no check", "{}", "5", ""},
      {"not an object schema: no check", R"({"type":"string"})", "5", ""},
      {"type list with object", R"({"type":["null","object"]})", "5", "invalid arguments: arguments must be a JSON object"},
      {"required alone makes it an object", R"({"required":["a"]})", "{}", "invalid argument `a`: missing required field `a`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto e = validate_arguments(parse_json(c.schema), parse_json(c.args));
    // No error maps to "", so a passing row and a refused one share this comparison.
    EXPECT_EQ(e ? e->message() : "", c.error);
  }
  // Without a field name the message takes the "invalid arguments" form, and the refusal text puts
  // its own prefix and the schema hint around it.
  EXPECT_EQ(validation_refusal_text(ValidationError{std::nullopt, "x"}),
            "argument validation failed: invalid arguments: x. See zez_describe_capability for the schema.");
}

}  // namespace
}  // namespace zev::mcp
