#include "cli/typegen/generate.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <fstream>
#include <sstream>

#include "cli/typegen/snapshot.h"
#include "platform/faulty_file_ops.h"
#include "support/python.h"
#include "support/temp_dir.h"

namespace zev {
namespace {

namespace fs = std::filesystem;

class GenerateSink final : public OutputSink {
 public:
  Status<std::string> write_all(std::string_view bytes) override {
    text += bytes;
    return {};
  }
  std::string text;
};

ToolDescriptor gen_tool(std::string id, std::optional<std::string> input,
                        std::vector<std::string> tags = {},
                        std::optional<std::string> output = std::nullopt) {
  ToolDescriptor d;
  d.tool_id = std::move(id);
  d.name = "n";
  d.version = "1";
  d.input_schema = std::move(input);
  d.output_schema = std::move(output);
  d.tags = std::move(tags);
  return d;
}

std::vector<std::string> gen_ids(const std::vector<ToolDescriptor>& ds) {
  std::vector<std::string> out;
  for (const ToolDescriptor& d : ds) out.push_back(d.tool_id);
  return out;
}

std::string gen_read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every name under `dir` with its bytes ("/" for a folder).
std::map<std::string, std::string> gen_tree(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string rel = fs::relative(e.path(), dir).string();
    out[rel] = e.is_directory() ? "/" : gen_read(e.path().string());
  }
  return out;
}

class TypegenGenerate : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  std::string snapshot_ = dir_ / "snap.json";
  std::string config_ = dir_ / "config.toml";
  GenerateSink out_;
  GenerateSink err_;

  void SetUp() override {
    std::ofstream(config_) << "[profiles.default]\n";
    fs::permissions(config_, fs::perms::owner_read | fs::perms::owner_write);
  }

  void write_snapshot(std::vector<ToolDescriptor> tools) {
    TypegenSnapshot s;
    s.captured_at = "2026-01-02T03:04:05Z";
    s.descriptors = std::move(tools);
    ASSERT_TRUE(write_typegen_snapshot_at(snapshot_, s).ok());
  }
  TypegenGenerateArgs args(TypegenLanguage language) const {
    TypegenGenerateArgs a;
    a.language = language;
    a.from_snapshot = snapshot_;
    a.out = dir_ / "gen";
    return a;
  }
  Status<CliError> run(const TypegenGenerateArgs& a,
                       std::optional<OutputFormat> format = std::nullopt, FileOps* ops = nullptr) {
    out_.text.clear();
    err_.text.clear();
    return typegen_generate_from_snapshot(a, TypegenGenerateIo{format, "default", config_, &out_, &err_, ops});
  }
};

TEST(TypegenSelect, TagsThenToolsInInputOrder) {
  const std::vector<ToolDescriptor> all = {gen_tool("a", "{}", {"x"}), gen_tool("b", "{}", {"y"}),
                                           gen_tool("c", "{}", {"x", "y"}), gen_tool("d", "{}"),
                                           gen_tool("a", "{}", {"z"})};
  struct Case {
    std::vector<std::string> tags;
    std::vector<std::string> tools;
    std::vector<std::string> kept;
  };
  const Case cases[] = {
      {{}, {}, {"a", "b", "c", "d", "a"}},
      {{"x", "y"}, {}, {"a", "b", "c"}},
      {{"y", "x", "y"}, {"c"}, {"c"}},
      {{"x", "y"}, {"d"}, {}},
      {{}, {"d", "a", "a"}, {"a", "d", "a"}},
      {{"X"}, {}, {}},
      {{"z"}, {"a"}, {"a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.tags) + ::testing::PrintToString(c.tools));
    EXPECT_EQ(gen_ids(filter_descriptors_by_tag(all, c.tags, c.tools)), c.kept);
  }
}

TEST(TypegenSelect, CollisionsNameEveryGroup) {
  struct Case {
    std::vector<std::string> ids;
    TypegenLanguage language;
    std::string clashes;  // empty: accepted
  };
  const Case cases[] = {
      {{"a-b", "x", "a.b"}, TypegenLanguage::Ts, "`a_b` \xE2\x86\x90 `a-b`, `a.b`"},
      {{"b", "b"}, TypegenLanguage::Python, "`b` \xE2\x86\x90 `b`, `b`"},
      {{"z.z", "z-z", "b", "b"}, TypegenLanguage::Ts,
       "`b` \xE2\x86\x90 `b`, `b`; `z_z` \xE2\x86\x90 `z.z`, `z-z`"},
      // Python packages carry "_" after a keyword; TypeScript files do not.
      {{"class", "class_"}, TypegenLanguage::Python, "`class_` \xE2\x86\x90 `class`, `class_`"},
      {{"class", "class_"}, TypegenLanguage::Ts, ""},
      {{"get_user", "getUser"}, TypegenLanguage::Ts, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.ids));
    std::vector<ToolDescriptor> ds;
    for (const std::string& id : c.ids) ds.push_back(gen_tool(id, "{}"));
    auto checked = check_module_collisions(ds, c.language);
    if (c.clashes.empty()) {
      EXPECT_TRUE(checked.ok()) << checked.error().message;
      continue;
    }
    ASSERT_FALSE(checked.ok());
    EXPECT_EQ(checked.error(),
              cli_error("tool ids collide after sanitization and would overwrite each other's "
                        "generated files: " + c.clashes +
                            ". Rename a tool id, or narrow the set with --tag / --tool.",
                        kExitUsage));
  }
}

TEST(TypegenSelect, TypeScriptNamesThatWouldClashInTheIndex) {
  struct Case {
    std::vector<ToolDescriptor> tools;
    std::string clashes;
  };
  const Case cases[] = {
      {{gen_tool("get_user", "{}"), gen_tool("getUser", "{}")},
       "`GetUserMeta` \xE2\x86\x90 `get_user`, `getUser`; `GetUserRequest` \xE2\x86\x90 `get_user`, "
       "`getUser`; `GetUserResponse` \xE2\x86\x90 `get_user`, `getUser`; `callGetUser` \xE2\x86\x90 "
       "`get_user`, `getUser`"},
      {{gen_tool("a", R"({"$defs":{"bRequest":{}}})"), gen_tool("a.b", "{}")},
       "`ABRequest` \xE2\x86\x90 `a`, `a.b`"},
      // A tool that is skipped exports nothing.
      {{gen_tool("get_user", R"({"not":{}})"), gen_tool("getUser", "{}")}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tools[0].tool_id);
    SkippedTools skipped;
    auto files = render_bindings(TypegenLanguage::Ts, c.tools, GenerationSource{}, skipped);
    if (c.clashes.empty()) {
      EXPECT_TRUE(files.ok());
      continue;
    }
    ASSERT_FALSE(files.ok());
    EXPECT_EQ(files.error(),
              cli_error("tool ids give the same TypeScript names and would clash in index.ts: " +
                            c.clashes + ". Rename a tool id, or narrow the set with --tag / --tool.",
                        kExitUsage));
    SkippedTools py_skipped;
    EXPECT_TRUE(render_bindings(TypegenLanguage::Python, c.tools, GenerationSource{}, py_skipped).ok());
  }
}

TEST_F(TypegenGenerate, WritesTheTreeAndReportsSkips) {
  write_snapshot({gen_tool("weather.get", R"({"type":"object"})", {"wx"}),
                  gen_tool("no.input", std::nullopt, {"wx"}),
                  gen_tool("bad.out", "{}", {"wx"}, R"({"not":{}})"),
                  gen_tool("other", "{}", {"misc"})});
  TypegenGenerateArgs a = args(TypegenLanguage::Ts);
  a.tags = {"wx"};
  ASSERT_TRUE(run(a).ok());
  EXPECT_EQ(out_.text, "{\n"
                       "  \"language\": \"ts\",\n"
                       "  \"tool_count\": 2,\n"
                       "  \"files_written\": 3,\n"
                       "  \"skipped\": [\n"
                       "    \"no.input\",\n"
                       "    \"bad.out\"\n"
                       "  ],\n"
                       "  \"out\": \"" + a.out + "\"\n"
                       "}\n");
  EXPECT_EQ(err_.text,
            "warning: tool `no.input` has no input schema in the saved snapshot; binding skipped. "
            "Capture a new live snapshot to fetch metadata.\n"
            "warning: tool `bad.out` skipped \xE2\x80\x94 output schema: unsupported JSON Schema "
            "construct: not\n");
  EXPECT_TRUE(fs::exists(a.out + "/tools/weather_get.ts"));
  EXPECT_FALSE(fs::exists(a.out + "/tools/bad_out.ts"));
  EXPECT_EQ(gen_read(a.out + "/index.ts"),
            "// Auto-generated by `zev-edev typegen`. Do not edit by hand.\n"
            "export * from \"./tools/weather_get.js\";\n");
  EXPECT_NE(gen_read(a.out + "/meta.json").find("\"source\": \"snapshot " + snapshot_ + "\""),
            std::string::npos);

  // Python into the same place; ndjson is one line.
  a.language = TypegenLanguage::Python;
  a.tags = {};
  a.tools = {"other", "weather.get"};
  ASSERT_TRUE(run(a, OutputFormat::Ndjson).ok());
  EXPECT_EQ(out_.text, "{\"language\":\"python\",\"tool_count\":2,\"files_written\":10,\"out\":\"" +
                           a.out + "\"}\n");
  EXPECT_EQ(err_.text, "");
  for (const char* f : {"weather_get/models.py", "weather_get/models.pyi", "weather_get/call.py",
                        "weather_get/__init__.py", "other/call.py", "__init__.py", "_meta.json",
                        "index.ts"}) {
    EXPECT_TRUE(fs::exists(a.out + "/" + f)) << f;
  }
}

TEST_F(TypegenGenerate, YamlReportReadsBackInOrder) {
  write_snapshot({gen_tool("a", std::nullopt), gen_tool("b", "{}")});
  TypegenGenerateArgs a = args(TypegenLanguage::Ts);
  ASSERT_TRUE(run(a, OutputFormat::Yaml).ok());
  testing::write_text(dir_ / "r.yaml", out_.text);
  EXPECT_EQ(testing::run_python("import yaml\n"
                                "y = yaml.safe_load(open('" + dir_ / "r.yaml" + "'))\n"
                                "print(list(y), y['tool_count'], y['files_written'], y['skipped'])\n"),
            "['language', 'tool_count', 'files_written', 'skipped', 'out'] 1 3 ['a']\n");
}

TEST_F(TypegenGenerate, ALiveSourceRefusesAnySkippedToolAndWritesNothing) {
  TypegenGenerateArgs a = args(TypegenLanguage::Python);
  a.from_snapshot.reset();
  const GenerationSource live{"live discovery", "2026-01-02T03:04:05Z", 1};
  auto r = typegen_generate_descriptors(
      a, {gen_tool("ok", "{}"), gen_tool("no.input", std::nullopt), gen_tool("bad", R"({"not":{}})")},
      live, true, TypegenGenerateIo{std::nullopt, "default", config_, &out_, &err_, nullptr});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), cli_error("live typegen cannot render selected tools: no.input, bad; no "
                                 "output was written",
                                 kExitUsage));
  EXPECT_FALSE(fs::exists(a.out));
  EXPECT_EQ(out_.text, "");
  // Every tool renders: written as from a snapshot.
  ASSERT_TRUE(typegen_generate_descriptors(a, {gen_tool("ok", "{}")}, live, true,
                                           TypegenGenerateIo{OutputFormat::Ndjson, "default",
                                                             config_, &out_, &err_, nullptr})
                  .ok());
  EXPECT_NE(gen_read(a.out + "/_meta.json").find("\"source\": \"live discovery\""), std::string::npos);
}

TEST_F(TypegenGenerate, NothingToGenerateStillWritesIndexAndMeta) {
  write_snapshot({gen_tool("a", std::nullopt), gen_tool("b", std::nullopt)});
  TypegenGenerateArgs a = args(TypegenLanguage::Python);
  a.out = dir_ / "deep/er/gen";
  ASSERT_TRUE(run(a, OutputFormat::Ndjson).ok());
  EXPECT_EQ(out_.text, "{\"language\":\"python\",\"tool_count\":0,\"files_written\":2,"
                       "\"skipped\":[\"a\",\"b\"],\"out\":\"" + a.out + "\"}\n");
  EXPECT_NE(err_.text.find("warning: no tools to generate (after filters and schema skips); only "
                           "index + metadata files will be written.\n"),
            std::string::npos);
  EXPECT_EQ(gen_read(a.out + "/__init__.py"),
            "# Auto-generated by `zev-edev typegen`. Do not edit by hand.\n");
}

TEST_F(TypegenGenerate, RefusalsWriteNothing) {
  struct Case {
    std::string name;
    std::function<void(TypegenGenerateArgs&)> set;
    CliError error;
  };
  const std::string guard =
      "remote target/bind flags are for live typegen; remove them when using --from-snapshot";
  const Case cases[] = {
      {"bind", [](TypegenGenerateArgs& a) { a.remote.bind = "127.0.0.1:0"; }, {guard, 2}},
      {"node-addr", [](TypegenGenerateArgs& a) { a.remote.node_addr = "127.0.0.1:1"; }, {guard, 2}},
      {"node-pubkey", [](TypegenGenerateArgs& a) { a.remote.node_pubkey = "00"; }, {guard, 2}},
      {"node-id", [](TypegenGenerateArgs& a) { a.remote.remote_node_id = "1"; }, {guard, 2}},
      {"psk-hex", [](TypegenGenerateArgs& a) { a.remote.psk_hex = "00"; }, {guard, 2}},
      {"collision",
       [this](TypegenGenerateArgs&) { write_snapshot({gen_tool("a-b", "{}"), gen_tool("a.b", "{}")}); },
       {"tool ids collide after sanitization and would overwrite each other's generated files: "
        "`a_b` \xE2\x86\x90 `a-b`, `a.b`. Rename a tool id, or narrow the set with --tag / --tool.",
        2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TypegenGenerateArgs a = args(TypegenLanguage::Ts);
    c.set(a);
    auto r = run(a);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
    EXPECT_FALSE(fs::exists(a.out));
    EXPECT_EQ(out_.text, "");
  }
  // --identity and --node alone go on to the snapshot, which is missing.
  TypegenGenerateArgs a = args(TypegenLanguage::Ts);
  a.from_snapshot = dir_ / "missing.json";
  a.identity = "id.toml";
  a.node = 7;
  auto r = run(a);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().message.starts_with("read snapshot " + *a.from_snapshot + ": "))
      << r.error().message;
  EXPECT_EQ(r.error().code, kExitFailure);
}

TEST_F(TypegenGenerate, InspectTargetReadsAndWritesNothing) {
  TypegenGenerateArgs a = args(TypegenLanguage::Ts);
  a.from_snapshot = dir_ / "missing.json";
  a.remote.inspect_target = true;
  auto r = run(a, OutputFormat::Ndjson);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_NE(out_.text.find("\"mode\":\"offline\""), std::string::npos) << out_.text;
  EXPECT_NE(out_.text.find("\"source\":\"" + *a.from_snapshot + "\""), std::string::npos);
  EXPECT_NE(out_.text.find("\"destination\":\"" + a.out + "\""), std::string::npos);
  const std::string provenance = out_.text.substr(out_.text.find("\"provenance\":"));
  for (const char* key : {"\"destination\":\"flag\"", "\"mode\":\"flag\"", "\"source\":\"flag\""}) {
    EXPECT_NE(provenance.find(key), std::string::npos) << key << "\n" << out_.text;
  }
  EXPECT_FALSE(fs::exists(a.out));
}

TEST_F(TypegenGenerate, OutputDirectoryFailuresAndReruns) {
  write_snapshot({gen_tool("a", "{}")});
  TypegenGenerateArgs a = args(TypegenLanguage::Ts);
  a.out = dir_ / "file";
  std::ofstream(a.out) << "x";
  auto r = run(a);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().message.starts_with("create dir " + a.out + "/tools: ")) << r.error().message;
  EXPECT_EQ(r.error().code, kExitFailure);

  a.out = dir_ / "gen";
  ASSERT_TRUE(run(a).ok());
  std::ofstream(a.out + "/tools/a.ts") << "old";
  std::ofstream(a.out + "/mine.txt") << "kept";
  ASSERT_TRUE(run(a).ok());
  EXPECT_TRUE(gen_read(a.out + "/tools/a.ts").starts_with("// Auto-generated"));
  EXPECT_EQ(gen_read(a.out + "/mine.txt"), "kept");

  // A directory where a file goes.
  fs::remove(a.out + "/index.ts");
  fs::create_directory(a.out + "/index.ts");
  r = run(a);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().message.starts_with("write " + a.out + "/index.ts: ")) << r.error().message;
}

// Links a checked-out tree may ship inside the output folder are refused,
// never written through: their targets outside stay as they were. The
// output folder itself may be a link.
TEST_F(TypegenGenerate, LinksInsideTheOutputFolderAreNeverWrittenThrough) {
  write_snapshot({gen_tool("a", "{}")});
  const std::string outside = dir_ / "outside";
  fs::create_directory(outside);
  std::ofstream(outside + "/victim") << "precious";
  struct Case {
    const char* what;
    std::string link;    // inside the output folder
    std::string target;  // outside it
    std::string refused;
    bool hard = false;   // a hard link: replaced by the generated file
  } cases[] = {
      {"a file", "index.ts", outside + "/victim", "index.ts"},
      {"a subfolder", "tools", outside, "tools"},
      {"a hard link", "tools/a.ts", outside + "/victim", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TypegenGenerateArgs a = args(TypegenLanguage::Ts);
    fs::remove_all(a.out);
    fs::create_directory(a.out);
    if (c.hard) {
      fs::create_directory(a.out + "/tools");
      fs::create_hard_link(c.target, a.out + "/" + c.link);
    } else {
      fs::create_symlink(c.target, a.out + "/" + c.link);
    }
    auto r = run(a);
    if (c.hard) {
      ASSERT_TRUE(r.ok()) << r.error().message;
      EXPECT_TRUE(gen_read(a.out + "/" + c.link).starts_with("// Auto-generated"));
      EXPECT_EQ(fs::hard_link_count(a.out + "/" + c.link), 1u);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message, "refusing to write through the symbolic link " + a.out + "/" + c.refused +
                                       " inside the output folder; remove it and run again (generated files are "
                                       "written only as regular files)");
      EXPECT_EQ(r.error().code, kExitFailure);
    }
    EXPECT_EQ(gen_read(outside + "/victim"), "precious");
    EXPECT_EQ(testing::list_names(outside), std::vector<std::string>{"victim"});
  }

  TypegenGenerateArgs a = args(TypegenLanguage::Ts);
  fs::remove_all(a.out);
  const std::string real = dir_ / "real";
  fs::create_directory(real);
  fs::create_directory_symlink(real, a.out);
  ASSERT_TRUE(run(a).ok());
  EXPECT_TRUE(fs::exists(real + "/tools/a.ts"));
}

// A run that fails part way (a full disk at the nth write) leaves the
// earlier generation byte for byte, with no temporary or new folder beside it.
TEST_F(TypegenGenerate, AFailedRunLeavesTheEarlierTreeWhole) {
  for (const TypegenLanguage language : {TypegenLanguage::Ts, TypegenLanguage::Python}) {
    SCOPED_TRACE(std::string(to_string(language)));
    write_snapshot({gen_tool("ok.tool", R"({"type":"object"})"), gen_tool("b", "{}")});
    TypegenGenerateArgs a = args(language);
    fs::remove_all(a.out);
    ASSERT_TRUE(run(a).ok());
    const auto before = gen_tree(a.out);
    write_snapshot({gen_tool("ok.tool", R"({"type":"object","properties":{"x":{"type":"string"}}})"),
                    gen_tool("b", "{}"), gen_tool("c.new", "{}")});
    // How many writes a whole run makes, into a folder of its own.
    FaultyFileOps counting(default_file_ops());
    TypegenGenerateArgs elsewhere = a;
    elsewhere.out = dir_ / "count";
    fs::remove_all(elsewhere.out);
    ASSERT_TRUE(run(elsewhere, std::nullopt, &counting).ok());
    const uint64_t writes = counting.calls(FileOp::Write);
    ASSERT_GE(writes, 3u);
    for (const uint64_t n : {uint64_t{1}, uint64_t{2}, writes}) {
      SCOPED_TRACE(n);
      FaultyFileOps ops(default_file_ops());
      ops.fail_nth(FileOp::Write, n, ENOSPC);
      auto r = run(a, std::nullopt, &ops);
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(r.error().message.starts_with("write " + a.out + "/")) << r.error().message;
      EXPECT_TRUE(r.error().message.ends_with(": No space left on device")) << r.error().message;
      EXPECT_EQ(r.error().code, kExitFailure);
      EXPECT_EQ(gen_tree(a.out), before);
    }
    ASSERT_TRUE(run(a).ok());
    EXPECT_EQ(gen_tree(a.out), gen_tree(elsewhere.out));
  }
}

}  // namespace
}  // namespace zev
