// Generated Python under the byte compiler, `mypy --strict` (with and
// without the stubs) and the image's pydantic 2, which imports the tree and
// calls every tool through a recording mesh.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cli/typegen/binding_check_support.h"
#include "cli/typegen/py_bindings.h"
#include "core/capabilities/strict_json.h"
#include "support/hidden_text.h"
#include "support/temp_dir.h"

namespace zev {
namespace {

// Creates the missing parent directories first, since the generated paths can be nested and an
// ofstream does not create directories. Binary mode keeps the rendered bytes as they are, so the
// Python tools read exactly the text that was checked in memory.
void py_check_write(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Name and version are fixed so that the cases differ in id and schemas; a case that needs an odd
// version or description gets it after the table is built. Leaving out the output gives a
// descriptor without an output schema.
ToolDescriptor py_check_tool(std::string id, std::string input,
                             std::optional<std::string> output = {}) {
  ToolDescriptor d;
  d.tool_id = std::move(id);
  d.name = "n";
  d.version = "1.0.0";
  d.input_schema = std::move(input);
  d.output_schema = std::move(output);
  return d;
}

using PyCheckCase = test::BindingCheckCase;

// All cases go into one generated tree, so text from one tool that breaks a shared module fails
// the whole run. Each rendered case pairs its tool with a JSON request and a JSON response that
// fit its schemas.
TEST(PyCheck, HostileToolsCompileTypeCheckImportAndCall) {
  const std::string python = test::pydantic_python();
  // A missing interpreter fails the test instead of skipping it, and the fatal form stops before
  // anything is rendered.
  ASSERT_FALSE(python.empty())
      << "no python3 with pydantic 2 (the image's package; Debian's python3-pydantic is 1.x)";
  // Becomes an optional boolean property of the first case. The sample request leaves it out, so
  // the field must have a default.
  const std::string long_name(65536, 'p');
  // append_json_string adds the quotes and escapes itself, so the result can be spliced in
  // unchanged as a key in both the schema and the sample request. The decoded key holds quotes
  // that would end a Python string early if copied unescaped.
  std::string injection_key;
  append_json_string(injection_key, R"(x") or __import__("os").system("touch PWNED") or (")");
  // The order matters: entries 1, 2 and the last one are changed by position further down, so a
  // new case must not shift them.
  std::vector<PyCheckCase> cases = {
      {py_check_tool("t1.\"quote\\back\"\"\"slash\"",
                     R"({"type":"object","properties":{)" + injection_key +
                         R"(:{"type":"string"},"class":{"type":"string"},"_private":{},)"
                         R"("model_config":{},"int":{"type":"integer"},"str":{"type":"string"},)"
                         R"("json":{},"":{},"user-id":{},"user_id":{},")" +
                         long_name + R"(":{"type":"boolean"}},"required":["class"]})",
                     R"({"type":"object","properties":{"n":{"type":["integer","null"]}},)"
                     R"("additionalProperties":{"type":"string"}})"),
       "{" + injection_key + R"(:"i","class":"c","_private":1,"model_config":2,"int":3,)"
       R"("str":"s","json":[1],"":0,"user-id":"u","user_id":"v"})",
       R"({"n":1,"extra":"e"})"},
      {py_check_tool("t2\nimport os\r#\xE2\x80\xA8raise SystemExit",
                     R"({"enum":["a\"b","line\nbreak","q\"\"\"","\\",)"
                     "\"ls\xE2\x80\xA8ps\xE2\x80\xA9\","
                     R"([1,{"k":null}],true,null]})",
                     R"({"type":"array","prefixItems":[]})"),
       R"("a\"b")", "[]"},
      {py_check_tool("t3 \xC3\xBC\x01nul",
                     R"({"$defs":{"Node":{"type":"object","properties":{)"
                     R"("next":{"$ref":"#/$defs/Node"},"alias":{"$ref":"#/$defs/Later"}}},)"
                     R"("Later":{"anyOf":[{"$ref":"#/$defs/Loop"},{"type":"null"}]},)"
                     R"("Loop":{"$ref":"#/$defs/Later"},"Ahead":{"anyOf":[{"$ref":"#/$defs/Node"},)"
                     R"({"type":"array","items":{"$ref":"#/$defs/Node"}}]},)"
                     R"("Nul":{"type":"null"}},"$ref":"#/$defs/Node"})",
                     R"({"anyOf":[{"type":"null"},{"type":"null"},{"type":"string"}]})"),
       R"({"next":{"next":{}}})", R"("s")"},
      {py_check_tool("class", R"({"type":"object","properties":{"x":{"const":{"a":[1,"*/"]}},)"
                              R"("t":{"type":"array","prefixItems":[{"type":"integer"},)"
                              R"({"enum":[1,2.5]}]},"n":{"type":"null"}},"required":["t"]})"),
       R"({"x":{"a":[1,"*/"]},"t":[1,2.5]})", R"({"any":"thing"})"},
      {py_check_tool("all.of", R"({"$defs":{"a":{"type":"object","properties":{"p":{"type":"string"}}},)"
                               R"("b":{"type":"object","properties":{"q":{"type":"integer"}}}},)"
                               R"("allOf":[{"$ref":"#/$defs/a"},{"$ref":"#/$defs/b"}]})",
                     R"({"type":"object","properties":{"r":{"type":"object","properties":)"
                     R"({"p":{"type":"string"}}}},"required":["r"]})"),
       R"({"p":"x","q":2})", R"({"r":{"p":"y"}})"},
      {py_check_tool("all.of.chain", [] {
         // d0 .. d10, each an allOf of the one before, written last first.
         std::string defs;
         // Counting down puts d10 first, so each definition refers to one that comes later in the
         // text. Only d0 declares p, so the sample request reaches that field through ten levels
         // of inheritance.
         for (int i = 10; i >= 1; --i) {
           defs += "\"d" + std::to_string(i) + "\":{\"allOf\":[{\"$ref\":\"#/$defs/d" +
                   std::to_string(i - 1) + "\"}]},";
         }
         // Each entry from the loop ends in a comma, so d0 has to follow as the last member,
         // without one.
         defs += R"("d0":{"type":"object","properties":{"p":{"type":"string"}}})";
         return "{\"$defs\":{" + defs + "},\"$ref\":\"#/$defs/d10\"}";
       }()),
       R"({"p":"x"})", "null"},
      {py_check_tool("t5.skipped", R"({"$ref":"#/$defs/Missing"})"), "", ""},
      {py_check_tool(std::string(250, 'w'), R"({"type":"string"})"), R"("w")", "null"},
      // Bidirectional controls and a C1 control, written as escapes.
      {py_check_tool("t7\xE2\x80\xAE" "fdp.exe\xE2\x81\xA6\xC2\x9B",
                     "{\"type\":\"object\",\"description\":\"d\xE2\x80\xAB\",\"properties\":{\"k\xE2\x80\xAE\":"
                     "{\"enum\":[\"r\xE2\x80\xAE" "tl\",\"i\xE2\x81\xA9\"],\"description\":\"p\xE2\x81\xA8\"}}}"),
       "{\"k\xE2\x80\xAE\":\"r\xE2\x80\xAE" "tl\"}", "null"},
  };
  // Versions and descriptions are remote text too, so they get quotes, backslashes and line breaks
  // like the ids above.
  cases[1].tool.version = "\"1\" \"\"\" \\";
  cases[1].tool.description = "\"\"\"\n*/ x";
  // The explicit length of 3 keeps the NUL; built from the bare literal, the string would stop
  // after "v".
  cases[2].tool.version = std::string("v\0z", 3);
  cases.back().tool.version = "1\xE2\x80\xAD";
  // The literal is split because "d" and "e" are hex digits and would otherwise be read as part of
  // the \xA7 escape.
  cases.back().tool.description = "\xE2\x81\xA7" "desc\xE2\x80\xAC";

  // The tools are copied out only after the edits above, so the renderer sees the changed versions
  // and descriptions.
  std::vector<ToolDescriptor> tools;
  for (const PyCheckCase& c : cases) tools.push_back(c.tool);
  GenerationSource source{"snapshot \"x\"\n#\"\"\"", "2026\r\xE2\x80\xA8" "01", 1};
  SkippedTools skipped;
  auto files = render_python_bindings(tools, source, skipped);
  // Comparing the whole list catches both directions: a valid tool that was dropped, and
  // t5.skipped being kept although its reference has no definition.
  EXPECT_EQ(skipped.tool_ids, std::vector<std::string>{"t5.skipped"}) << skipped.warnings;

  testing::TempDir dir;
  for (const GeneratedFile& f : files) {
    // An empty description means no hidden character was found. The bidirectional controls in the
    // last case therefore have to appear as escapes in each file, not as raw bytes.
    EXPECT_EQ(testing::describe_hidden(f.contents), "") << f.path;
    py_check_write(dir / ("gen/" + f.path), f.contents);
  }

  // Gets the directory above gen and the full case list, including the skipped tool, whose samples
  // are empty.
  test::expect_python_tree_works(python, dir.path(), cases);
}

}  // namespace
}  // namespace zev
