/*
 * Checks how JSON Schema text turns into a type tree, using parse_schema_document and the debug
 * text of the tree it returns. The tests are mostly tables: a loop parses each row's schema and
 * compares the printed root, the start or end of an error message, or the collected definitions
 * and description with what the row expects. A reference to a name that has no definition still
 * parses, so the last test hands the parsed document to dangling_reference, which finds such names
 * in a separate pass.
 */
#include "cli/typegen/schema_model.h"

#include <gtest/gtest.h>

namespace zev {
namespace {

// Folds success and failure into one string. A schema that is refused by mistake then shows its
// message in the failed comparison, and the root is not read from a result that holds an error.
std::string schema_root_of(std::string_view text) {
  auto doc = parse_schema_document(text);
  if (!doc.ok()) return "error: " + doc.error().message();
  return doc->root.debug();
}

TEST(SchemaModel, NodesBecomeTypes) {
  struct Case {
    std::string schema;
    std::string type;
  };
  // Rows with several keywords fix which one wins: a string $ref beats type and nullable, const
  // beats enum, and oneOf beats anyOf even when oneOf is the number 3, which gives Unknown.
  // nullable counts only as JSON true and adds Null once, so ["string","null"] with nullable stays
  // a union of two. Properties print in byte order, so keys b, a, B come out as B, a, b. The
  // required list is sorted, loses repeats and non-strings, and keeps names without a property:
  // ["b","a",3,"b","zz"] becomes [a, b, zz].
  const Case cases[] = {
      {"true", "Unknown"},
      {"false", "Unknown"},
      {"{}", "Unknown"},
      {R"({"description":"only words","minimum":3})", "Unknown"},
      {R"({"type":"string","nullable":true})", "Union(Primitive(String), Primitive(Null))"},
      {R"({"type":["string","null"],"nullable":true})", "Union(Primitive(String), Primitive(Null))"},
      {R"({"type":["null","string"]})", "Union(Primitive(Null), Primitive(String))"},
      {R"({"type":["string"]})", "Union(Primitive(String))"},
      {R"({"type":["integer","integer"]})", "Union(Primitive(Integer), Primitive(Integer))"},
      {R"({"type":[],"nullable":true})", "Union(Primitive(Null))"},
      {R"({"type":"number","nullable":"yes"})", "Primitive(Number)"},
      {R"({"type":"boolean"})", "Primitive(Boolean)"},
      {R"({"type":"array"})", "Array(Unknown)"},
      {R"({"type":"array","items":true})", "Array(Unknown)"},
      {R"({"type":"array","items":{"type":"integer"}})", "Array(Primitive(Integer))"},
      {R"({"type":"array","prefixItems":[{"type":"string"}],"items":{"type":"number"}})",
       "Tuple(Primitive(String))"},
      {R"({"type":"array","prefixItems":[]})", "Tuple()"},
      {R"({"type":"array","prefixItems":{},"items":{"type":"null"}})", "Array(Primitive(Null))"},
      {R"({"$ref":"#/definitions/Pet","type":"string","nullable":true})", "Ref(Pet)"},
      {R"({"$ref":"#/$defs/Pet"})", "Ref(Pet)"},
      {R"({"$ref":"#/$defs/"})", "Ref()"},
      {R"({"$ref":"#/$defs/a/b~1c"})", "Ref(a/b~1c)"},
      {R"({"$ref":7,"type":"string"})", "Primitive(String)"},
      {R"({"oneOf":3,"anyOf":[{"type":"string"}]})", "Unknown"},
      {R"({"anyOf":[{"type":"string"},{"type":"null"}]})",
       "Union(Primitive(String), Primitive(Null))"},
      {R"({"oneOf":[]})", "Union()"},
      {R"({"oneOf":[true],"anyOf":[{"type":"string"}]})", "Union(Unknown)"},
      {R"({"allOf":[{"$ref":"#/$defs/A"},{"type":"object"}]})", "Intersection(Ref(A), Object({}))"},
      {R"({"enum":"a"})", "Unknown"},
      {R"({"enum":["a",1,"a",null]})", R"(Enum("a", 1, "a", null))"},
      {R"({"enum":[{"b":1,"a":2,"b":3}]})", R"(Enum({"a":2,"b":3}))"},
      {R"({"const":null})", "Const(null)"},
      {R"({"const":1,"enum":[2]})", "Const(1)"},
      {R"({"type":"object","nullable":true})", "Union(Object({}), Primitive(Null))"},
      {R"({"properties":{"b":{},"a":{"type":"string"},"B":true}})",
       "Object({B: Unknown, a: Primitive(String), b: Unknown})"},
      {R"({"type":"object","properties":[1]})", "Object({})"},
      {R"({"required":["a"]})", "Unknown"},
      {R"({"type":"object","required":["b","a",3,"b","zz"]})", "Object({}, required [a, b, zz])"},
      {R"({"type":"object","required":"a"})", "Object({})"},
      {R"({"type":"object","additionalProperties":{}})", "Object({}, additional Schema(Unknown))"},
      {R"({"type":"object","additionalProperties":true})", "Object({}, additional Allowed)"},
      {R"({"type":"object","additionalProperties":false})", "Object({}, additional Forbidden)"},
      // A repeated key: the later value counts.
      {R"({"type":"string","type":"integer"})", "Primitive(Integer)"},
      // Refused keywords inside members nothing reads are not looked at.
      {R"({"properties":{"p":{"type":"string","$defs":{"x":{"not":{}}}}},"examples":[{"if":1}]})",
       "Object({p: Primitive(String)})"},
  };
  for (const Case& c : cases) {
    // The rows share one assertion line, so the trace is what tells a reader which schema failed.
    SCOPED_TRACE(c.schema);
    EXPECT_EQ(schema_root_of(c.schema), c.type);
  }
}

// Covers the three families of refusal: constructs the model does not support, references that
// point outside the definitions, and text that is not JSON.
TEST(SchemaModel, RefusalsNameTheConstruct) {
  const std::string node = "unsupported JSON Schema construct: ";
  const std::string external = "external $ref not supported (needs network fetch): ";
  const std::string invalid = "schema is not valid JSON: ";
  // The message is only the start of the expected error. Invalid JSON rows stop at the fixed
  // prefix because the reader adds its own detail and position after it.
  struct Case {
    std::string schema;
    std::string message;
  };
  // Some rows pin which fault is reported when there are two: with both if and not present, the
  // message names not. Others pin how far the check reaches: a refused keyword inside a definition
  // nobody refers to still fails the whole document, while the table above shows that the same
  // keyword under examples does not.
  const Case cases[] = {
      {"null", node + "schema node must be an object or boolean, got null"},
      {"[]", node + "schema node must be an object or boolean, got []"},
      {"12", node + "schema node must be an object or boolean, got 12"},
      {R"({"if":{},"not":{}})", node + "not"},
      {R"({"type":"string","else":false})", node + "else"},
      {R"({"dependentRequired":1})", node + "dependentRequired"},
      {R"({"unevaluatedProperties":false,"type":"object"})", node + "unevaluatedProperties"},
      {R"({"properties":{"a":{"not":{}}}})", node + "not"},
      {R"({"type":["object","null"]})", node + "type `object`"},
      {R"({"type":"Object"})", node + "type `Object`"},
      {R"({"type":"date"})", node + "type `date`"},
      {R"({"type":3})", node + "`type` must be a string or array of strings, got 3"},
      {R"({"type":{"b":1,"a":[2]}})",
       node + R"(`type` must be a string or array of strings, got {"a":[2],"b":1})"},
      {R"({"type":["string",1]})", node + "non-string entry in `type` array"},
      {R"({"type":"array","items":[{"type":"string"}]})",
       node + R"(schema node must be an object or boolean, got [{"type":"string"}])"},
      {R"({"type":"object","additionalProperties":"x"})",
       node + R"(schema node must be an object or boolean, got "x")"},
      // A failing property is reported before a failing additionalProperties.
      {R"({"type":"object","additionalProperties":1,"properties":{"a":2}})",
       node + "schema node must be an object or boolean, got 2"},
      {R"({"$ref":"#"})", external + "#"},
      {R"({"$ref":""})", external},
      {R"({"$ref":"#/properties/a"})", external + "#/properties/a"},
      {R"({"$ref":"https://example.com/s.json"})", external + "https://example.com/s.json"},
      {R"({"anyOf":[{"type":"string"},{"$ref":"other.json#/x"}]})", external + "other.json#/x"},
      {R"({"$defs":{"Unused":{"if":true}}})", node + "if"},
      {R"({"type":"string")", invalid},
      {R"({"type":"string"} x)", invalid},
      {"", invalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.schema);
    auto doc = parse_schema_document(c.schema);
    // Stops the test here if the parse succeeded, because the next line reads the error.
    ASSERT_FALSE(doc.ok());
    // Cutting the actual message to the expected length makes this a prefix test. A message that
    // is too short is compared whole and fails, since substr from 0 accepts a count past the end.
    EXPECT_EQ(doc.error().message().substr(0, c.message.size()), c.message)
        << doc.error().message();
  }
}

TEST(SchemaModel, InvalidJsonSaysWhereTheReaderStopped) {
  struct Case {
    std::string schema;
    std::string position;  // the end of the message
  };
  const Case cases[] = {
      {R"({"type":"string")", " at line 1 column 16"},
      {"{\n  \"type\": ,\n}", " at line 2 column 11"},
      {"{}\n\nx", " at line 3 column 1"},
      {"{\"a\":\"\x01\"}", " at line 1 column 7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.schema);
    auto doc = parse_schema_document(c.schema);
    ASSERT_FALSE(doc.ok());
    // The kind is checked as well as the text, so that invalid JSON stays distinct from a schema
    // that is valid JSON but refused.
    EXPECT_EQ(doc.error().kind, TypegenError::Kind::InvalidJson);
    EXPECT_TRUE(doc.error().message().starts_with("schema is not valid JSON: "));
    EXPECT_TRUE(doc.error().message().ends_with(c.position)) << doc.error().message();
  }
}

TEST(SchemaModel, NestingStopsAt127Levels) {
  // Builds exactly this many nested objects: levels - 1 openers around an innermost {}. For 3 the
  // result is {"items":{"items":{}}}. The argument must be at least 1, because levels - 1 wraps
  // around for an unsigned 0.
  auto nested = [](size_t levels) {
    std::string s;
    for (size_t i = 0; i + 1 < levels; ++i) s += R"({"items":)";
    s += "{}";
    s.append(levels - 1, '}');
    return s;
  };
  auto deep = parse_schema_document(nested(127));
  // gtest evaluates the streamed part only when the check fails, so error() is not called on a
  // successful result.
  EXPECT_TRUE(deep.ok()) << deep.error().message();
  auto deeper = parse_schema_document(nested(128));
  ASSERT_FALSE(deeper.ok());
  // One level more is reported as invalid JSON, so the limit belongs to reading the text and not
  // to the schema rules.
  EXPECT_EQ(deeper.error().kind, TypegenError::Kind::InvalidJson);
}

TEST(SchemaModel, DocumentsCollectRootDefinitionsAndDescription) {
  // The name A stands in both $defs and definitions, and Inner sits in the $defs of a property.
  // Together they show what is merged, what is kept twice and what is left out.
  auto doc = parse_schema_document(
      R"({"title":"T","description":"","$defs":{"B":{"type":"string"},"A":true},)"
      R"("definitions":{"A":{"$ref":"#/$defs/Missing"}},)"
      R"("properties":{"p":{"$defs":{"Inner":{"type":"integer"}}}}})");
  ASSERT_TRUE(doc.ok()) << doc.error().message();
  // Three entries means both A definitions are kept and Inner is not collected. The check has to
  // stop the test on failure because the lines below index up to 2.
  ASSERT_EQ(doc->definitions.size(), 3u);
  // Entries from $defs come first, sorted by name although the text has B before A, and those from
  // definitions follow.
  EXPECT_EQ(doc->definitions[0].name, "A");
  EXPECT_EQ(doc->definitions[0].schema.debug(), "Unknown");
  EXPECT_EQ(doc->definitions[1].name, "B");
  EXPECT_EQ(doc->definitions[2].name, "A");
  EXPECT_EQ(doc->definitions[2].schema.debug(), "Ref(Missing)");
  // An empty description is still a description, so the title T does not replace it.
  EXPECT_EQ(doc->description, "");

  struct Case {
    std::string schema;
    std::optional<std::string> description;
  };
  // The title stands in only when description is absent or not a string, and a title that is not a
  // string counts as absent too.
  const Case cases[] = {
      {R"({"description":3,"title":"T"})", "T"},
      {R"({"title":"T"})", "T"},
      {R"({"description":"d","title":"T"})", "d"},
      {R"({"title":null})", std::nullopt},
      {"true", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.schema);
    auto d = parse_schema_document(c.schema);
    ASSERT_TRUE(d.ok()) << d.error().message();
    EXPECT_EQ(d->description, c.description);
    EXPECT_TRUE(d->definitions.empty());
  }
}

TEST(SchemaModel, DanglingReferencesNameTheFirstMissingDefinition) {
  struct Case {
    std::string schema;
    std::optional<std::string> missing;
  };
  // Both prefixes lead to one set of names: in the second row #/$defs/A is satisfied by an A that
  // stands under definitions. That A refers to itself, so the row also shows that the search ends
  // on a cycle.
  const Case cases[] = {
      {R"({"$ref":"#/$defs/A","$defs":{"A":{"type":"string"}}})", std::nullopt},
      {R"({"$ref":"#/definitions/A","definitions":{"A":{"$ref":"#/$defs/A"}}})", std::nullopt},
      {R"({"$ref":"#/$defs/Missing"})", "Missing"},
      // Nested places: items, properties, additional properties, definitions.
      {R"({"type":"array","items":{"$ref":"#/$defs/I"}})", "I"},
      {R"({"type":"object","properties":{"p":{"anyOf":[{"$ref":"#/$defs/P"}]}}})", "P"},
      {R"({"type":"object","additionalProperties":{"$ref":"#/$defs/X"}})", "X"},
      {R"({"$defs":{"A":{"$ref":"#/$defs/B"}}})", "B"},
      // The root comes before the definitions.
      {R"({"$ref":"#/$defs/R","$defs":{"A":{"$ref":"#/$defs/B"}}})", "R"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.schema);
    auto doc = parse_schema_document(c.schema);
    ASSERT_TRUE(doc.ok()) << doc.error().message();
    EXPECT_EQ(dangling_reference(*doc), c.missing);
  }
}

}  // namespace
}  // namespace zev
