/*
 * Checks the snapshot comparison from end to end: fixtures are saved to a temporary folder with
 * the real snapshot writer, compared by path through typegen_diff, and the report is caught in
 * memory and matched. The expected texts fix the report's wording, order and escaping for each
 * output form, and external parsers read back the JSON and YAML. Error codes are checked beside
 * the output, because a comparison can print a full report and still fail. The last test skips the
 * files and compares two snapshots in memory.
 */
#include "cli/typegen/diff_report.h"

#include <gtest/gtest.h>

#include "cli/process_support.h"
#include "support/python.h"
#include "support/temp_dir.h"

namespace zev {
namespace {

// Appends each write and reports success, so a test sees the whole report however many pieces it
// arrives in.
class DiffCapture final : public OutputSink {
 public:
  std::string text;
  Status<std::string> write_all(std::string_view bytes) override {
    text += bytes;
    return {};
  }
};

// The name is the same for every tool, so it can't show up as a difference. Description and tags
// keep their defaults until a test sets them, and leaving out the input means the tool has no
// input schema.
ToolDescriptor diff_tool(std::string id, std::string version,
                         std::optional<std::string> input = std::nullopt) {
  ToolDescriptor d;
  d.tool_id = std::move(id);
  d.name = "n";
  d.version = std::move(version);
  d.input_schema = std::move(input);
  return d;
}

class TypegenDiff : public ::testing::Test {
 protected:
  testing::TempDir dir_;

  std::string snapshot(const std::string& name, std::vector<ToolDescriptor> tools) {
    TypegenSnapshot s;
    s.captured_at = "2026-01-01T00:00:00Z";
    s.descriptors = std::move(tools);
    const std::string path = dir_ / name;
    // EXPECT rather than ASSERT, because a gtest ASSERT returns without a value and this function
    // must return the path.
    EXPECT_TRUE(write_typegen_snapshot_at(path, s).ok());
    return path;
  }
};

TEST_F(TypegenDiff, EqualSnapshotsHaveNoDifferences) {
  const std::string a = snapshot("a.json", {diff_tool("x", "1.0.0", R"({"type":"object"})")});
  struct Case {
    std::optional<OutputFormat> format;
    bool terminal;
    std::string out;
  };
  // An explicit format wins over the terminal flag. Without one, a terminal gets the plain
  // sentence and anything else gets indented JSON.
  const Case cases[] = {
      {std::nullopt, true, "No differences.\n"},
      {OutputFormat::Table, false, "No differences.\n"},
      {OutputFormat::Ndjson, true, R"({"added":[],"removed":[],"changed":[],"breaking_count":0})" "\n"},
      {std::nullopt, false,
       "{\n  \"added\": [],\n  \"removed\": [],\n  \"changed\": [],\n  \"breaking_count\": 0\n}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    DiffCapture out;
    // The last argument asks for failure on breaking changes; with none found the result is still
    // ok.
    EXPECT_TRUE(typegen_diff(DiffArgs{a, a, true}, c.format, c.terminal, out).ok());
    EXPECT_EQ(out.text, c.out);
  }
}

TEST_F(TypegenDiff, ReportsEveryKindOfChangeThenFailsOnBreaking) {
  ToolDescriptor old_changed = diff_tool(
      "b.tool", "1.0.0", R"({"type":"object","properties":{"city":{"type":"string"}}})");
  // The quote and newline must come out escaped, which keeps the tags change on one line of the
  // report.
  old_changed.tags = {"a\"q", "t\n"};
  ToolDescriptor new_changed = diff_tool(
      "b.tool", "1.1.0",
      R"({"type":"object","required":["city"],"properties":{"city":{"type":"string"}}})");
  new_changed.description = "now described";
  ToolDescriptor same_version_old = diff_tool("c", "1.0.0", R"({"type":"string"})");
  ToolDescriptor same_version_new = diff_tool("c", "1.0.0", R"({"type":"integer"})");
  // "gone" exists only here and "a.new" only in the other snapshot, while "same" is equal in both
  // and must not be listed.
  const std::string from = snapshot(
      "from.json", {diff_tool("gone", "0.1"), old_changed, same_version_old, diff_tool("same", "1")});
  const std::string to = snapshot(
      "to.json", {diff_tool("a.new", "2.0"), new_changed, same_version_new, diff_tool("same", "1")});

  DiffCapture out;
  auto r = typegen_diff(DiffArgs{from, to, true}, OutputFormat::Text, false, out);
  // Tool c keeps its version, so its heading has no arrow though its schema changed. The breaking
  // total of 2 is the newly required city plus string to integer; version, description and tag
  // changes don't count.
  EXPECT_EQ(out.text,
            "Added tools (1):\n"
            "  - a.new v2.0\n"
            "\n"
            "Removed tools (1):\n"
            "  - gone v0.1\n"
            "\n"
            "Schema changes (2):\n"
            "  b.tool v1.0.0 \xE2\x86\x92 v1.1.0\n"
            "    - version: 1.0.0 \xE2\x86\x92 1.1.0\n"
            "    - description: description text changed\n"
            "    - tags: [\"a\\\"q\", \"t\\n\"] \xE2\x86\x92 []\n"
            "    - input.city: optional \xE2\x86\x92 required          [BREAKING]\n"
            "  c v1.0.0\n"
            "    - input: type string \xE2\x86\x92 integer          [BREAKING]\n"
            "\n"
            "2 changed tool(s), 2 marked BREAKING.\n");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), cli_error("2 BREAKING schema change(s) detected", kExitBreaking));

  // The same two breaking changes no longer fail the call, but they are still counted in the
  // output.
  DiffCapture quiet;
  EXPECT_TRUE(typegen_diff(DiffArgs{from, to, false}, OutputFormat::Ndjson, false, quiet).ok());
  EXPECT_NE(quiet.text.find(R"("changes":[{"path":"version","detail":"1.0.0 → 1.1.0","breaking":false})"),
            std::string::npos)
      << quiet.text;
  EXPECT_NE(quiet.text.find(R"("breaking_count":2})"), std::string::npos);
}

// The YAML and JSON forms read back by independent readers (python3-yaml,
// python's json, jq): the same values, members in the record's order.
TEST_F(TypegenDiff, YamlAndJsonFormsAgreeUnderOtherReaders) {
  // Quotes, a colon, a newline and a hash would break or cut short an unquoted YAML value.
  // Likewise the ids "no" and "on" would load as booleans and version "1.0" as a number, making
  // the YAML differ from the JSON.
  ToolDescriptor before = diff_tool("b: \"x\"\n#y", "1.0", R"({"type":"object","properties":{"a":{}}})");
  before.tags = {"- item", "k: v", "'"};
  ToolDescriptor after = diff_tool("b: \"x\"\n#y", "2.0", R"({"type":"string"})");
  after.description = "yes";
  const std::string from = snapshot("from.json", {before, diff_tool("no", "0")});
  const std::string to = snapshot("to.json", {after, diff_tool("on", "1")});
  DiffCapture json_out;
  DiffCapture yaml_out;
  ASSERT_TRUE(typegen_diff(DiffArgs{from, to, false}, OutputFormat::Json, false, json_out).ok());
  ASSERT_TRUE(typegen_diff(DiffArgs{from, to, false}, OutputFormat::Yaml, false, yaml_out).ok());
  testing::write_text(dir_ / "r.json", json_out.text);
  testing::write_text(dir_ / "r.yaml", yaml_out.text);
  // Python's == on dicts ignores member order, so the lists of keys are printed to check it
  // separately.
  const std::string script = "import json, yaml\n"
                             "j = json.load(open('" + dir_ / "r.json" + "'))\n"
                             "y = yaml.safe_load(open('" + dir_ / "r.yaml" + "'))\n"
                             "print(j == y)\n"
                             "print(list(y), list(y['changed'][0]), list(y['changed'][0]['changes'][0]),"
                             " list(y['added'][0]))\n"
                             "print(y['changed'][0]['tool_id'] == 'b: \"x\"\\n#y', y['added'][0]['tool_id'])\n";
  EXPECT_EQ(testing::run_python(script),
            "True\n"
            "['added', 'removed', 'changed', 'breaking_count'] ['tool_id', 'from_version', "
            "'to_version', 'changes'] ['path', 'detail', 'breaking'] ['tool_id', 'version']\n"
            "True on\n");
  // keys_unsorted keeps the order of the document, where jq's plain keys would sort it and hide a
  // change.
  auto jq = test::run_process({"jq", "-c",
                               "[keys_unsorted, (.changed[0] | keys_unsorted), .breaking_count]",
                               dir_ / "r.json"});
  ASSERT_EQ(jq.exit_code, 0) << jq.err;
  EXPECT_EQ(jq.out, R"([["added","removed","changed","breaking_count"],)"
                    R"(["tool_id","from_version","to_version","changes"],1])" "\n");
}

TEST_F(TypegenDiff, UnreadableSnapshotStopsBeforeTheOther) {
  const std::string good = snapshot("good.json", {});
  testing::write_text(dir_ / "bad.json", "[]");
  DiffCapture out;
  // Both files are unusable, but in different ways: the missing one gives kExitFailure, the
  // malformed one kExitUsage. Getting the first shows that the "from" side is read first.
  auto r = typegen_diff(DiffArgs{dir_ / "missing.json", dir_ / "bad.json", false}, std::nullopt,
                        true, out);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, kExitFailure);
  EXPECT_EQ(r.error().message.rfind("read snapshot " + (dir_ / "missing.json"), 0), 0u);
  auto bad = typegen_diff(DiffArgs{good, dir_ / "bad.json", false}, std::nullopt, true, out);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().code, kExitUsage);
  // Both calls share this sink, so neither wrote part of a report before failing.
  EXPECT_TRUE(out.text.empty());
}

TEST(TypegenDiffTools, LastRepeatOfAnIdCounts) {
  TypegenSnapshot from;
  // If the first x counted, the result would be a change from version 1 to 2; with the last one,
  // both sides are at 2 and nothing differs.
  from.descriptors = {diff_tool("x", "1"), diff_tool("x", "2")};
  TypegenSnapshot to;
  to.descriptors = {diff_tool("x", "2")};
  const TypegenDiffReport r = diff_typegen_snapshots(from, to);
  EXPECT_TRUE(r.changed.empty() && r.added.empty() && r.removed.empty());
}

}  // namespace
}  // namespace zev
