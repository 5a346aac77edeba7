#include "cli/typegen/binding_check_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "cli/process_support.h"
#include "cli/typegen/names.h"
#include "cli/typegen/py_bindings.h"
#include "core/capabilities/strict_json.h"
#include "platform/hex.h"
#include "platform/utf8.h"
#include "support/build_paths.h"
#include "support/hidden_text.h"

namespace zev::test {

namespace {

namespace fs = std::filesystem;

const std::string kTsc =
    std::string(ZEV_SOURCE_DIR) + "/tests/typegen_tools/node_modules/typescript/bin/tsc";

// Creates missing parent directories first, since an ofstream does not. Binary mode keeps the
// bytes and newlines exactly as given.
void binding_check_write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Runs `argv` with `dir` as the working directory, so that anything an
// import runs by mistake leaves its trace there.
ProcessResult run_in(const fs::path& dir, const std::vector<std::string>& argv,
                     const std::map<std::string, std::optional<std::string>>& env = {}) {
  // The working directory belongs to the whole process, so it is saved here and put back after the
  // child ends. Relative paths in argv resolve after the change: with dir "out", an argument
  // "out/driver.js" would be looked for at "out/out/driver.js", so callers need absolute paths.
  const fs::path cwd = fs::current_path();
  fs::current_path(dir);
  ProcessResult r = run_process(argv, "", env);
  fs::current_path(cwd);
  return r;
}

// Imports the compiled index, and per tool checks the metadata bytes and
// what a call hands the mesh; prints one JSON line per tool.
constexpr std::string_view kTsDriver = R"(
const fs = require("fs");
const m = require(process.argv[2]);
const cases = JSON.parse(fs.readFileSync(process.argv[3], "utf8"));
(async () => {
  for (const c of cases) {
    const meta = m[c.prefix + "Meta"];
    const seen = [];
    const mesh = { call: async (tool, input) => { seen.push([tool, input]); return c.answer; } };
    const out = await m["call" + c.prefix](mesh, c.input);
    console.log(JSON.stringify({ id: meta.toolId === c.tool_id, version: meta.version === c.version,
                                 description: meta.description === c.description,
                                 call: JSON.stringify(seen) === JSON.stringify([[c.tool_id, c.input]]),
                                 out: JSON.stringify(out) === JSON.stringify(c.answer) }));
  }
})().catch((e) => { console.error(e); process.exit(1); });
)";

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

}  // namespace

// Expects the tree under dir/gen, with index.ts as its entry point. A failed ASSERT returns from
// this helper only, so the calling test carries on after it.
void expect_ts_tree_works(const std::string& dir, const std::vector<BindingCheckCase>& cases) {
  ASSERT_TRUE(fs::exists(kTsc)) << "tsc is not installed: run scripts/setup";
  const fs::path root(dir);
  // With gen as the root directory, gen/index.ts compiles to js/index.js, the path the driver is
  // given below. Strict mode turns type errors in the bindings into a failing exit code.
  auto tsc = run_process({"node", kTsc, "--strict", "--target", "es2022", "--module", "commonjs", "--outDir",
                          root / "js", "--rootDir", root / "gen", root / "gen/index.ts"});
  ASSERT_EQ(tsc.exit_code, 0) << tsc.out << tsc.err;

  std::string json = "[";
  std::string want;
  for (const BindingCheckCase& c : cases) {
    // A case without input is still compiled with the tree, but it is not called and adds no
    // expected line.
    if (c.input.empty()) continue;
    const ToolDescriptor& t = c.tool;
    // A size above 1 means an object already follows the opening bracket, so a comma is due.
    // Testing the loop index instead would go wrong when the first cases are skipped.
    if (json.size() > 1) json += ",";
    json += "{\"prefix\":";
    append_json_string(json, to_pascal_case(t.tool_id));
    json += ",\"tool_id\":";
    append_json_string(json, t.tool_id);
    json += ",\"version\":";
    append_json_string(json, t.version);
    json += ",\"description\":";
    // A missing description becomes null, and the driver compares with ===, so the generated
    // metadata must hold null too; undefined would not match.
    if (t.description) {
      append_json_string(json, *t.description);
    } else {
      json += "null";
    }
    // Input and answer are pasted in unquoted, so each must already be valid JSON text.
    json += ",\"input\":" + c.input + ",\"answer\":" + c.answer + "}";
    // Must match JSON.stringify byte for byte: no spaces, and keys in the order the driver writes
    // them.
    want += R"({"id":true,"version":true,"description":true,"call":true,"out":true})"
            "\n";
  }
  json += "]";
  binding_check_write(root / "cases.json", json);
  binding_check_write(root / "driver.js", kTsDriver);
  auto node = run_in(root, {"node", root / "driver.js", root / "js/index.js", root / "cases.json"});
  ASSERT_EQ(node.exit_code, 0) << node.err;
  EXPECT_EQ(node.out, want);
  // The driver ran with root as its working directory, so a file of this name created there by
  // relative path during import or call would show up here.
  EXPECT_FALSE(fs::exists(root / "PWNED"));
}

// Tries each interpreter in turn and returns the path it reports for itself, or an empty string if
// none can import pydantic 2. Callers must handle the empty result before using it as a command.
std::string pydantic_python() {
  const std::string probe =
      "import sys, pydantic\nassert pydantic.VERSION.startswith('2')\nprint(sys.executable)\n";
  for (const std::string& python : {std::string("python3"), std::string(ZEV_SYSTEM_PYTHON)}) {
    auto r = run_process({python, "-c", probe});
    // A failed import or version assertion gives a nonzero exit code, which moves the search to
    // the next candidate. Only the first output line is kept, without its newline.
    if (r.exit_code == 0 && !r.out.empty()) return r.out.substr(0, r.out.find('\n'));
  }
  return "";
}

// Runs the static checks before the driver, and deletes the stubs from the tree on the way, so a
// caller cannot inspect them afterwards.
void expect_python_tree_works(const std::string& python, const std::string& dir,
                              const std::vector<BindingCheckCase>& cases) {
  const fs::path root(dir);
  // Compiles every module under gen, which catches syntax errors even in modules that no case
  // imports.
  auto compiled = run_process({python, "-m", "compileall", "-q", root / "gen"});
  ASSERT_EQ(compiled.exit_code, 0) << compiled.out << compiled.err;

  // mypy reads the stubs beside the modules; the second run reads the
  // modules themselves.
  const std::vector<std::string> mypy = {"mypy", "--strict", "--python-executable", python, "--cache-dir",
                                         root / "mypy_cache", "--no-error-summary", "-p", "gen"};
  // Lets mypy find the package gen under dir, whatever the current directory is.
  const std::map<std::string, std::optional<std::string>> env = {{"MYPYPATH", dir}};
  auto with_stubs = run_process(mypy, "", env);
  EXPECT_EQ(with_stubs.exit_code, 0) << with_stubs.out << with_stubs.err;
  // Paths are collected first and removed afterwards, because deleting entries while the iterator
  // walks the tree may or may not affect what it visits.
  std::vector<fs::path> stubs;
  for (const auto& entry : fs::recursive_directory_iterator(root / "gen")) {
    if (entry.path().extension() == ".pyi") stubs.push_back(entry.path());
  }
  // Without stubs the second mypy run would only repeat the first, so their absence is a failure.
  EXPECT_FALSE(stubs.empty());
  for (const fs::path& stub : stubs) fs::remove(stub);
  auto without_stubs = run_process(mypy, "", env);
  EXPECT_EQ(without_stubs.exit_code, 0) << without_stubs.out << without_stubs.err;

  std::string json = "[";
  std::string want;
  for (const BindingCheckCase& c : cases) {
    if (c.input.empty()) continue;
    if (json.size() > 1) json += ",";
    json += "{\"module\":";
    append_json_string(json, python_module_name(c.tool.tool_id));
    json += ",\"request\":";
    append_json_string(json, to_pascal_case(c.tool.tool_id) + "Request");
    // Hex lets the driver compare the constants as raw bytes, independent of how JSON escaping
    // treats unusual characters. For example, the id "ab" travels as 6162.
    json += ",\"id_hex\":\"" + hex_encode(as_bytes(c.tool.tool_id)) + "\"";
    json += ",\"version_hex\":\"" + hex_encode(as_bytes(c.tool.version)) + "\"";
    // The driver dumps models with exclude_none, so an explicit null in a model field would vanish
    // and the comparison with the case would fail.
    json += ",\"input\":" + c.input + ",\"answer\":" + c.answer + "}";
    // Follows json.dumps with sort_keys: alphabetical keys and a space after each colon and comma,
    // unlike the TypeScript line.
    want += R"({"calls": true, "id": true, "out": true, "sent": true, "version": true})"
            "\n";
  }
  json += "]";
  binding_check_write(root / "cases.json", json);
  binding_check_write(root / "driver.py", kPyDriver);
  auto run = run_in(root, {python, root / "driver.py", dir, root / "cases.json"});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(run.out, want);
  EXPECT_FALSE(fs::exists(root / "PWNED"));
}

// Takes the renderer as a callback, so the same hostile texts can be run against more than one
// generator.
void expect_hostile_text_escaped(const RenderTools& render) {
  auto tool = [](std::string id, std::string input) {
    ToolDescriptor d;
    d.tool_id = std::move(id);
    d.name = "n";
    d.input_schema = std::move(input);
    return d;
  };
  for (const auto& h : testing::hostile_texts()) {
    SCOPED_TRACE(h.name);
    std::string text;
    // Yields a quoted JSON string that can be spliced into the schema as a value or as a key. The
    // text "a" becomes "xa" with its quotes, and the prefix keeps the name non-empty.
    append_json_string(text, "x" + h.text);
    // Puts the text in every place a generator might copy from: tool id, schema description,
    // property name, property description and enum value.
    ToolDescriptor d = tool("t" + h.text, R"({"type":"object","description":)" + text + R"(,"properties":{)" + text +
                                              R"(:{"type":"string","description":)" + text + R"(,"enum":[)" + text +
                                              R"(]}}})");
    d.version = "1" + h.text;
    d.description = "d" + h.text;
    // Its reference points at a definition that does not exist, so this tool is skipped for every
    // text and its hostile id is available to the warnings.
    ToolDescriptor skipped_tool = tool("s" + h.text, R"({"$ref":"#/$defs/Missing"})");
    SkippedTools skipped;
    const auto files = render({d, skipped_tool}, skipped);
    // Bytes that are not UTF-8 make the schema unreadable: that tool is skipped too.
    ASSERT_EQ(skipped.tool_ids.size(), is_utf8(h.text) ? 1u : 2u) << skipped.warnings;
    // An empty description means nothing hidden was found, so warnings are held to the same
    // standard as generated files.
    EXPECT_EQ(testing::describe_hidden(skipped.warnings), "") << skipped.warnings;
    for (const GeneratedFile& f : files) {
      SCOPED_TRACE(f.path);
      EXPECT_EQ(testing::describe_hidden(f.contents), "") << f.contents;
    }
  }
}

}  // namespace zev::test
