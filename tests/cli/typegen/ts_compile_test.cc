// Generated TypeScript under the pinned compiler in strict mode, then its
// JavaScript imported by node with a recording mesh client.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cli/typegen/names.h"
#include "cli/typegen/ts_bindings.h"
#include "core/capabilities/strict_json.h"
#include "cli/process_support.h"
#include "support/temp_dir.h"

namespace zev {
namespace {

const std::string kTsc = ZEV_SOURCE_DIR "/tests/typegen_tools/node_modules/typescript/bin/tsc";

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

// Imports the compiled index, and per tool checks the metadata bytes and
// what a call hands the mesh; prints one JSON line per tool.
constexpr std::string_view kDriver = R"(
const fs = require("fs");
const m = require(process.argv[2]);
const cases = JSON.parse(fs.readFileSync(process.argv[3], "utf8"));
(async () => {
  for (const c of cases) {
    const meta = m[c.prefix + "Meta"];
    const seen = [];
    const mesh = { call: async (tool, input) => { seen.push([tool, input]); return "answer"; } };
    const out = await m["call" + c.prefix](mesh, c.input);
    console.log(JSON.stringify({ id: meta.toolId === c.tool_id, version: meta.version === c.version,
                                 description: meta.description === c.description,
                                 call: JSON.stringify(seen) === JSON.stringify([[c.tool_id, c.input]]),
                                 out }));
  }
})().catch((e) => { console.error(e); process.exit(1); });
)";

TEST(TsCompile, HostileToolsCompileStrictAndCallTheMesh) {
  ASSERT_TRUE(std::filesystem::exists(kTsc)) << "tsc is not installed: run scripts/setup";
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
  };
  tools[1].version = "\"1\" */ \\";
  tools[1].description = "\"\"\"\n*/ x";
  tools[2].version = std::string("v\0z", 3);
  const std::vector<std::string> inputs = {
      R"({"class":1})", R"("a\"b")", R"({"next":{}})", R"({"x":{"a":[1,"*/"]}})", "",
      R"("w")"};

  GenerationSource source{"snapshot \"x\"\n//*/", "2026\xE2\x80\xA8" "01", 1};
  SkippedTools skipped;
  auto files = render_ts_bindings(tools, source, skipped);
  EXPECT_EQ(skipped.tool_ids, std::vector<std::string>{"t5.skipped"}) << skipped.warnings;

  testing::TempDir dir;
  for (const GeneratedFile& f : files) compile_write_file(dir / ("gen/" + f.path), f.contents);
  auto tsc = test::run_process({"node", kTsc, "--strict", "--target", "es2022", "--module",
                                "commonjs", "--outDir", dir / "js", "--rootDir", dir / "gen",
                                dir / "gen/index.ts"});
  ASSERT_EQ(tsc.exit_code, 0) << tsc.out << tsc.err;

  std::string cases = "[";
  for (size_t i = 0; i < tools.size(); ++i) {
    if (tools[i].tool_id == "t5.skipped") continue;
    if (cases.size() > 1) cases += ",";
    cases += "{\"prefix\":";
    append_json_string(cases, to_pascal_case(tools[i].tool_id));
    cases += ",\"tool_id\":";
    append_json_string(cases, tools[i].tool_id);
    cases += ",\"version\":";
    append_json_string(cases, tools[i].version);
    cases += ",\"description\":";
    if (tools[i].description) {
      append_json_string(cases, *tools[i].description);
    } else {
      cases += "null";
    }
    cases += ",\"input\":" + inputs[i] + "}";
  }
  cases += "]";
  compile_write_file(dir / "cases.json", cases);
  compile_write_file(dir / "driver.js", std::string(kDriver));
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  auto node = test::run_process({"node", dir / "driver.js", dir / "js/index.js", dir / "cases.json"});
  std::filesystem::current_path(cwd);
  ASSERT_EQ(node.exit_code, 0) << node.err;
  const std::string ok = R"({"id":true,"version":true,"description":true,"call":true,"out":"answer"})";
  EXPECT_EQ(node.out, ok + "\n" + ok + "\n" + ok + "\n" + ok + "\n" + ok + "\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "PWNED"));
}

}  // namespace
}  // namespace zev
