// Generated Python under the byte compiler, `mypy --strict` (with and
// without the stubs) and the image's pydantic 2, which imports the tree and
// calls every tool through a recording mesh.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cli/process_support.h"
#include "cli/typegen/names.h"
#include "cli/typegen/py_bindings.h"
#include "core/capabilities/strict_json.h"
#include "platform/hex.h"
#include "support/temp_dir.h"

namespace zev {
namespace {

void py_check_write(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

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

// The interpreter that has pydantic 2: the one on PATH (the image's), else
// Debian's. Empty when neither has it.
std::string py_check_interpreter() {
  const std::string probe =
      "import sys, pydantic\nassert pydantic.VERSION.startswith('2')\nprint(sys.executable)\n";
  for (const std::string& python : {std::string("python3"), std::string(ZEV_SYSTEM_PYTHON)}) {
    auto r = test::run_process({python, "-c", probe});
    if (r.exit_code == 0 && !r.out.empty()) return r.out.substr(0, r.out.find('\n'));
  }
  return "";
}

// Per case: import the package, check its constants against the original
// bytes, validate the input, call through a recording mesh and compare what
// the mesh got and what came back, as the JSON a mesh client would send.
constexpr std::string_view kPyDriver = R"(
import asyncio, json, sys, importlib
from pydantic import BaseModel, TypeAdapter
sys.path.insert(0, sys.argv[1])
root = importlib.import_module("gen")
cases = json.load(open(sys.argv[2], encoding="utf-8"))
for c in cases:
    pkg = getattr(root, c["module"])
    models = importlib.import_module("gen." + c["module"] + ".models")
    req_t = getattr(pkg, c["request"])
    value = TypeAdapter(req_t).validate_python(c["input"])
    seen = []
    class Mesh:
        async def call(self, tool_id, input):
            seen.append((tool_id, input))
            return c["answer"]
    out = asyncio.run(getattr(pkg, "call_" + c["module"])(Mesh(), value))
    sent = seen[0][1]
    if isinstance(sent, BaseModel):
        sent = sent.model_dump(mode="json", by_alias=True, exclude_none=True)
    if isinstance(out, BaseModel):
        out = out.model_dump(mode="json", by_alias=True, exclude_none=True)
    print(json.dumps({
        "id": pkg.TOOL_ID.encode() == bytes.fromhex(c["id_hex"]),
        "version": pkg.VERSION.encode() == bytes.fromhex(c["version_hex"]),
        "calls": len(seen) == 1 and seen[0][0] == pkg.TOOL_ID,
        "sent": json.loads(json.dumps(sent)) == c["input"],
        "out": json.loads(json.dumps(out)) == c["answer"],
    }, sort_keys=True))
)";

struct PyCheckCase {
  ToolDescriptor tool;
  std::string input;   // JSON
  std::string answer;  // JSON
};

TEST(PyCheck, HostileToolsCompileTypeCheckImportAndCall) {
  const std::string python = py_check_interpreter();
  ASSERT_FALSE(python.empty())
      << "no python3 with pydantic 2 (the image's package; Debian's python3-pydantic is 1.x)";
  const std::string long_name(65536, 'p');
  std::string injection_key;
  append_json_string(injection_key, R"(x") or __import__("os").system("touch PWNED") or (")");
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
      {py_check_tool("t5.skipped", R"({"$ref":"#/$defs/Missing"})"), "", ""},
      {py_check_tool(std::string(250, 'w'), R"({"type":"string"})"), R"("w")", "null"},
  };
  cases[1].tool.version = "\"1\" \"\"\" \\";
  cases[1].tool.description = "\"\"\"\n*/ x";
  cases[2].tool.version = std::string("v\0z", 3);

  std::vector<ToolDescriptor> tools;
  for (const PyCheckCase& c : cases) tools.push_back(c.tool);
  GenerationSource source{"snapshot \"x\"\n#\"\"\"", "2026\r\xE2\x80\xA8" "01", 1};
  SkippedTools skipped;
  auto files = render_python_bindings(tools, source, skipped);
  EXPECT_EQ(skipped.tool_ids, std::vector<std::string>{"t5.skipped"}) << skipped.warnings;

  testing::TempDir dir;
  for (const GeneratedFile& f : files) py_check_write(dir / ("gen/" + f.path), f.contents);

  auto compiled = test::run_process({python, "-m", "compileall", "-q", dir / "gen"});
  ASSERT_EQ(compiled.exit_code, 0) << compiled.out << compiled.err;

  // mypy reads the stubs beside the modules; the second run reads the
  // modules themselves.
  const std::vector<std::string> mypy = {"mypy", "--strict", "--python-executable", python,
                                         "--cache-dir", dir / "mypy_cache", "--no-error-summary",
                                         "-p", "gen"};
  const std::map<std::string, std::optional<std::string>> env = {{"MYPYPATH", dir.path()}};
  auto with_stubs = test::run_process(mypy, "", env);
  EXPECT_EQ(with_stubs.exit_code, 0) << with_stubs.out << with_stubs.err;
  for (const GeneratedFile& f : files) {
    if (f.path.ends_with(".pyi")) std::filesystem::remove(dir / ("gen/" + f.path));
  }
  auto without_stubs = test::run_process(mypy, "", env);
  EXPECT_EQ(without_stubs.exit_code, 0) << without_stubs.out << without_stubs.err;

  std::string json = "[";
  size_t expected = 0;
  for (const PyCheckCase& c : cases) {
    if (c.input.empty()) continue;
    if (json.size() > 1) json += ",";
    json += "{\"module\":";
    append_json_string(json, python_module_name(c.tool.tool_id));
    json += ",\"request\":";
    append_json_string(json, to_pascal_case(c.tool.tool_id) + "Request");
    json += ",\"id_hex\":\"" + hex_encode(as_bytes(c.tool.tool_id)) + "\"";
    json += ",\"version_hex\":\"" + hex_encode(as_bytes(c.tool.version)) + "\"";
    json += ",\"input\":" + c.input + ",\"answer\":" + c.answer + "}";
    ++expected;
  }
  json += "]";
  py_check_write(dir / "cases.json", json);
  py_check_write(dir / "driver.py", std::string(kPyDriver));
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  auto run = test::run_process({python, dir / "driver.py", dir.path(), dir / "cases.json"});
  std::filesystem::current_path(cwd);
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  std::string want;
  for (size_t i = 0; i < expected; ++i) {
    want += R"({"calls": true, "id": true, "out": true, "sent": true, "version": true})";
    want += "\n";
  }
  EXPECT_EQ(run.out, want);
  EXPECT_FALSE(std::filesystem::exists(dir / "PWNED"));
}

}  // namespace
}  // namespace zev
