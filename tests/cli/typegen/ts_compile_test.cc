// Generated TypeScript over hostile tools under the pinned compiler in
// strict mode, then its JavaScript imported by node with a recording mesh.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cli/typegen/binding_check_support.h"
#include "cli/typegen/ts_bindings.h"
#include "core/capabilities/strict_json.h"
#include "support/hidden_text.h"
#include "support/temp_dir.h"

namespace zev {
namespace {

void compile_write_file(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

ToolDescriptor compile_tool(std::string id, std::string input, std::optional<std::string> output = {}) {
  ToolDescriptor d;
  d.tool_id = std::move(id);
  d.name = "n";
  d.version = "1.0.0";
  d.input_schema = std::move(input);
  d.output_schema = std::move(output);
  return d;
}

TEST(TsCompile, HostileToolsCompileStrictAndCallTheMesh) {
  const std::string long_name(65536, 'p');
  std::string injection_key;
  append_json_string(injection_key, R"(x") or __import__("os").system("touch PWNED") or (")");
  std::vector<ToolDescriptor> tools = {
      compile_tool("t1.\"quote\\back*/slash",
                   R"({"type":"object","properties":{)" + injection_key +
                       R"(:{"type":"string"},"class":{},"_private":{},)"
                       R"("model_config":{},"int":{"type":"integer"},)"
                       R"("user-id":{},"user_id":{},")" +
                       long_name + R"(":{"type":"boolean"}},"required":["class"]})"),
      compile_tool("t2\nconsole.log(1)\r//\xE2\x80\xA8throw 1", R"({"enum":["a\"b","line\nbreak",)"
                                                         "\"ls\xE2\x80\xA8ps\xE2\x80\xA9\","
                                                         R"([1,{"k":null}],true,null]})",
           R"({"type":"array","prefixItems":[]})"),
      compile_tool("t3 \xC3\xBC\x01nul", R"({"$defs":{"Node":{"type":"object","properties":{)"
                                 R"("next":{"$ref":"#/$defs/Node"},"alias":{"$ref":"#/$defs/Later"}}},)"
                                 R"("Later":{"anyOf":[{"$ref":"#/$defs/Loop"},{"type":"null"}]},)"
                                 R"("Loop":{"$ref":"#/$defs/Later"}},"$ref":"#/$defs/Node"})",
           R"({"type":"object","additionalProperties":{"type":"integer"},)"
           R"("properties":{"a":{"type":"string"}}})"),
      compile_tool("class", R"({"type":"object","properties":{"x":{"const":{"a":[1,"*/"]}}}})"),
      compile_tool("t5.skipped", R"({"$ref":"#/$defs/Missing"})"),
      compile_tool(std::string(250, 'w'), R"({"type":"string"})"),
      // Bidirectional controls and a C1 control, written as escapes.
      compile_tool("t7\xE2\x80\xAE" "fdp.exe\xE2\x81\xA6\xC2\x9B",
                   "{\"enum\":[\"r\xE2\x80\xAE" "tl\",\"i\xE2\x81\xA9\"],\"description\":\"d\xE2\x80\xAB\"}"),
  };
  tools[1].version = "\"1\" */ \\";
  tools[1].description = "\"\"\"\n*/ x";
  tools[2].version = std::string("v\0z", 3);
  tools[6].version = "1\xE2\x80\xAD";
  tools[6].description = "\xE2\x81\xA7" "desc\xE2\x80\xAC";
  const std::vector<std::string> inputs = {
      R"({"class":1})", R"("a\"b")", R"({"next":{}})", R"({"x":{"a":[1,"*/"]}})", "",
      R"("w")", "\"r\xE2\x80\xAE" "tl\""};

  GenerationSource source{"snapshot \"x\"\n//*/", "2026\xE2\x80\xA8" "01", 1};
  SkippedTools skipped;
  auto files = render_ts_bindings(tools, source, skipped);
  EXPECT_EQ(skipped.tool_ids, std::vector<std::string>{"t5.skipped"}) << skipped.warnings;

  std::vector<test::BindingCheckCase> cases;
  for (size_t i = 0; i < tools.size(); ++i) cases.push_back({tools[i], inputs[i], R"("answer")"});
  testing::TempDir dir;
  for (const GeneratedFile& f : files) {
    EXPECT_EQ(testing::describe_hidden(f.contents), "") << f.path;
    compile_write_file(dir / ("gen/" + f.path), f.contents);
  }
  test::expect_ts_tree_works(dir.path(), cases);
}

}  // namespace
}  // namespace zev
