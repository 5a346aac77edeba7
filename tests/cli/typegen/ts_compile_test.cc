// Generated TypeScript over hostile tools under the pinned compiler in
// strict mode, then its JavaScript imported by node with a recording mesh.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cli/process_support.h"
#include "cli/typegen/binding_check_support.h"
#include "cli/typegen/ts_bindings.h"
#include "core/capabilities/strict_json.h"
#include "support/build_paths.h"
#include "support/hidden_text.h"
#include "support/temp_dir.h"

namespace zev {
namespace {

// Parent directories are created first, since an output stream does not make them and callers pass
// paths below gen/. Binary mode keeps the bytes as generated.
void compile_write_file(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Leaving out the last argument gives a tool without an output schema, which differs from one with
// an empty schema text.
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
  // Adds the key as a complete JSON string, quotes and escapes included, so it can be put straight
  // in front of a colon in the schema below. The text is Python code that would create a file if
  // it were ever run instead of treated as a name.
  append_json_string(injection_key, R"(x") or __import__("os").system("touch PWNED") or (")");
  // Each tool strains a different part of the generator: quotes and comment ends in names, line
  // separators, the keys user-id and user_id that differ only in a character identifiers cannot
  // hold, a reserved word, and a name of 250 letters. In the third tool Node refers to itself, and
  // Later and Loop refer to each other. The fifth has a reference without a definition and is the
  // one expected to be skipped.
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
  // The length is given because the text holds a zero byte, at which construction from a plain C
  // string would stop.
  tools[2].version = std::string("v\0z", 3);
  tools[6].version = "1\xE2\x80\xAD";
  // The literal is split after the escape because a hex escape takes as many hex digits as follow,
  // and the d of desc is one.
  tools[6].description = "\xE2\x81\xA7" "desc\xE2\x80\xAC";
  // One input for each tool, matched by index. The entry for the skipped tool is empty and only
  // keeps the later ones in step.
  const std::vector<std::string> inputs = {
      R"({"class":1})", R"("a\"b")", R"({"next":{}})", R"({"x":{"a":[1,"*/"]}})", "",
      R"("w")", "\"r\xE2\x80\xAE" "tl\""};

  // The source name and the time are hostile as well: the name has a quote, a newline and a
  // comment end, the time a Unicode line separator.
  GenerationSource source{"snapshot \"x\"\n//*/", "2026\xE2\x80\xA8" "01", 1};
  SkippedTools skipped;
  auto files = render_ts_bindings(tools, source, skipped);
  // Compares the whole list, so a tool dropped without need fails here as well as one wrongly
  // kept.
  EXPECT_EQ(skipped.tool_ids, std::vector<std::string>{"t5.skipped"}) << skipped.warnings;

  std::vector<test::BindingCheckCase> cases;
  for (size_t i = 0; i < tools.size(); ++i) cases.push_back({tools[i], inputs[i], R"("answer")"});
  testing::TempDir dir;
  for (const GeneratedFile& f : files) {
    // An empty description means no hidden characters were found. The odd characters from the
    // tools must therefore not appear raw in any generated file.
    EXPECT_EQ(testing::describe_hidden(f.contents), "") << f.path;
    compile_write_file(dir / ("gen/" + f.path), f.contents);
  }
  test::expect_ts_tree_works(dir.path(), cases);
}

// The README's example of calling generated TypeScript through an MCP host
// compiles strict against the bindings of the tool it names, and its call
// reaches the host as the invoke meta-tool of that provider's capability.
TEST(TsCompile, TheReadmeExampleCompilesAndInvokesThroughTheHost) {
  std::ifstream readme(std::string(ZEV_SOURCE_DIR) + "/README.md", std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(readme)), std::istreambuf_iterator<char>());
  const size_t open = text.find("```ts\n");
  ASSERT_NE(open, std::string::npos) << "README holds no TypeScript example";
  // The opening fence is six bytes long, newline included, so the body starts on the first line of
  // code.
  const size_t body = open + 6;
  const size_t close = text.find("```", body);
  ASSERT_NE(close, std::string::npos);

  SkippedTools skipped;
  auto files = render_ts_bindings(
      {compile_tool("read_file", R"({"type":"object","properties":{"path":{"type":"string"}},"required":["path"]})")},
      GenerationSource{"test", "2026-01-01T00:00:00Z", 1}, skipped);
  // If the tool were skipped, the example would fail later with a less helpful compiler error
  // about its import.
  ASSERT_TRUE(skipped.tool_ids.empty()) << skipped.warnings;
  testing::TempDir dir;
  for (const GeneratedFile& f : files) compile_write_file(dir / ("gen/" + f.path), f.contents);
  compile_write_file(dir / "example.ts", text.substr(body, close - body));
  // Loads the compiled example from the path given as first argument and hands it a host that
  // records each request and returns a fixed answer. The provider number is passed as a string
  // because it is far above 2^53, beyond which a JavaScript number cannot hold every integer.
  compile_write_file(dir / "driver.js", R"(
const { readNotes } = require(process.argv[2]);
const seen = [];
const host = { callTool: async (request) => { seen.push(request); return { structuredContent: { text: "hi" } }; } };
readNotes(host, "18446744073709551557").then((out) => {
  console.log(JSON.stringify({ seen, out }));
}).catch((e) => { console.error(e); process.exit(1); });
)");
  const std::string tsc = std::string(ZEV_SOURCE_DIR) + "/tests/typegen_tools/node_modules/typescript/bin/tsc";
  ASSERT_TRUE(std::filesystem::exists(tsc)) << "tsc is not installed: run scripts/setup";
  // The module form has to be commonjs because the driver uses require. With the temporary
  // directory as root, the output keeps its layout, so example.ts becomes js/example.js, the path
  // the next step runs.
  auto compiled = test::run_process({"node", tsc, "--strict", "--target", "es2022", "--module", "commonjs", "--outDir",
                               dir / "js", "--rootDir", dir.path(), dir / "example.ts"});
  ASSERT_EQ(compiled.exit_code, 0) << compiled.out << compiled.err;
  auto ran = test::run_process({"node", dir / "driver.js", dir / "js/example.js"});
  ASSERT_EQ(ran.exit_code, 0) << ran.err;
  // Exactly one request is expected, and its cap_id joins the provider number and the tool name
  // with a slash. The host's structuredContent comes back as the result.
  EXPECT_EQ(ran.out,
            R"({"seen":[{"name":"zez_invoke_capability","arguments":{"cap_id":"18446744073709551557/read_file",)"
            R"("arguments":{"path":"notes.txt"}}}],"out":{"text":"hi"}})"
            "\n");
}

}  // namespace
}  // namespace zev
