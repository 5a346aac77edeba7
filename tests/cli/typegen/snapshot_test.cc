/*
 * Tests the snapshot format and the functions that read and write it on disk. The first tests stay
 * in memory and check encode and decode against an exact layout, a round trip and tolerated
 * variations. The fixture tests then go through real files in a temporary directory: refused
 * documents, failures with their codes and messages, and replacement of an existing file. The last
 * one repeats a rewrite with power cut at each step in turn. A shared sample supplies the document
 * that many of the tests edit as text, so its layout and values matter to the patterns searched
 * for here.
 */
#include "cli/typegen/snapshot.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/faulty_file_ops.h"
#include "platform/system_file_ops.h"
#include "support/temp_dir.h"

namespace zev {
namespace {

using testing::TempDir;
using testing::write_text;

// Binary mode keeps line ends as they are on disk, which the size and last-byte checks need. A
// file that cannot be opened gives an empty string.
std::string snapshot_slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Sets only the identifying members and leaves the rest at their defaults. The layout test depends
// on that, since it spells out each default in the expected text.
ToolDescriptor snapshot_tool(std::string id) {
  ToolDescriptor d;
  d.tool_id = std::move(id);
  d.name = "n";
  d.version = "1.0.0";
  return d;
}

// The first descriptor fills the optional members and the second leaves them unset, so one round
// trip covers both forms.
TypegenSnapshot snapshot_sample() {
  TypegenSnapshot s;
  s.captured_at = "2026-01-02T03:04:05Z";
  // The tags are unsorted and repeat b on purpose: the query has to come back exactly as given,
  // not sorted or reduced to a set.
  s.source_query = {{"b", "a", "b"}, {}};
  ToolDescriptor a = snapshot_tool("a.tool");
  a.description = "d\n\"q\"";
  // Kept byte for byte: spacing, key order and escapes of the schema text.
  a.input_schema = "{ \"type\" : \"object\",\n\t\"properties\":{\"x\":{\"enum\":[\"\\u00e9\"]}} }";
  a.output_schema = "[1, 2]";
  a.requirements = {"gpu"};
  a.tags = {"t1", "t2"};
  // The largest value 32 unsigned bits can hold, so a narrower or signed conversion on the way
  // would show.
  a.estimated_time_ms = 4294967295u;
  a.pricing_terms = "per call";
  s.descriptors = {a, snapshot_tool("z.tool")};
  return s;
}

// Compares the whole text, so a change to member order, indentation or defaults shows here. Unset
// schemas and description are written as null, but an unset pricing_terms is left out altogether,
// and no newline follows the last brace.
TEST(TypegenSnapshot, WritesTheDocumentLayout) {
  TypegenSnapshot s;
  s.captured_at = "2026-01-02T03:04:05Z";
  s.source_query.tags = {"x"};
  s.descriptors = {snapshot_tool("t")};
  auto text = s.encode();
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(*text,
            "{\n"
            "  \"format_version\": 1,\n"
            "  \"captured_at\": \"2026-01-02T03:04:05Z\",\n"
            "  \"source_query\": {\n"
            "    \"tags\": [\n"
            "      \"x\"\n"
            "    ],\n"
            "    \"tools\": []\n"
            "  },\n"
            "  \"descriptors\": [\n"
            "    {\n"
            "      \"tool_id\": \"t\",\n"
            "      \"name\": \"n\",\n"
            "      \"version\": \"1.0.0\",\n"
            "      \"description\": null,\n"
            "      \"input_schema\": null,\n"
            "      \"output_schema\": null,\n"
            "      \"requires\": [],\n"
            "      \"estimated_time_ms\": 0,\n"
            "      \"stateless\": true,\n"
            "      \"streaming\": false,\n"
            "      \"tags\": [],\n"
            "      \"node_count\": 1\n"
            "    }\n"
            "  ]\n"
            "}");

  // Empty lists stay on one line as [], also at the top level.
  TypegenSnapshot empty;
  empty.captured_at = "c";
  EXPECT_EQ(empty.encode().value(),
            "{\n  \"format_version\": 1,\n  \"captured_at\": \"c\",\n  \"source_query\": {\n"
            "    \"tags\": [],\n    \"tools\": []\n  },\n  \"descriptors\": []\n}");
}

TEST(TypegenSnapshot, RoundTripsByteForByte) {
  const TypegenSnapshot s = snapshot_sample();
  auto text = s.encode();
  ASSERT_TRUE(text.ok()) << text.error();
  auto back = TypegenSnapshot::decode(*text);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, s);
  // Equal values are not enough. Encoding the decoded copy again must give the same bytes, which
  // catches a difference that the comparison of the two objects does not look at.
  EXPECT_EQ(back->encode().value(), *text);
}

TEST(TypegenSnapshot, ReadsTolerantlyWhereTheFormatAllows) {
  struct Case {
    std::string name;
    std::string text;
  };
  const std::string base = snapshot_sample().encode().value();
  std::string extra_top = base;
  // Position 1 is just after the opening brace, so the new member, with its trailing comma,
  // becomes the first one.
  extra_top.insert(1, "\"comment\": [1, {\"x\": null}],");
  std::string extra_in_descriptor = base;
  // The search stops at the first tool_id, so only the first descriptor gets the extra member.
  extra_in_descriptor.insert(extra_in_descriptor.find("\"tool_id\""), "\"note\": 5, ");
  std::string null_pricing = base;
  // The count 10 is the length of the quoted text: eight characters and two quotes.
  null_pricing.replace(null_pricing.find("\"per call\""), 10, "null");
  const Case cases[] = {
      {"unknown top-level member", extra_top},
      {"unknown descriptor member", extra_in_descriptor},
      {"trailing white space", base + " \n\t\r\n"},
      {"leading white space", "\n  " + base},
      {"null pricing", null_pricing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = TypegenSnapshot::decode(c.text);
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(s->descriptors.size(), 2u);
  }
  // The result is used without a check because the loop above has already asserted that this same
  // text decodes, and a failure there would have ended the test.
  auto unpriced = TypegenSnapshot::decode(null_pricing);
  EXPECT_FALSE(unpriced->descriptors[0].pricing_terms);
  // A null read from the file counts as unset, so the member disappears when the snapshot is
  // encoded again.
  EXPECT_EQ(unpriced->encode().value().find("pricing_terms"), std::string::npos);
}

// gtest builds a new fixture for each test. The directory must be declared before the path,
// because members are initialised in order of declaration and the path is made from it.
class TypegenSnapshotFiles : public ::testing::Test {
 protected:
  TempDir dir_;
  std::string path_ = dir_ / "snap.json";
};

TEST_F(TypegenSnapshotFiles, RefusesWhatIsNotASnapshot) {
  struct Case {
    std::string name;
    std::string text;
    uint8_t code;
    std::string message;  // after "snapshot {path} "
  };
  const std::string good = snapshot_sample().encode().value();
  // Edits the first match in a copy of the good text. If the sample's layout changes and the
  // pattern is no longer found, replace throws out_of_range at npos, so a row cannot pass
  // unnoticed with an unedited document.
  auto replace = [&](std::string_view from, std::string_view to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  std::string twice = good;
  twice.insert(1, "\"descriptors\": [],");
  const std::string invalid = "is not a valid TypegenSnapshot: ";
  // Several rows put a wrong value in front and move the original one under an unknown member x,
  // as in "descriptors": null, "x": [. The text stays valid JSON, so the refusal comes from the
  // type of the member and not from broken syntax. The value 4294967296 is one more than a u32 can
  // hold. When two required members are missing, the one named is captured_at.
  const Case cases[] = {
      {"version 2", replace("\"format_version\": 1", "\"format_version\": 2"), 2,
       "has format_version 2 (this build understands 1)"},
      {"version as string", replace("\"format_version\": 1", "\"format_version\": \"1\""), 2,
       invalid + "invalid type: a string, expected u32"},
      {"version too large", replace("\"format_version\": 1", "\"format_version\": 4294967296"), 2,
       invalid + "invalid value: integer `4294967296`, expected u32"},
      {"version negative", replace("\"format_version\": 1", "\"format_version\": -1"), 2,
       invalid + "invalid value: integer `-1`, expected u32"},
      {"version 1.0", replace("\"format_version\": 1", "\"format_version\": 1.0"), 2,
       invalid + "invalid type: floating point `1.0`, expected u32"},
      // A malformed document of another version reports the fault, not the version.
      {"malformed version 2",
       replace("\"format_version\": 1", "\"format_version\": 2, \"captured_at\": 0"), 2,
       invalid + "duplicate field `captured_at`"},
      {"schema as object",
       replace("\"output_schema\": \"[1, 2]\"", "\"output_schema\": [1, 2]"), 2,
       invalid + "invalid type: a sequence, expected a string"},
      {"byte-order mark", "\xEF\xBB\xBF" + good, 2, invalid},
      {"trailing bytes", good + "\n}", 2, invalid},
      {"second value", good + " {}", 2, invalid},
      {"repeated descriptors", twice, 2, invalid + "duplicate field `descriptors`"},
      {"array form",
       R"([1,"2026-01-02T03:04:05Z",{"tags":[],"tools":[]},[]])", 2,
       invalid + "invalid type: a sequence, expected struct TypegenSnapshot"},
      {"query array form", replace("\"source_query\": {", "\"source_query\": [[],[]], \"x\": {"),
       2, invalid + "invalid type: a sequence, expected struct SnapshotQuery"},
      {"descriptor array form",
       R"({"format_version":1,"captured_at":"","source_query":{"tags":[],"tools":[]},)"
       R"("descriptors":[["t","n","1",null,null,null,[],0,true,false,[],null,1]]})",
       2, invalid + "invalid type: a sequence, expected struct ToolDescriptor"},
      {"query without tools", replace("\"tools\": []", "\"toolz\": []"), 2,
       invalid + "missing field `tools`"},
      {"no captured_at", replace("\"captured_at\"", "\"captured_on\""), 2,
       invalid + "missing field `captured_at`"},
      {"neither captured_at nor descriptors",
       R"({"format_version":1,"source_query":{"tags":[],"tools":[]}})", 2,
       invalid + "missing field `captured_at`"},
      {"descriptors null", replace("\"descriptors\": [", "\"descriptors\": null, \"x\": ["), 2,
       invalid + "invalid type: null, expected a sequence"},
      {"tags null", replace("\"tags\": [\n      \"b\"", "\"tags\": null, \"x\": [\n      \"b\""),
       2, invalid + "invalid type: null, expected a sequence"},
      {"empty file", "", 2, invalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(path_, c.text);
    auto r = read_typegen_snapshot(path_);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, c.code);
    // Only the beginning is compared, since rows for broken JSON leave the reader's own detail out
    // of their expectation.
    const std::string prefix = "snapshot " + path_ + " " + c.message;
    EXPECT_EQ(r.error().message.substr(0, prefix.size()), prefix) << r.error().message;
  }
}

TEST_F(TypegenSnapshotFiles, UnreadablePathsAreIoFailures) {
  // The second path is the directory itself, which exists but cannot be read as a file.
  for (const std::string& path : {dir_ / "missing.json", dir_.path()}) {
    SCOPED_TRACE(path);
    auto r = read_typegen_snapshot(path);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, kExitFailure);
    // Searching backwards from position 0 can match only at 0, so this tests that the message
    // starts with the text.
    EXPECT_EQ(r.error().message.rfind("read snapshot " + path + ": ", 0), 0u) << r.error().message;
  }
}

TEST_F(TypegenSnapshotFiles, WritesCreatingParentsAndReplacing) {
  const TypegenSnapshot s = snapshot_sample();
  const std::string deep = dir_ / "one/two/snap.json";
  // Neither one nor two exists yet, so success depends on the writer creating both levels. This
  // form takes no time from the caller, which is why the test compares the parts and checks
  // captured_at only by its shape.
  ASSERT_TRUE(write_typegen_snapshot(deep, s.source_query.tags, s.source_query.tools,
                                     s.descriptors)
                  .ok());
  auto back = read_typegen_snapshot(deep);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(back->descriptors, s.descriptors);
  EXPECT_EQ(back->source_query, s.source_query);
  EXPECT_EQ(back->format_version, 1u);
  // Now, in the one form: 20 characters, "Z" last.
  const std::string& at = back->captured_at;
  // The length must be right before single characters are taken, because the last one is at index
  // 19.
  ASSERT_EQ(at.size(), 20u) << at;
  // Joins the separators at indexes 4, 7, 10, 13, 16 and 19. For 2026-01-02T03:04:05Z they are two
  // hyphens, T, two colons and Z.
  EXPECT_EQ(at.substr(4, 1) + at.substr(7, 1) + at.substr(10, 1) + at.substr(13, 1) +
                at.substr(16, 1) + at.substr(19, 1),
            "--T::Z");
  const std::string first = snapshot_slurp(deep);
  EXPECT_NE(first.back(), '\n');

  // A shorter document replaces a longer one completely.
  ASSERT_TRUE(write_typegen_snapshot(deep, {}, {}, {}).ok());
  auto empty = read_typegen_snapshot(deep);
  ASSERT_TRUE(empty.ok()) << empty.error().message;
  EXPECT_TRUE(empty->descriptors.empty());
  EXPECT_LT(snapshot_slurp(deep).size(), first.size());
  // No temporary sibling stays behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_ / "one/two"),
                          std::filesystem::directory_iterator{}),
            1);
}

TEST_F(TypegenSnapshotFiles, WritesABareNameInTheWorkingDirectory) {
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());
  const auto written = write_typegen_snapshot("bare.json", {}, {}, {});
  // Restores the working directory before any assertion. A failed ASSERT returns at once and would
  // leave the process, and the tests after this one, in the temporary directory.
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(written.ok()) << written.error().message;
  EXPECT_TRUE(read_typegen_snapshot(dir_ / "bare.json").ok());
}

TEST_F(TypegenSnapshotFiles, WriteFailuresNameTheirStep) {
  // A regular file in the place of a directory makes it impossible to create file/sub below it.
  write_text(dir_ / "file", "x");
  struct Case {
    std::string path;
    std::string message;
  };
  const Case cases[] = {
      {dir_ / "file/sub/snap.json", "create snapshot dir " + (dir_ / "file/sub") + ": "},
      // A directory in the way of the file.
      {dir_.path(), "write snapshot " + dir_.path() + ": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = write_typegen_snapshot(c.path, {}, {}, {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, kExitFailure);
    EXPECT_EQ(r.error().message.rfind(c.message, 0), 0u) << r.error().message;
  }

  TypegenSnapshot bad = snapshot_sample();
  // The byte 0xFF never occurs in UTF-8. It goes into the second descriptor, so the message must
  // give the index 1.
  bad.descriptors[1].tags = {"\xFF"};
  auto r = write_typegen_snapshot_at(path_, bad);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "serialize snapshot: text in descriptors[1] is not valid UTF-8");
  // Encoding fails before anything is put at the target path, so a bad snapshot leaves no file
  // behind.
  EXPECT_FALSE(std::filesystem::exists(path_));
}

// A rewrite cut by power loss at any file-system call leaves the old file or
// the new one, whole.
TEST_F(TypegenSnapshotFiles, PowerLossDuringRewriteKeepsOldOrNew) {
  SystemFileOps system;
  TypegenSnapshot before = snapshot_sample();
  TypegenSnapshot after = snapshot_sample();
  after.descriptors.push_back(snapshot_tool("new.tool"));
  uint64_t total = 0;
  {
    TempDir stash;
    // A first run without a cut, used only to learn how many file operations one rewrite takes.
    FaultyFileOps counting(system);
    // The old content is written through the plain system object, so these calls do not enter the
    // count.
    ASSERT_TRUE(write_typegen_snapshot_at(path_, before, system).ok());
    counting.track_power_loss(stash.path());
    ASSERT_TRUE(write_typegen_snapshot_at(path_, after, counting).ok());
    // Taken before lose_power, so that the number covers the rewrite alone.
    total = counting.log().size();
    counting.lose_power();
  }
  // Guards against an empty proof: with hardly any operations counted, the loop below would try
  // almost no cut points.
  ASSERT_GT(total, 3u);
  bool saw_new = false;
  // The upper bound is included, so the last pass allows as many operations as the complete
  // rewrite used.
  for (uint64_t n = 0; n <= total; ++n) {
    SCOPED_TRACE(n);
    // The previous pass may have left the new content, so each pass starts by putting the old one
    // back.
    ASSERT_TRUE(write_typegen_snapshot_at(path_, before, system).ok());
    TempDir stash;
    FaultyFileOps ops(system);
    ops.track_power_loss(stash.path());
    ops.cut_power_after(n);
    auto r = write_typegen_snapshot_at(path_, after, ops);
    // The loss is applied before the file is read, so the read sees what survives and not what was
    // merely written.
    ops.lose_power();
    auto now = read_typegen_snapshot(path_);
    ASSERT_TRUE(now.ok()) << now.error().message;
    EXPECT_TRUE(*now == before || *now == after);
    // Success is a stronger promise than being whole: once the writer has reported it, the old
    // content is no longer acceptable.
    if (r.ok()) {
      EXPECT_EQ(*now, after);
      saw_new = true;
    }
  }
  // Without this the test would also pass if no rewrite ever succeeded and the old file simply
  // stayed.
  EXPECT_TRUE(saw_new);
}

}  // namespace
}  // namespace zev
