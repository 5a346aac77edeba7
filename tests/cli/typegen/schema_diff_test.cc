/*
 * Checks which differences between two schema texts are reported, in what order, and which count
 * as breaking. The main table runs each pair once as input and once as output, because dropping
 * something a caller sends is harmless while dropping something a caller reads is not. Changes are
 * flattened to text rows, so paths, wording and order are all compared. A second test covers the
 * step that separates nullability from the type, which is what lets the diff report the two
 * differently.
 */
#include "cli/typegen/schema_diff.h"

#include <gtest/gtest.h>

namespace zev {
namespace {

// Writes one row per change in the order received, with [B] marking a breaking one. No changes
// give an empty string, so "" in the table means that nothing was reported.
std::string diff_rows(const std::vector<TypegenChange>& changes) {
  std::string out;
  for (const TypegenChange& c : changes) {
    out += c.path + ": " + c.detail + (c.breaking ? " [B]" : "") + "\n";
  }
  return out;
}

// Takes the property members without their outer braces, and `required` as the text of a JSON
// array. By default no property is required.
std::string obj(std::string props, std::string required = "[]") {
  return R"({"type":"object","properties":{)" + props + R"(},"required":)" + required + "}";
}

// Removing a schema or property breaks only the output direction. A new required property, a
// changed type and lost nullability are breaking in both.
TEST(SchemaDiff, ChangesAndTheirBreakingByDirection) {
  struct Case {
    std::string name;
    // An absent text means the tool has no such schema, which is different from a schema that does
    // not parse.
    std::optional<std::string> old_text;
    std::optional<std::string> new_text;
    std::string input;   // rows for the input direction
    std::string output;  // rows for the output direction
  };
  const std::string s = R"({"type":"string"})";
  // Texts that do not parse are compared as text, so one added space is a change. Enum values
  // match regardless of key order, but 1 and 1.0 count as different, and duplicates are listed as
  // often as they occur. Removed values suppress the row for added ones. For a nested object the
  // order is its required status, the properties of the new schema, the removed ones, then
  // nullability. The two $ref spellings ending in X produce no row.
  const Case cases[] = {
      {"both absent", std::nullopt, std::nullopt, "", ""},
      {"added", std::nullopt, s, "input: schema added\n", "output: schema added\n"},
      {"removed", s, std::nullopt, "input: schema removed\n", "output: schema removed [B]\n"},
      {"same", obj(R"("a":{"type":"string"})"), obj(R"("a":{"type":"string"})"), "", ""},
      {"root type", s, R"({"type":["string","null"]})",
       "input: type string \xE2\x86\x92 string | null [B]\n",
       "output: type string \xE2\x86\x92 string | null [B]\n"},
      {"unparsable and different", R"({"not":{}})", R"({"not":{} })",
       "input: schema changed (not structurally compared) [B]\n",
       "output: schema changed (not structurally compared) [B]\n"},
      {"unparsable and equal", R"({"not":{}})", R"({"not":{}})", "", ""},
      {"property removed", obj(R"("a":{},"b":{})"), obj(R"("b":{})"), "input.a: removed\n",
       "output.a: removed [B]\n"},
      {"property added", obj(R"("z":{})"), obj(R"("a":{},"b":{},"z":{})", R"(["b"])"),
       "input.a: added (optional)\ninput.b: added (required) [B]\n",
       "output.a: added (optional)\noutput.b: added (required) [B]\n"},
      {"required status", obj(R"("a":{},"b":{})", R"(["a"])"), obj(R"("a":{},"b":{})", R"(["b"])"),
       "input.a: required \xE2\x86\x92 optional\ninput.b: optional \xE2\x86\x92 required [B]\n",
       "output.a: required \xE2\x86\x92 optional\noutput.b: optional \xE2\x86\x92 required [B]\n"},
      {"nullability", obj(R"("a":{"type":"string","nullable":true},"b":{"type":"integer"})"),
       obj(R"("a":{"type":"string"},"b":{"type":["integer","null"]})"),
       "input.a: nullable \xE2\x86\x92 non-nullable [B]\ninput.b: non-nullable \xE2\x86\x92 nullable\n",
       "output.a: nullable \xE2\x86\x92 non-nullable [B]\noutput.b: non-nullable \xE2\x86\x92 nullable\n"},
      {"enum removal hides additions", obj(R"("e":{"enum":["a",1,"a"]})"),
       obj(R"("e":{"enum":[1.0,"b"]})"),
       "input.e: enum value(s) removed: \"a\", 1, \"a\" [B]\n",
       "output.e: enum value(s) removed: \"a\", 1, \"a\" [B]\n"},
      {"enum additions", obj(R"("e":{"enum":[{"b":1,"a":2}]})"),
       obj(R"("e":{"enum":[{"a":2,"b":1},null,[1]],"nullable":true})"),
       "input.e: enum value(s) added: null, [1]\n", "output.e: enum value(s) added: null, [1]\n"},
      {"same enum, null gained", obj(R"("e":{"enum":["x"]})"),
       obj(R"("e":{"anyOf":[{"enum":["x"]},{"type":"null"}]})"),
       "input.e: non-nullable \xE2\x86\x92 nullable\n", "output.e: non-nullable \xE2\x86\x92 nullable\n"},
      {"nested objects before the rest", obj(R"("o":{"type":"object","properties":{"x":{}}})"),
       obj(R"("o":{"type":["object","null"]})" "," R"("p":{})"),
       // A type array cannot name object: the new text does not parse.
       "input: schema changed (not structurally compared) [B]\n",
       "output: schema changed (not structurally compared) [B]\n"},
      {"nested", obj(R"("o":{"type":"object","required":["x"],"properties":{"x":{},"y":{}}})", R"(["o"])"),
       obj(R"("o":{"nullable":true,"properties":{"x":{},"z":{"type":"string"}}})"),
       "input.o: required \xE2\x86\x92 optional\ninput.o.x: required \xE2\x86\x92 optional\n"
       "input.o.z: added (optional)\ninput.o.y: removed\n"
       "input.o: non-nullable \xE2\x86\x92 nullable\n",
       "output.o: required \xE2\x86\x92 optional\noutput.o.x: required \xE2\x86\x92 optional\n"
       "output.o.z: added (optional)\noutput.o.y: removed [B]\n"
       "output.o: non-nullable \xE2\x86\x92 nullable\n"},
      {"type descriptions",
       obj(R"("a":{"type":"array","items":{"type":"integer"}},"r":{"$ref":"#/$defs/X"},)"
           R"("t":{"type":"array","prefixItems":[]},"u":{"oneOf":[{"type":"string"},{"type":"integer"},{"type":"null"}]})"),
       obj(R"("a":{"type":"array","items":{"type":"number"}},"r":{"$ref":"#/definitions/X"},)"
           R"("t":{"type":"array","prefixItems":[{"const":null}]},"u":{"type":"string"})"),
       "input.a: type array<integer> \xE2\x86\x92 array<number> [B]\n"
       "input.t: type tuple<> \xE2\x86\x92 tuple<const(null)> [B]\n"
       "input.u: type string | integer | null \xE2\x86\x92 string [B]\n",
       "output.a: type array<integer> \xE2\x86\x92 array<number> [B]\n"
       "output.t: type tuple<> \xE2\x86\x92 tuple<const(null)> [B]\n"
       "output.u: type string | integer | null \xE2\x86\x92 string [B]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (SchemaDirection d : {SchemaDirection::Input, SchemaDirection::Output}) {
      // Created anew for each direction, because the diff writes into the vector it is given.
      std::vector<TypegenChange> changes;
      // The first argument is the root of each path, so a property `a` is reported as input.a or
      // output.a.
      diff_schema_texts(d == SchemaDirection::Input ? "input" : "output", c.old_text, c.new_text,
                        d, changes);
      EXPECT_EQ(diff_rows(changes), d == SchemaDirection::Input ? c.input : c.output);
    }
  }
}

// Null is stripped only if exactly one other type remains; otherwise the schema is kept whole, and
// the flag tells whether the union allowed null.
TEST(SchemaDiff, StripNullableKeepsUnionsOfSeveralTypes) {
  struct Case {
    std::string schema;
    std::string effective;
    bool nullable;
  };
  // Repeated nulls are dropped together, so ["null","string","null"] gives string. With two real
  // types the union stays intact, null included. ["null"] has nothing left to unwrap but is still
  // nullable, while the plain type "null" is a type of its own and not a nullable one.
  const Case cases[] = {
      {R"({"type":["string","null"]})", "string", true},
      {R"({"type":["null","string","null"]})", "string", true},
      {R"({"type":["string","integer","null"]})", "string | integer | null", true},
      {R"({"type":["null"]})", "null", true},
      {R"({"type":"null"})", "null", false},
      {R"({"type":["string"]})", "string", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.schema);
    auto doc = parse_schema_document(c.schema);
    ASSERT_TRUE(doc.ok());
    // The first result is used as a pointer, so the parsed document stays in scope until the
    // checks are done.
    auto [eff, nullable] = strip_nullable(doc->root);
    EXPECT_EQ(describe_schema_type(*eff), c.effective);
    EXPECT_EQ(nullable, c.nullable);
  }
}

}  // namespace
}  // namespace zev
