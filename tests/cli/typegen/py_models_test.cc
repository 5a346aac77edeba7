/*
 * Checks the Python models and stubs generated from JSON schemas by comparing text, without
 * running Python. Whole-tool tests go through one helper, which parses the schemas, declares
 * request and response in a shared emit context, finishes the declarations and only then renders,
 * because finishing can refuse the tool. Other tests call the naming, literal and type-expression
 * functions directly. Expected names start with the Pascal-case tool id, so tool `x` with a
 * definition `a` yields XRequest, XResponse and XA. Properties are expected in key order, not in
 * the order the schema lists them.
 */
#include "cli/typegen/py_models.h"

#include <gtest/gtest.h>

#include "cli/typegen/names.h"

namespace zev {
namespace {

// Holds either rendered text or a refusal, never both. An empty refusal means the declarations
// were accepted, which is what tests compare against.
struct PyModelsOut {
  std::string models;  // without a header
  std::string stub;
  std::string refusal;  // finish_python_declarations' reason, if any
};

// Runs the same steps for a single tool and returns the text or the refusal. Both schema texts
// must parse, since the documents are dereferenced afterwards.
PyModelsOut py_models_of(const std::string& tool_id, const std::string& input,
                         const std::optional<std::string>& output = std::nullopt) {
  auto in = parse_schema_document(input);
  EXPECT_TRUE(in.ok()) << input;
  // Lives outside the if because declare_tool takes a pointer to it. Left empty, it turns into a
  // null pointer, and the response is declared as Any.
  std::optional<SchemaDocument> out;
  if (output) {
    auto parsed = parse_schema_document(*output);
    EXPECT_TRUE(parsed.ok()) << *output;
    out = std::move(parsed).value();
  }
  PyEmitContext ctx;
  // Set before declare_tool, because the names of definitions and nested classes are built from it
  // as well as the two names passed in.
  ctx.type_prefix = to_pascal_case(tool_id);
  declare_tool(ctx, tool_id, ctx.type_prefix + "Request", ctx.type_prefix + "Response", *in,
               out ? &*out : nullptr);
  auto finished = finish_python_declarations(ctx);
  // A refusal ends here with both texts empty, so nothing is rendered from declarations that
  // failed the check.
  if (!finished.ok()) return {"", "", finished.error()};
  // The empty header makes the models start at the `from __future__` line.
  return {render_models_py(ctx, ""), render_python_stub(ctx), ""};
}

// The declaration lines of a file: everything after its import block.
std::string py_body(const std::string& text) {
  // The first blank line ends the import block, and the 2 skips both newlines. Text without a
  // blank line is returned whole.
  const size_t at = text.find("\n\n");
  return at == std::string::npos ? text : text.substr(at + 2);
}

// Walks one schema through both outputs. `city` is required and gets no default, while the
// optional `days` becomes `int | None = None`. `additionalProperties: false` turns into
// extra="forbid", and the missing output schema gives an Any alias with a comment saying so.
TEST(PyModels, WorkedExampleModelsAndStub) {
  const auto out = py_models_of(
      "weather.lookup",
      R"({"type":"object","description":"Weather lookup input.","properties":{"city":{"type":"string"},)"
      R"("days":{"type":"integer"},"units":{"enum":["metric","imperial"]}},"required":["city"],)"
      R"("additionalProperties":false})");
  EXPECT_EQ(out.models,
            "from __future__ import annotations\n"
            "from pydantic import BaseModel, ConfigDict\n"
            "from typing import Any, Literal\n"
            "\n"
            "class WeatherLookupRequest(BaseModel):\n"
            "    \"\"\"Weather lookup input.\"\"\"\n"
            "    model_config = ConfigDict(extra=\"forbid\")\n"
            "    city: str\n"
            "    days: int | None = None\n"
            "    units: Literal[\"metric\", \"imperial\"] | None = None\n"
            "\n"
            "# Response body for `weather.lookup`. The descriptor carried no output schema.\n"
            "WeatherLookupResponse = Any\n"
            "\n");
  // The stub keeps only what a type checker needs: docstring, model_config and comments are gone,
  // and so is the ConfigDict import that only model_config used.
  EXPECT_EQ(out.stub,
            "from __future__ import annotations\n"
            "from pydantic import BaseModel\n"
            "from typing import Any, Literal\n"
            "\n"
            "class WeatherLookupRequest(BaseModel):\n"
            "    city: str\n"
            "    days: int | None = None\n"
            "    units: Literal[\"metric\", \"imperial\"] | None = None\n"
            "\n"
            "WeatherLookupResponse = Any\n"
            "\n");
}

// Covers the name of one property on its own. Clashes with other fields or with pydantic are
// settled later, which is why `_private` passes unchanged here but is renamed in the shadowing
// test.
TEST(PyModels, FieldNames) {
  struct Case {
    std::string name;
    std::string attr;
    // Set only when the attribute differs from the property name. It is optional because "" is a
    // real alias: the empty property name becomes `_` and still has to be sent as "".
    std::optional<std::string> alias;
  };
  // A replaced character costs one underscore per code point, not per byte: the two-byte letter in
  // the fourth-last row gives `na_ve`, and the four-byte emoji gives `a_b`.
  const Case cases[] = {
      {"city", "city", std::nullopt},
      {"class", "class_", "class"},
      {"user-id", "user_id", "user-id"},
      {"2fa", "_2fa", "2fa"},
      {"", "_", ""},
      {"na\xC3\xAFve", "na_ve", "na\xC3\xAFve"},
      {"_private", "_private", std::nullopt},
      {"None", "None_", "None"},
      {"a\xF0\x9F\x98\x80" "b", "a_b", "a\xF0\x9F\x98\x80" "b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PyFieldName n = python_field_name(c.name);
    EXPECT_EQ(n.attr_name, c.attr);
    EXPECT_EQ(n.alias, c.alias);
  }
  // The check is case-sensitive and includes `match`, which Python reserves only in some contexts.
  // `print` is an ordinary function in Python 3, so it may stay a field name.
  EXPECT_TRUE(is_python_keyword("match"));
  EXPECT_FALSE(is_python_keyword("Match"));
  EXPECT_FALSE(is_python_keyword("print"));
}

// One object gathers the clashes, because the outcome of a rename depends on the names other
// fields have already taken.
TEST(PyModels, FieldsThatWouldShadowGetFieldPrefixOrUnderscore) {
  // A field `int` makes later annotations `int` name the field; `_x` is
  // dropped by pydantic; `model_` names and BaseModel members clash.
  const auto out = py_models_of(
      "t", R"({"type":"object","properties":{"_private":{},"int":{"type":"integer"},)"
           R"("json":{},"model_config":{},"n":{"type":"integer"},"TRequest":{},)"
           R"("user-id":{},"user_id":{},"user_id_":{},"class":{"type":"string"}},)"
           R"("required":["class"]})");
  // Names are given in key order. `user-id` comes first and takes user_id, so the property
  // `user_id` moves to user_id_, and `user_id_` in turn to user_id__. Each renamed field keeps its
  // wire name as the alias, and populate_by_name lets callers use the Python name as well. `class`
  // is required, so its Field has an alias but no default.
  EXPECT_EQ(py_body(out.models),
            "class TRequest(BaseModel):\n"
            "    \"\"\"Request body for `t`.\"\"\"\n"
            "    model_config = ConfigDict(populate_by_name=True)\n"
            "    field_TRequest: Any | None = Field(default=None, alias=\"TRequest\")\n"
            "    field__private: Any | None = Field(default=None, alias=\"_private\")\n"
            "    class_: str = Field(alias=\"class\")\n"
            "    field_int: int | None = Field(default=None, alias=\"int\")\n"
            "    field_json: Any | None = Field(default=None, alias=\"json\")\n"
            "    field_model_config: Any | None = Field(default=None, alias=\"model_config\")\n"
            "    n: int | None = None\n"
            "    user_id: Any | None = Field(default=None, alias=\"user-id\")\n"
            "    user_id_: Any | None = Field(default=None, alias=\"user_id\")\n"
            "    user_id__: Any | None = Field(default=None, alias=\"user_id_\")\n"
            "\n"
            "# Response body for `t`. The descriptor carried no output schema.\n"
            "TResponse = Any\n"
            "\n");
  // Field is imported because aliases are present; the worked example, which has none, does
  // without it.
  EXPECT_NE(out.models.find("from pydantic import BaseModel, ConfigDict, Field\n"),
            std::string::npos);
}

// Each schema here can be written as a single expression, without declaring a class or alias.
TEST(PyModels, TypeExpressions) {
  struct Case {
    std::string schema;
    std::string expr;
  };
  // Python's Literal does not accept floats, so [1,2.5] widens to float, and ["a",2.5], which has
  // no common type, becomes Any. Repeated nulls collapse to one, since `None | None` raises a
  // TypeError when an alias evaluates it. An empty tuple must be spelled `tuple[()]`.
  const Case cases[] = {
      {R"({"type":"string"})", "str"},
      {R"({"type":"number"})", "float"},
      {R"({"type":"boolean"})", "bool"},
      {R"({"type":"null"})", "None"},
      {R"({"type":"array","items":{"type":"integer"}})", "list[int]"},
      {R"({"type":"array","prefixItems":[{"type":"string"},{"type":"integer"}]})", "tuple[str, int]"},
      {R"({"type":"array","prefixItems":[]})", "tuple[()]"},
      {R"({"enum":["a",1,true,null]})", "Literal[\"a\", 1, True, None]"},
      {R"({"enum":[1,2.5]})", "float"},
      {R"({"enum":["a",2.5]})", "Any"},
      {R"({"enum":[]})", "Any"},
      {R"({"enum":[[1,2]]})", "Any"},
      {R"({"enum":[{"a":1}]})", "Any"},
      {R"({"enum":["q\"b\\s","line\nbreak","\u0000"]})",
       "Literal[\"q\\\"b\\\\s\", \"line\\nbreak\", \"\\x00\"]"},
      {R"({"const":3})", "Literal[3]"},
      {R"({"const":0.5})", "float"},
      {R"({"const":[1]})", "Any"},
      {R"({"type":["string","null"]})", "str | None"},
      {R"({"anyOf":[{"type":"null"},{"type":"null"}]})", "None"},
      {R"({"anyOf":[{"type":"null"},{"type":"null"},{"type":"string"}]})", "None | str"},
      {R"({"anyOf":[]})", "Any"},
      {R"({"allOf":[{"type":"string"}]})", "Any"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.schema);
    auto doc = parse_schema_document(c.schema);
    // Fatal, because the next steps read doc->root.
    ASSERT_TRUE(doc.ok()) << doc.error().message();
    PyEmitContext ctx;
    ctx.type_prefix = "X";
    EXPECT_EQ(python_type_expr(ctx, doc->root, "XHint"), c.expr);
    // Proves that the expression is complete in itself and does not rely on a declaration left
    // behind in the context.
    EXPECT_TRUE(ctx.declarations.empty());
  }
}

// Nested objects have no name of their own, so the class name is built from the path that leads to
// them.
TEST(PyModels, NestedObjectsBecomeClassesNamedByPlace) {
  const auto out = py_models_of(
      "x", R"({"type":"array","items":{"type":"object","properties":{"id":{"type":"string"}}}})");
  // The item class has to come first: `XRequest = list[...]` is an assignment that runs on import
  // and needs the class to exist. The items of a top-level array have no property to be named
  // after, so the path uses Inner.
  EXPECT_EQ(py_body(out.models),
            "class XRequestInnerItem(BaseModel):\n"
            "    id: str | None = None\n"
            "\n"
            "# Request body for `x`.\n"
            "XRequest = list[XRequestInnerItem]\n"
            "\n"
            "# Response body for `x`. The descriptor carried no output schema.\n"
            "XResponse = Any\n"
            "\n");
  const auto tags = py_models_of(
      "x", R"({"type":"object","properties":{"tags":{"type":"array","items":{"type":"object"}},)"
           R"("value":{"anyOf":[{"type":"string"},{"type":"object","additionalProperties":true}]}}})");
  // Union members are numbered from zero. The string is member 0 and needs no class, so the object
  // gets the suffix 1. An object without fields needs `pass`, unless a model_config line already
  // fills the class body.
  EXPECT_EQ(py_body(tags.models),
            "class XRequestTagsItem(BaseModel):\n"
            "    pass\n"
            "\n"
            "class XRequestValue1(BaseModel):\n"
            "    model_config = ConfigDict(extra=\"allow\")\n"
            "\n"
            "class XRequest(BaseModel):\n"
            "    \"\"\"Request body for `x`.\"\"\"\n"
            "    tags: list[XRequestTagsItem] | None = None\n"
            "    value: str | XRequestValue1 | None = None\n"
            "\n"
            "# Response body for `x`. The descriptor carried no output schema.\n"
            "XResponse = Any\n"
            "\n");
  // The stub fills an empty class with `...` where the models use `pass`.
  EXPECT_NE(tags.stub.find("class XRequestTagsItem(BaseModel):\n    ...\n"), std::string::npos);
}

// An allOf turns into a class with several bases only if each member refers to a different class
// and Python can order those bases. Anything else falls back to Any.
TEST(PyModels, IntersectionsOfReferences) {
  struct Case {
    std::string input;
    std::string request;  // the request's declaration
  };
  // Shared by the cases: a and b become classes, c is an alias of str, and d is a class that
  // derives from a.
  const std::string defs =
      R"("$defs":{"a":{"type":"object","properties":{"p":{"type":"string"}}},)"
      R"("b":{"type":"object"},"c":{"type":"string"},"d":{"allOf":[{"$ref":"#/$defs/a"}]}})";
  // Bases keep the order of the allOf members. Python refuses to create a class that lists a base
  // ahead of its own subclass, so (XA, XD) cannot be emitted, while (XD, XB) can.
  const Case cases[] = {
      {"{\"allOf\":[{\"$ref\":\"#/$defs/a\"},{\"$ref\":\"#/$defs/b\"}]," + defs + "}",
       "class XRequest(XA, XB):\n    \"\"\"Request body for `x`.\"\"\"\n"
       "    model_config = ConfigDict(extra=\"allow\")\n"},
      // Not all classes, a repeat, a mix with an object, none: Any.
      {"{\"allOf\":[{\"$ref\":\"#/$defs/a\"},{\"$ref\":\"#/$defs/c\"}]," + defs + "}",
       "# Request body for `x`.\nXRequest = Any\n"},
      {"{\"allOf\":[{\"$ref\":\"#/$defs/a\"},{\"$ref\":\"#/$defs/a\"}]," + defs + "}",
       "# Request body for `x`.\nXRequest = Any\n"},
      {"{\"allOf\":[{\"$ref\":\"#/$defs/a\"},{\"type\":\"object\"}]," + defs + "}",
       "# Request body for `x`.\nXRequest = Any\n"},
      {"{\"allOf\":[]," + defs + "}", "# Request body for `x`.\nXRequest = Any\n"},
      // d derives from a: (XA, XD) has no consistent method order.
      {"{\"allOf\":[{\"$ref\":\"#/$defs/a\"},{\"$ref\":\"#/$defs/d\"}]," + defs + "}",
       "# Request body for `x`.\nXRequest = Any\n"},
      {"{\"allOf\":[{\"$ref\":\"#/$defs/d\"},{\"$ref\":\"#/$defs/b\"}]," + defs + "}",
       "class XRequest(XD, XB):\n    \"\"\"Request body for `x`.\"\"\"\n"
       "    model_config = ConfigDict(extra=\"allow\")\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const auto out = py_models_of("x", c.input);
    // The newlines around the expected text tie it to a whole declaration followed by a blank
    // line, so an extra line in the class body fails the match.
    EXPECT_NE(out.models.find("\n" + c.request + "\n"), std::string::npos) << out.models;
  }
  // Below the top level an intersection is Any.
  const auto nested = py_models_of("x", "{\"type\":\"object\",\"properties\":{\"v\":{\"allOf\":"
                                        "[{\"$ref\":\"#/$defs/a\"}]}}," + defs + "}");
  // The property is still optional, so Any keeps its None default.
  EXPECT_NE(nested.models.find("    v: Any | None = None\n"), std::string::npos) << nested.models;
}

// Chains and fans of allOf bases: the checks that keep the method order
// consistent take steps counted against a named budget, so a hostile
// schema costs bounded work and a clear refusal, a sane one neither.
TEST(PyModels, DeepAndWideBasesCostBoundedWork) {
  // A chain: each level is allOf[the level above, a class of its own].
  auto chain = [](int levels) {
    // For one level this gives l0, x1 and l1, with l1 as allOf[l0, x1]. Each level adds a class to
    // the ancestors of the next, so the list of bases to check grows with depth.
    std::string defs = R"({"$defs":{"l0":{"type":"object"},)";
    for (int k = 1; k <= levels; ++k) {
      const std::string n = std::to_string(k);
      defs += "\"x" + n + R"(":{"type":"object"},"l)" + n + R"(":{"allOf":[{"$ref":"#/$defs/l)" +
              std::to_string(k - 1) + R"("},{"$ref":"#/$defs/x)" + n + "\"}]},";
    }
    // Overwrites the trailing comma with the brace that closes $defs. The l0 entry ends in a comma
    // too, so this also holds for zero levels.
    defs.back() = '}';
    return defs + R"(,"type":"object"})";
  };
  // A fan: one allOf over many classes.
  auto fan = [](int width) {
    std::string defs = R"({"$defs":{)";
    std::string all;
    for (int k = 0; k < width; ++k) {
      const std::string n = std::to_string(k);
      defs += "\"c" + n + R"(":{"type":"object"},)";
      // The comma goes before each reference except the first, so the list needs no trimming.
      all += std::string(all.empty() ? "" : ",") + R"({"$ref":"#/$defs/c)" + n + "\"}";
    }
    // The last class entry ends in a comma, which is why `top` can follow directly.
    return defs + R"("top":{"allOf":[)" + all + R"(]}},"type":"object"})";
  };
  struct Case {
    const char* what;
    std::string schema;
    // Upper limit for the counted steps. The chain of 40 may take 3,200 and the fan of 3,000 may
    // take 6,000, so the cost of a fan has to stay linear in its width.
    uint64_t max_steps;
    bool refused;
    std::string line;  // in the models when not refused
  } cases[] = {
      {"a chain of 40", chain(40), 2 * 40 * 40, false, ""},
      {"a chain of 4,000", chain(4000), kMaxPyBaseClassSteps + 1, false, ""},
      {"a fan of 3,000", fan(3000), 2 * 3000, false, "class XTop(XC0, XC1, XC2, "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto in = parse_schema_document(c.schema);
    ASSERT_TRUE(in.ok());
    PyEmitContext ctx;
    ctx.type_prefix = "X";
    declare_tool(ctx, "x", "XRequest", "XResponse", *in, nullptr);
    auto finished = finish_python_declarations(ctx);
    // Checked before the outcome is examined, so the limit applies however finishing ended.
    EXPECT_LE(ctx.base_class_steps, c.max_steps);
    if (c.refused) {
      ASSERT_FALSE(finished.ok());
      EXPECT_EQ(finished.error(), "its allOf classes take more than 1000000 base-class steps to check "
                                  "(kMaxPyBaseClassSteps); such a deep or wide chain of bases is refused");
      continue;
    }
    ASSERT_TRUE(finished.ok()) << finished.error();
    const std::string models = render_models_py(ctx, "");
    // An empty line means the row checks only cost and acceptance. The fan gives just the start of
    // its class line, which is enough to show that the bases keep their order.
    if (!c.line.empty()) EXPECT_NE(models.find(c.line), std::string::npos) << c.line;
  }
}

// An alias is an assignment that runs on import, so a name defined further down cannot be used in
// it directly. Annotations inside classes are not evaluated at that point, thanks to the `from
// __future__` import.
TEST(PyModels, AliasesReferToWhatExistsWhenTheLineRuns) {
  // $defs in key order: a (alias to b, a class below), b (class),
  // c (alias to d, an alias below), d (alias to c, above), e (itself).
  const auto out = py_models_of(
      "x", R"({"$defs":{"a":{"anyOf":[{"$ref":"#/$defs/b"},{"type":"null"}]},)"
           R"("b":{"type":"object","properties":{"next":{"$ref":"#/$defs/a"}}},)"
           R"("c":{"type":"array","items":{"$ref":"#/$defs/d"}},"d":{"$ref":"#/$defs/c"},)"
           R"("e":{"type":"array","items":{"$ref":"#/$defs/e"}},"n":{"type":"null"}},)"
           R"("type":"object","properties":{"z":{"$ref":"#/$defs/n"},)"
           R"("y":{"anyOf":[{"$ref":"#/$defs/n"},{"type":"null"}]}}})");
  // XA needs XB, which comes later, so it becomes a quoted TypeAlias; XB can name XA unquoted. XC
  // would need XD, which leads back to XC, so its items become Any and XD can then refer to XC. XE
  // contains itself and gets Any too. `y` and `z` are already None, so no second `| None` is
  // added.
  EXPECT_EQ(py_body(out.models),
            "XA: TypeAlias = \"XB | None\"\n"
            "\n"
            "class XB(BaseModel):\n"
            "    next: XA | None = None\n"
            "\n"
            "XC = list[Any]\n"
            "\n"
            "XD = XC\n"
            "\n"
            "XE = list[Any]\n"
            "\n"
            "XN = None\n"
            "\n"
            "class XRequest(BaseModel):\n"
            "    \"\"\"Request body for `x`.\"\"\"\n"
            "    y: None = None\n"
            "    z: None = None\n"
            "\n"
            "# Response body for `x`. The descriptor carried no output schema.\n"
            "XResponse = Any\n"
            "\n");
  EXPECT_NE(out.models.find("from typing import Any, TypeAlias\n"), std::string::npos);
  // The stub uses the same quoted form as the models.
  EXPECT_NE(out.stub.find("XA: TypeAlias = \"XB | None\"\n"), std::string::npos);
}

// Python would let the second declaration silently replace the first, so equal names are refused
// instead of being renamed.
TEST(PyModels, TwoDeclarationsOfOneNameAreRefused) {
  struct Case {
    std::string input;
    std::optional<std::string> output;
    std::string refusal;
  };
  // Input and output share one prefix, so a definition `a` in both gives XA twice. A definition
  // can also meet a generated name: `Request` meets the request itself, and `request-tags` meets
  // the class for the nested property `tags`. `Model` gives XModel, which is free.
  const Case cases[] = {
      {R"({"$defs":{"a":{}},"definitions":{"a":{}}})", std::nullopt,
       "two declarations named `XA`"},
      {R"({"$defs":{"a":{}}})", R"({"$defs":{"a":{}}})", "two declarations named `XA`"},
      {R"({"$defs":{"Request":{}}})", std::nullopt, "two declarations named `XRequest`"},
      {R"({"$defs":{"request-tags":{}},"type":"object","properties":{"tags":{"type":"object"}}})",
       std::nullopt, "two declarations named `XRequestTags`"},
      {R"({"$defs":{"Model":{}}})", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(py_models_of("x", c.input, c.output).refusal, c.refusal);
  }
  // Here the prefix makes the clash: Base plus Model is the class imported from pydantic, while
  // the same definition is accepted under tool `x`.
  EXPECT_EQ(py_models_of("base", R"({"$defs":{"model":{}}})").refusal,
            "declaration `BaseModel` would hide an imported name");
}

// Schema text reaches three places in the output, string literals, docstrings and comments, and
// each needs its own escaping.
TEST(PyModels, RemoteTextStaysData) {
  const std::string hostile = "a\"\"\"b\\\n\r\x01\x7f\"";
  // A literal must stay on one line, so the newline is written as an escape.
  EXPECT_EQ(python_string_literal(hostile), "\"a\\\"\\\"\\\"b\\\\\\n\\r\\x01\\x7f\\\"\"");
  // A docstring may span lines and keeps the real newline, but the carriage return is escaped.
  // Escaping each quote means neither a run of three nor a final one can close the docstring.
  EXPECT_EQ(escape_docstring(hostile), "a\\\"\\\"\\\"b\\\\\n\\r\\x01\\x7f\\\"");
  const auto out = py_models_of(
      "x", R"({"type":"object","description":"ends in a quote\" and \\","properties":{)"
           R"("a\"b\n":{"type":"string"}}})",
      R"({"type":"string","description":"line\nbreak\u2028x = 1"})");
  // A bare quote or backslash at the end would merge with the closing quotes.
  EXPECT_NE(out.models.find("    \"\"\"ends in a quote\\\" and \\\\\"\"\"\n"), std::string::npos)
      << out.models;
  // The quote and the newline each become an underscore, and the alias keeps the original name.
  EXPECT_NE(out.models.find("    a_b_: str | None = Field(default=None, alias=\"a\\\"b\\n\")\n"),
            std::string::npos)
      << out.models;
  // The comment has to remain one physical line, since text after a real newline would be read as
  // code.
  EXPECT_NE(out.models.find("# line\\nbreak\\u2028x = 1\nXResponse = str\n"), std::string::npos)
      << out.models;
}

// An empty description counts as given, so the default text about the request body is not used.
TEST(PyModels, EmptyThingsAndImports) {
  const auto out = py_models_of("x", R"({"type":"object","description":""})",
                                R"({"type":"string","description":""})");
  // The empty docstring already fills the class body, so no `pass` follows. Nothing here uses Any
  // or Literal, so the typing import is absent.
  EXPECT_EQ(out.models,
            "from __future__ import annotations\n"
            "from pydantic import BaseModel\n"
            "\n"
            "class XRequest(BaseModel):\n"
            "    \"\"\"\"\"\"\n"
            "\n"
            "# \n"
            "XResponse = str\n"
            "\n");
  const auto bare = py_models_of("x", R"({"type":"object","title":"T","additionalProperties":{"type":"integer"}})");
  // Without a description the title becomes the docstring. A schema for additional properties only
  // allows extras; its integer type does not show up in the model.
  EXPECT_NE(bare.models.find("class XRequest(BaseModel):\n    \"\"\"T\"\"\"\n"
                             "    model_config = ConfigDict(extra=\"allow\")\n\n"),
            std::string::npos)
      << bare.models;
  EXPECT_NE(bare.stub.find("class XRequest(BaseModel):\n    ...\n"), std::string::npos);
  // A default-constructed JsonValue is null.
  EXPECT_EQ(python_literal(JsonValue{}), "None");
}

}  // namespace
}  // namespace zev
