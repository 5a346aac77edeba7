// `typegen snapshot` and live `typegen generate` as processes against real
// provider nodes: what they capture, their refusals, and that a live run
// renders what a snapshot of the same moment renders.
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "cli/command_process.h"
#include "cli/process_support.h"
#include "cli/typegen/binding_check_support.h"
#include "core/announce/tool_descriptor_json.h"
#include "core/capabilities/strict_json.h"
#include "support/build_paths.h"

namespace zev {
namespace {

namespace fs = std::filesystem;

// Given to the provider as `--psk` and to the command as `--psk-hex`; the two must be equal for a
// session to come up. It is 64 hex digits, that is 32 bytes.
const std::string kProviderPsk(64, 'c');
constexpr char kQueryInput[] = R"({"type":"object","properties":{"q":{"type":"string"}},"required":["q"]})";

// Builds one entry of the provider's tools file. `input_schema` is a JSON string that contains the
// schema text, not a nested object, so the exact bytes of `input` survive the trip and can be
// compared later.
std::string descriptor(const std::string& id, const std::string& version = "1.0.0",
                       const std::string& input = kQueryInput, const std::string& extra = "",
                       const std::string& tag = "search") {
  nlohmann::json d = {{"tool_id", id}, {"name", id}, {"version", version}, {"input_schema", input},
                      {"requires", nlohmann::json::array()}, {"tags", {tag}}, {"estimated_time_ms", 5},
                      {"streaming", false}, {"node_count", 1}, {"stateless", true}};
  std::string text = d.dump();
  // `extra` is raw JSON members, placed just before the closing brace: `{"a":1}` with `"b":2`
  // becomes `{"a":1,"b":2}`. It should not name a key that is already set above.
  if (!extra.empty()) text.insert(text.size() - 1, "," + extra);
  return text;
}

// Opened in binary mode so that line endings are compared as written. A file that cannot be opened
// reads as empty, which shows up as a difference from any file with content.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The command's own error line (log lines may come before it).
std::string error_line(const std::string& err) {
  std::istringstream in(err);
  std::string line;
  while (std::getline(in, line)) {
    // The --psk-hex warning comes first; the error follows it.
    if (line.starts_with("zev-edev: ") && !line.starts_with("zev-edev: warning: ")) return line;
  }
  // With no matching line the whole text is returned, so a failed comparison shows everything the
  // command printed.
  return err;
}

// Owns the running provider process. The three strings come from its ready line and are kept as
// text, since they are only passed on as command-line arguments, or parsed where a test needs the
// number.
struct Provider {
  std::unique_ptr<test::ChildProcess> child;
  std::string id, addr, key;
};

class LiveTypegen : public test::CommandProcessTest {
 protected:
  std::deque<Provider> providers_;  // references stay valid as it grows

  // Writes the tools file, starts the provider and returns only after its ready line, because the
  // address, key and id are not known before then.
  Provider& provide(const std::vector<std::string>& descriptors, std::vector<std::string> flags = {}) {
    // The number of providers so far keeps the names apart: `tools0.json` for the first,
    // `tools1.json` for the second.
    const fs::path file = fs::path(home_.path()) / ("tools" + std::to_string(providers_.size()) + ".json");
    std::string doc = "[";
    for (size_t i = 0; i < descriptors.size(); ++i) doc += (i ? "," : "") + descriptors[i];
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the provider is started and reads it.
    std::ofstream(file) << doc << "]";
    std::vector<std::string> argv = {ZEV_TOOL_PROVIDER, "--psk", kProviderPsk, "--tools", file.string()};
    argv.insert(argv.end(), flags.begin(), flags.end());
    Provider p;
    p.child = std::make_unique<test::ChildProcess>(argv);
    auto line = p.child->read_line();
    EXPECT_TRUE(line && line->starts_with("ready ")) << line.value_or("(no output)");
    // The line has the form `ready <id> <addr> <key>`, separated by spaces. If there was no line,
    // the fields stay empty and the expectation above has already failed.
    std::istringstream words(line.value_or(""));
    std::string ready;
    words >> ready >> p.id >> p.addr >> p.key;
    providers_.push_back(std::move(p));
    return providers_.back();
  }
  std::vector<std::string> target(const Provider& p) {
    return {"--node-addr", p.addr, "--node-pubkey", p.key, "--node-id", p.id, "--psk-hex", kProviderPsk};
  }
  // Appends the provider's target flags after the command's own arguments, so a test lists only
  // what it is about. Tests without a target call `run` directly.
  test::ProcessResult live(std::vector<std::string> args, const Provider& p) {
    auto t = target(p);
    args.insert(args.end(), t.begin(), t.end());
    return run(std::move(args));
  }
};

TEST_F(LiveTypegen, SnapshotThenGenerateGiveWhatTheProviderAnnounces) {
  Provider& p = provide({descriptor("search.web", "1.2.0", kQueryInput, R"("description":"Finds pages")"),
                         descriptor("math.add")});
  // The test does not create `pins/deep`, so the command has to make the missing parent
  // directories itself.
  const fs::path snap = fs::path(home_.path()) / "pins" / "deep" / "snap.json";
  auto r = live({"typegen", "snapshot", "--tool", "search.web", "--tool", "math.add", "--out", snap.string(),
                 "--output", "json"},
                p);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto record = nlohmann::json::parse(r.out);
  // Checked on the raw text because the parsed object sorts its keys and would hide the order in
  // which they were printed.
  EXPECT_EQ(test::printed_keys(r.out), (std::vector<std::string>{"tool_count", "schema_bytes", "out"}));
  EXPECT_EQ(record["tool_count"], 2);
  // Both tools use `kQueryInput` and neither has an output schema, so the total is twice the
  // length of that text.
  EXPECT_EQ(record["schema_bytes"], 2 * std::string(kQueryInput).size());
  auto doc = nlohmann::json::parse(read_file(snap));
  ASSERT_EQ(doc["descriptors"].size(), 2u);
  // Descriptors are ordered by tool id, so `math.add` comes first although `search.web` was
  // requested first. The recorded query below keeps the order of the flags.
  EXPECT_EQ(doc["descriptors"][0]["tool_id"], "math.add");
  EXPECT_EQ(doc["descriptors"][1]["description"], "Finds pages");
  EXPECT_EQ(doc["descriptors"][1]["version"], "1.2.0");
  EXPECT_EQ(doc["descriptors"][1]["node_count"], 1);
  EXPECT_EQ(doc["source_query"]["tools"], nlohmann::json({"search.web", "math.add"}));

  // Live generation renders the same files as generation from that snapshot,
  // apart from the provenance lines.
  for (const char* language : {"ts", "python"}) {
    SCOPED_TRACE(language);
    const fs::path from_live = fs::path(home_.path()) / (std::string("live-") + language);
    const fs::path from_snap = fs::path(home_.path()) / (std::string("snap-") + language);
    auto g = live({"typegen", "generate", "--language", language, "--tool", "search.web", "--tool", "math.add",
                   "--out", from_live.string()},
                  p);
    ASSERT_EQ(g.exit_code, 0) << g.err;
    auto s = run({"typegen", "generate", "--language", language, "--from-snapshot", snap.string(), "--out",
                  from_snap.string()});
    ASSERT_EQ(s.exit_code, 0) << s.err;
    size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(from_snap)) {
      if (!entry.is_regular_file()) continue;
      const fs::path rel = fs::relative(entry.path(), from_snap);
      // These files are left out of both the comparison and the count, so the check on `files`
      // after the loop is about the other files.
      if (rel.filename().string().find("meta") != std::string::npos) continue;
      ++files;
      std::string a = read_file(entry.path()), b = read_file(from_live / rel);
      // Drops the lines that name the source or time of capture, since those must differ between
      // the two runs. Both sides go through the same filter, so the remaining lines must match in
      // content and order.
      auto strip = [](std::string t) {
        std::istringstream in(t);
        std::string line, out;
        while (std::getline(in, line)) {
          if (line.find("snapshot ") != std::string::npos || line.find("live discovery") != std::string::npos ||
              line.find("captured") != std::string::npos || line.find("Captured") != std::string::npos) {
            continue;
          }
          out += line + "\n";
        }
        return out;
      };
      EXPECT_EQ(strip(a), strip(b)) << rel;
    }
    // Guards against a loop that passes because it found nothing, or almost nothing, to compare.
    EXPECT_GT(files, 1u);
  }
}

TEST_F(LiveTypegen, RefusalsEndWithNothingWritten) {
  Provider& plain = provide({descriptor("a"), descriptor("bad", "1.0.0", R"({"not":{}})")});
  // The tool is announced without schemas and the provider does not answer metadata requests, so
  // discovery sees the tool but cannot complete it.
  Provider& stripped = provide({descriptor("hidden")}, {"--strip-schemas", "--no-metadata"});
  const fs::path out = fs::path(home_.path()) / "out.json";
  struct Case {
    const char* label;
    std::vector<std::string> args;
    // Null means the command runs without target flags, which is the case under test in the first
    // row.
    const Provider* provider;
    int code;
    std::string message_start;
  };
  // The exit codes separate the kinds of failure: 7 when time ran out, whether by `--timeout` or
  // by the discovery budget, 2 for a request or schema that cannot be used, 1 for a failed fetch.
  // Messages are given only as far as they do not depend on the run.
  const Case cases[] = {
      {"no target", {"typegen", "snapshot", "--out", out.string()}, nullptr, 2,
       "zev-edev: zev-edev typegen live discovery needs a mesh target: pass --node-addr"},
      {"timeout passed", {"--timeout", "1ms", "typegen", "snapshot", "--out", out.string()}, &plain, 7,
       "zev-edev: operation exceeded --timeout"},
      {"missing tool", {"typegen", "snapshot", "--tool", "nope", "--out", out.string()}, &plain, 7,
       "zev-edev: live discovery budget elapsed; requested tools not observed after filters: nope."},
      {"unusable schema", {"typegen", "snapshot", "--tool", "bad", "--out", out.string()}, &plain, 2,
       "zev-edev: selected tool `bad` has unusable input schema: "},
      {"no metadata service", {"typegen", "snapshot", "--tool", "hidden", "--out", out.string()}, &stripped, 1,
       "zev-edev: metadata fetch for `hidden` at provider "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = c.provider ? live(c.args, *c.provider) : run(c.args);
    EXPECT_EQ(r.exit_code, c.code) << r.err;
    EXPECT_EQ(error_line(r.err).substr(0, c.message_start.size()), c.message_start) << r.err;
    // The cases share one output path, so a file left by one of them would also fail those after
    // it.
    EXPECT_FALSE(fs::exists(out));
  }
}

TEST_F(LiveTypegen, StrippedSchemasAreFetchedAndInspectionBuildsNoNode) {
  // Unlike the refusal test, the provider keeps its metadata service here, so the schema missing
  // from the announcement can be fetched.
  Provider& p = provide({descriptor("fetched.tool")}, {"--strip-schemas"});
  const fs::path out = fs::path(home_.path()) / "s.json";
  auto r = live({"typegen", "snapshot", "--tool", "fetched.tool", "--out", out.string()}, p);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto doc = nlohmann::json::parse(read_file(out));
  EXPECT_EQ(doc["descriptors"][0]["input_schema"], kQueryInput);

  // Inspection gets the same target flags as a real run but only reports what it would use; the
  // check on the directory shows that nothing was generated.
  auto inspected = live({"typegen", "generate", "--language", "ts", "--inspect-target", "--out", "elsewhere",
                         "--output", "json"},
                        p);
  ASSERT_EQ(inspected.exit_code, 0) << inspected.err;
  auto report = nlohmann::json::parse(inspected.out);
  EXPECT_EQ(report["mode"], "remote");
  EXPECT_EQ(report["destination"], "elsewhere");
  EXPECT_FALSE(fs::exists(fs::path(home_.path()) / "elsewhere"));
}

TEST_F(LiveTypegen, TwoProvidersOfOneToolAndAConflict) {
  // Both schemas announced: nothing is fetched from the provider this
  // command has no session with.
  const std::string both = R"("output_schema":"{\"type\":\"object\"}")";
  // The tools carry different tags, `shared` and the default `search`, so each of the two
  // snapshots below selects one tool and the conflict over `clash` does not disturb the first.
  Provider& first = provide({descriptor("shared", "1.0.0", kQueryInput, both, "shared"), descriptor("clash", "1.0.0")});
  const std::string first_id = first.id;
  // Makes the second provider connect to the first. The command is only given the first as its
  // target and learns of the second through it.
  std::vector<std::string> peer = {"--peer", first.addr, first.key, first.id};
  Provider& second = provide({descriptor("shared", "1.0.0", kQueryInput, both, "shared"), descriptor("clash", "2.0.0")}, peer);
  const std::string second_id = second.id;
  const fs::path out = fs::path(home_.path()) / "two.json";
  // By tag: the whole budget is watched, so the farther provider's
  // advertisement has arrived.
  auto r = live({"typegen", "snapshot", "--tag", "shared", "--out", out.string()}, providers_[0]);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto doc = nlohmann::json::parse(read_file(out));
  // The two advertisements of `shared` are identical, so they fold into one descriptor counted on
  // two nodes.
  EXPECT_EQ(doc["descriptors"][0]["node_count"], 2);

  auto c = live({"typegen", "snapshot", "--tag", "search", "--out", (fs::path(home_.path()) / "c.json")}, providers_[0]);
  EXPECT_EQ(c.exit_code, 2) << c.err;
  // Versions are printed in order of provider id, and the ids are only known at run time, so the
  // expected order is worked out here. They are compared as numbers because as text "10" would
  // sort before "9".
  const bool first_lower = std::stoull(first_id) < std::stoull(second_id);
  const std::string want = std::string("zev-edev: conflicting live advertisements for `clash` (versions ") +
                           (first_lower ? "1.0.0 / 2.0.0" : "2.0.0 / 1.0.0");
  EXPECT_EQ(error_line(c.err).substr(0, want.size()), want) << c.err;
}

// Remote text in every field an announcement or a metadata answer carries:
// the live bindings compile under `tsc --strict` and `mypy --strict`, import
// without running anything injected, keep the original bytes and call the
// mesh with exactly (tool id, input). Tools the emitters cannot render, and
// selections whose names clash, end the run with nothing written.
TEST_F(LiveTypegen, HostileAnnouncementsGiveBindingsThatCompileAndKeepTheBytes) {
  // Looked up first so that a machine without a suitable Python fails at once with a clear reason,
  // before any provider is started.
  const std::string python = test::pydantic_python();
  ASSERT_FALSE(python.empty()) << "no python3 with pydantic 2 (the image's package; Debian's is 1.x)";
  auto tool = [](std::string id, std::string input, std::optional<std::string> output = {}) {
    ToolDescriptor d;
    d.tool_id = std::move(id);
    d.name = "n";
    d.version = "1.0.0";
    d.tags = {"hostile"};
    d.input_schema = std::move(input);
    d.output_schema = std::move(output);
    return d;
  };
  std::string injection_key;
  // Writes the key as a quoted, escaped JSON string. The same text goes into the schema and into
  // the sample input, so both name the same property.
  append_json_string(injection_key, R"(x") or __import__("os").system("touch PWNED") or (")");
  const std::string long_name(65536, 'p');
  // Each case holds a tool, a sample input and a sample output as JSON. The first mixes Python
  // keywords, builtin names and model attributes with `user-id` and `user_id`, which are different
  // keys but give the same identifier. The two `t2` ids try to break out of a comment, one with
  // Python code and one with JavaScript. In `t3` the definitions refer to themselves: `Node`
  // contains `Node`, and `Later` and `Loop` point at each other.
  std::vector<test::BindingCheckCase> cases = {
      {tool("t1.\"quote\\back*/slash\"\"\"",
            R"({"type":"object","properties":{)" + injection_key +
                R"(:{"type":"string"},"class":{"type":"string"},"_private":{},)"
                R"("model_config":{},"int":{"type":"integer"},"str":{"type":"string"},)"
                R"("user-id":{},"user_id":{},")" +
                long_name + R"(":{"type":"boolean"}},"required":["class"]})",
            R"({"type":"object","properties":{"n":{"type":["integer","null"]}},)"
            R"("additionalProperties":{"type":"string"}})"),
       "{" + injection_key + R"(:"i","class":"c","_private":1,"model_config":2,"int":3,)"
                             R"("str":"s","user-id":"u","user_id":"v"})",
       R"({"n":1,"extra":"e"})"},
      {tool("t2\nimport os\r#\xE2\x80\xA8raise SystemExit",
            R"({"enum":["a\"b","line\nbreak","q\"\"\"","\\","ls\u2028ps\u2029",[1,{"k":null}],true,null]})",
            R"({"type":"array","prefixItems":[]})"),
       R"("a\"b")", "[]"},
      {tool("t2\nconsole.log(1)\r//\xE2\x80\xA8throw 1", R"({"type":"string"})"), R"("*/ \"")", R"("ok")"},
      {tool("t3 \xC3\xBC\x01nul",
            R"({"$defs":{"Node":{"type":"object","properties":{)"
            R"("next":{"$ref":"#/$defs/Node"},"alias":{"$ref":"#/$defs/Later"}}},)"
            R"("Later":{"anyOf":[{"$ref":"#/$defs/Loop"},{"type":"null"}]},)"
            R"("Loop":{"$ref":"#/$defs/Later"},"Ahead":{"anyOf":[{"$ref":"#/$defs/Node"},)"
            R"({"type":"array","items":{"$ref":"#/$defs/Node"}}]}},"$ref":"#/$defs/Node"})",
            R"({"anyOf":[{"type":"null"},{"type":"null"},{"type":"string"}]})"),
       R"({"next":{"next":{}}})", R"("s")"},
      {tool("class", R"({"type":"object","properties":{"x":{"const":{"a":[1,"*/"]}},)"
                     R"("t":{"type":"array","prefixItems":[{"type":"integer"},)"
                     R"({"enum":[1,2.5]}]},"n":{"type":"null"}},"required":["t"]})"),
       R"({"x":{"a":[1,"*/"]},"t":[1,2.5]})", R"({"any":"thing"})"},
  };
  // These fields end up in generated text too, so they carry the quotes, comment ends and line
  // separators that could close a string or a comment early.
  cases[1].tool.version = "\"1\" \"\"\" */ \\";
  cases[1].tool.description = "\"\"\"\n*/ x\xE2\x80\xA8y\r# z";
  // The length is passed because construction from a plain literal would stop at the NUL and leave
  // only `v`. A command-line argument cannot hold a NUL, so it is tested here and not in the tool
  // id, which is passed to `--tool`.
  cases[3].tool.version = std::string("v\0z", 3);
  cases[3].tool.description = std::string("nul \0 and \x7f", 11);

  // Announced next to the usable tools but not part of `selection`, so the successful runs also
  // show that unselected tools do no harm. The first refers to a definition that does not exist;
  // the other three have ids that differ only in how they join the same two words.
  const ToolDescriptor refused[] = {tool("t5.skipped", R"({"$ref":"#/$defs/Missing"})"),
                                    tool("get_user", R"({"type":"string"})"),
                                    tool("getUser", R"({"type":"string"})"),
                                    tool("get.user", R"({"type":"string"})")};
  std::vector<std::string> descriptors;
  for (const test::BindingCheckCase& c : cases) {
    descriptors.emplace_back();
    append_tool_descriptor_json(descriptors.back(), c.tool);
  }
  for (const ToolDescriptor& d : refused) {
    descriptors.emplace_back();
    append_tool_descriptor_json(descriptors.back(), d);
  }
  // The schemas stay out of the announcement (the long one would not fit a
  // datagram) and come from the provider's metadata service.
  Provider& p = provide(descriptors, {"--strip-schemas"});
  // Names each usable tool explicitly. Selecting by the `hostile` tag would bring in the refused
  // ones as well, since they share it.
  std::vector<std::string> selection;
  for (const test::BindingCheckCase& c : cases) selection.insert(selection.end(), {"--tool", c.tool.tool_id});

  for (const char* language : {"ts", "python"}) {
    SCOPED_TRACE(language);
    // The bindings go into `gen` below this directory, and the checkers get the directory itself,
    // so they can work beside the generated tree.
    const fs::path dir = fs::path(home_.path()) / (std::string("hostile-") + language);
    std::vector<std::string> args = {"typegen", "generate", "--language", language, "--out", (dir / "gen").string()};
    args.insert(args.end(), selection.begin(), selection.end());
    auto g = live(args, p);
    ASSERT_EQ(g.exit_code, 0) << g.err;
    // The same cases are checked for both languages, so a sample value has to be valid for the
    // TypeScript and the Python bindings alike.
    if (std::string(language) == "ts") {
      test::expect_ts_tree_works(dir.string(), cases);
    } else {
      test::expect_python_tree_works(python, dir.string(), cases);
    }
  }

  struct Refusal {
    const char* language;
    std::vector<std::string> tools;
    std::string message_start;
  };
  // The first row pairs the broken tool with the usable `class`: one tool that cannot be rendered
  // ends the run instead of being skipped. Which ids clash depends on the language: `get_user` and
  // `getUser` meet in TypeScript, `get_user` and `get.user` in Python.
  const Refusal refusals[] = {
      {"ts", {"t5.skipped", "class"}, "zev-edev: live typegen cannot render selected tools: t5.skipped; no output"},
      {"python", {"t5.skipped"}, "zev-edev: live typegen cannot render selected tools: t5.skipped; no output"},
      {"ts", {"get_user", "getUser"}, "zev-edev: tool ids give the same TypeScript names and would clash in "},
      {"python", {"get_user", "get.user"}, "zev-edev: tool ids collide after sanitization and would overwrite "},
  };
  const fs::path out = fs::path(home_.path()) / "refused";
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.message_start);
    std::vector<std::string> args = {"typegen", "generate", "--language", r.language, "--out", out.string()};
    for (const std::string& id : r.tools) args.insert(args.end(), {"--tool", id});
    auto g = live(args, p);
    EXPECT_EQ(g.exit_code, 2) << g.err;
    EXPECT_EQ(error_line(g.err).substr(0, r.message_start.size()), r.message_start) << g.err;
    // The rows share this path, so the check also covers the directory itself: a refusal must come
    // before it is created.
    EXPECT_FALSE(fs::exists(out));
  }
}

}  // namespace
}  // namespace zev
