/*
 * Checks the attachment table, which maps numeric verifier ids to text and is kept as JSON in
 * subnet.active.json. Text goes in through a file in a fresh temporary directory, is loaded into a
 * table, and is then changed through calls that rewrite that file. The tests compare three views
 * after a step: the call's result, the entries in memory and the bytes on disk. Where the write
 * steps matter, FaultyFileOps wraps the system operations to count renames or make a step fail,
 * and the table must then still agree with its file.
 */
#include "core/node_state/attachment_table.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/faulty_file_ops.h"
#include "platform/system_file_ops.h"
#include "support/temp_dir.h"

namespace zev {
namespace {

// A file that can't be opened reads as an empty string. Binary mode keeps the bytes exact for the
// layout comparisons.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The temporary stream closes at the end of the statement, so the text is in the file before the
// next load. Existing content is replaced.
void put(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The accepted form is lowercase "0x", which may repeat, then at most one plus, then hex digits of
// either case. Leading zeros don't count towards the size: three zeros and sixteen f's still give
// UINT64_MAX, while 1 followed by sixteen zeros is 2^64 and is refused.
TEST(AttachmentTable, VerifierNames) {
  struct Case {
    std::string name;
    std::optional<uint64_t> id;
  } cases[] = {
      {"0xAB", 171},
      {"ab", 171},
      {"+ab", 171},
      {"0x0xab", 171},
      {"0x+ab", 171},
      {"00000000000000000000ab", 171},
      {"ffffffffffffffff", UINT64_MAX},
      {"0x000ffffffffffffffff", UINT64_MAX},
      {"0XAB", std::nullopt},
      {"-1", std::nullopt},
      {"0x", std::nullopt},
      {"+", std::nullopt},
      {"0x1g", std::nullopt},
      {"", std::nullopt},
      {"++ab", std::nullopt},
      {"ab ", std::nullopt},
      {"10000000000000000", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_attachment_verifier_id(c.name), c.id);
    testing::TempDir dir;
    // The name goes into the JSON unescaped, which works because no case holds a quote or a
    // backslash. One bad name refuses the whole load.
    put(dir / "subnet.active.json", "{\"" + c.name + "\": \"1.2\"}");
    auto t = load_attachment_table(dir.path());
    if (c.id) {
      ASSERT_TRUE(t.ok()) << t.error();
      EXPECT_EQ(attachment_get(*t, *c.id), "1.2");
      EXPECT_EQ(t->entries.size(), 1u);
    } else {
      ASSERT_FALSE(t.ok());
      EXPECT_EQ(t.error(), dir / "subnet.active.json" + ": bad verifier id " + c.name);
    }
  }
}

TEST(AttachmentTable, LoadRefusals) {
  struct Case {
    std::string text;
    std::string reason_start;  // after "{path}: "
  } cases[] = {
      {"", "parse error at line 1, column 1"},
      {"[]", "invalid type: sequence, expected a map"},
      {"\"x\"", "invalid type: string, expected a map"},
      {"{\"0x1\": 5}", "invalid type: number, expected a string, at member \"0x1\""},
      {"{\"0x1\": null}", "invalid type: null, expected a string, at member \"0x1\""},
      {"{\"0x1\": \"a\"} x", "parse error at line 1, column 14"},
      {"{\"0x1\": \"a\",}", "parse error at line 1, column 13"},
      {"{\n\"0x1\": \"a\"\n\"0x2\"", "parse error at line 3, column 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    testing::TempDir dir;
    put(dir / "subnet.active.json", c.text);
    auto t = load_attachment_table(dir.path());
    ASSERT_FALSE(t.ok());
    const std::string prefix = dir / "subnet.active.json" + ": ";
    ASSERT_TRUE(t.error().starts_with(prefix)) << t.error();
    // Only the start of the reason is compared, so the parser may add detail after the position.
    EXPECT_TRUE(t.error().substr(prefix.size()).starts_with(c.reason_start)) << t.error();
  }
}

// Different spellings of one id collapse into one entry. 0x0a and 0xa are both 10, and "second"
// wins in either file order, which fits the names' byte order, not their place in the file. For an
// identical name repeated, the later value wins.
TEST(AttachmentTable, LoadAccepts) {
  struct Case {
    std::string text;
    std::map<uint64_t, std::string> entries;
  } cases[] = {
      {"{}", {}},
      {" \t\r\n{ }\n\n", {}},
      {R"({"0x0a": "first", "0xa": "second"})", {{10, "second"}}},
      {R"({"0xa": "second", "0x0a": "first"})", {{10, "second"}}},
      {R"({"0x1": "a", "0x1": "b"})", {{1, "b"}}},
      {R"({"0x1": ""})", {{1, ""}}},
      {R"({"2": "x\ty\u00e9", "1": "global"})", {{1, "global"}, {2, "x\ty\xc3\xa9"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    testing::TempDir dir;
    put(dir / "subnet.active.json", c.text);
    auto t = load_attachment_table(dir.path());
    ASSERT_TRUE(t.ok()) << t.error();
    EXPECT_EQ(t->entries, c.entries);
  }
}

TEST(AttachmentTable, UnreadableFileNamesPathAndCause) {
  testing::TempDir dir;
  // A directory in the file's place makes the read fail with EISDIR even for root, which a
  // permission change would not do.
  std::filesystem::create_directory(dir / "subnet.active.json");
  auto t = load_attachment_table(dir.path());
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error(), dir / "subnet.active.json" + ": " + errno_text(EISDIR));
}

TEST(AttachmentTable, WrittenLayout) {
  EXPECT_EQ(encode_attachment_entries({}), "{}");
  const std::string one = encode_attachment_entries({{255, "global"}});
  EXPECT_EQ(one, "{\n  \"0x00000000000000ff\": \"global\"\n}");
  // 2 for the brace and newline, 2 for the indent, 20 for the quoted name, 2 for the colon and
  // space, 8 for the quoted value and 2 for the end make 36, so there is no trailing newline.
  EXPECT_EQ(one.size(), 36u);
  // The larger id is passed first, yet entries come out in ascending id order.
  EXPECT_EQ(encode_attachment_entries({{UINT64_MAX, "b"}, {0x100, "1.2"}}),
            "{\n  \"0x0000000000000100\": \"1.2\",\n  \"0xffffffffffffffff\": \"b\"\n}");
  EXPECT_EQ(encode_attachment_entries({{1, std::string("q\"b\\s/\b\f\n\r\t\x01\x1f\x7f\xc3\xa9", 16)}}),
            "{\n  \"0x0000000000000001\": \"q\\\"b\\\\s/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xc3\xa9\"\n}");
}

TEST(AttachmentTable, NamesAreWrittenBackCanonical) {
  testing::TempDir dir;
  put(dir / "subnet.active.json", R"({"+AB": "1.2"})");
  auto t = load_attachment_table(dir.path());
  ASSERT_TRUE(t.ok()) << t.error();
  // Setting id 1 rewrites the whole file, so the loaded "+AB" also comes out in the padded form.
  ASSERT_TRUE(attachment_set(*t, 1, "global").ok());
  EXPECT_EQ(slurp(dir / "subnet.active.json"),
            "{\n  \"0x0000000000000001\": \"global\",\n  \"0x00000000000000ab\": \"1.2\"\n}");
  // What was written loads back to the same entries.
  auto again = load_attachment_table(dir.path());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->entries, t->entries);
}

TEST(AttachmentTable, Operations) {
  testing::TempDir dir;
  const std::string file = dir / "subnet.active.json";
  SystemFileOps system;
  FaultyFileOps ops(system);
  // Later calls take just the table, yet this counter sees their renames, so ops has to outlive
  // the table. A missing file loads as an empty table and isn't created.
  auto loaded = load_attachment_table(dir.path(), ops);
  ASSERT_TRUE(loaded.ok());
  AttachmentTable t = std::move(loaded).value();
  EXPECT_TRUE(t.entries.empty());
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(attachment_get(t, 7), std::nullopt);

  ASSERT_TRUE(attachment_set(t, 7, "1.2").ok());
  EXPECT_EQ(slurp(file), "{\n  \"0x0000000000000007\": \"1.2\"\n}");
  EXPECT_EQ(ops.calls(FileOp::Rename), 1u);

  // The same text is written again.
  ASSERT_TRUE(attachment_set(t, 7, "1.2").ok());
  EXPECT_EQ(ops.calls(FileOp::Rename), 2u);

  // The steps share one table and run in order, so "remove last" needs the entry "absent" added.
  // Set-if-absent answers true for an equal entry without writing, and false for a different one.
  // Removal needs both id and text to match. A rename count that stays the same shows that nothing
  // was written.
  struct Case {
    const char* what;
    std::function<Result<bool, SysError>()> op;
    bool answer;
    uint64_t renames;  // after the step
  } steps[] = {
      {"equal entry", [&] { return attachment_set_if_absent(t, 7, "1.2"); }, true, 2},
      {"other entry", [&] { return attachment_set_if_absent(t, 7, "1.3"); }, false, 2},
      {"absent", [&] { return attachment_set_if_absent(t, 8, "global"); }, true, 3},
      {"remove other scope", [&] { return attachment_remove(t, 7, "1.3"); }, false, 3},
      {"remove missing", [&] { return attachment_remove(t, 9, "1.2"); }, false, 3},
      {"remove", [&] { return attachment_remove(t, 7, "1.2"); }, true, 4},
      {"remove last", [&] { return attachment_remove(t, 8, "global"); }, true, 5},
  };
  for (auto& s : steps) {
    SCOPED_TRACE(s.what);
    auto r = s.op();
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, s.answer);
    EXPECT_EQ(ops.calls(FileOp::Rename), s.renames);
  }
  // Removing the last entry leaves an empty object on disk, not a deleted file.
  EXPECT_EQ(slurp(file), "{}");
  EXPECT_TRUE(t.entries.empty());
}

TEST(AttachmentTable, FailedWritesLeaveTableAndFile) {
  testing::TempDir dir;
  const std::string file = dir / "subnet.active.json";
  put(file, R"({"0x7": "1.2"})");
  SystemFileOps system;
  FaultyFileOps ops(system);
  auto loaded = load_attachment_table(dir.path(), ops);
  ASSERT_TRUE(loaded.ok());
  AttachmentTable t = std::move(loaded).value();

  // All three steps come before the new file has replaced the old one, so a failure at any of them
  // must leave both memory and disk as they were.
  for (FileOp failing : {FileOp::Write, FileOp::Fsync, FileOp::Rename}) {
    SCOPED_TRACE(std::string(file_op_name(failing)));
    ops.clear_faults();
    ops.inject(Fault{failing, "", 1, 0, EIO});
    EXPECT_FALSE(attachment_set(t, 9, "global").ok());
    EXPECT_EQ(attachment_get(t, 9), std::nullopt);
    EXPECT_FALSE(attachment_set(t, 7, "1.3").ok());
    EXPECT_EQ(attachment_get(t, 7), "1.2");
    auto absent = attachment_set_if_absent(t, 9, "global");
    EXPECT_FALSE(absent.ok());
    EXPECT_EQ(attachment_get(t, 9), std::nullopt);
    auto removed = attachment_remove(t, 7, "1.2");
    EXPECT_FALSE(removed.ok());
    EXPECT_EQ(attachment_get(t, 7), "1.2");
    // The short name "0x7" proves the file was never rewritten, since a successful write would
    // have padded it to sixteen digits.
    EXPECT_EQ(slurp(file), R"({"0x7": "1.2"})");
  }
  ops.clear_faults();
  // No temporary file may stay behind after the failed writes.
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_EQ(e.path().filename(), "subnet.active.json");
  }
}

// A file that landed without its directory flush is what the entries follow.
TEST(AttachmentTable, UnsyncedRenameKeepsEntriesWithTheFile) {
  testing::TempDir dir;
  SystemFileOps system;
  FaultyFileOps ops(system);
  auto loaded = load_attachment_table(dir.path(), ops);
  ASSERT_TRUE(loaded.ok());
  AttachmentTable t = std::move(loaded).value();
  // The second fsync of a durable write is the directory's.
  ops.fail_nth(FileOp::Fsync, 2, EIO);
  // The call reports an error although the rename has already landed, so a failed set doesn't
  // prove that the entry is absent.
  EXPECT_FALSE(attachment_set(t, 3, "global").ok());
  EXPECT_EQ(attachment_get(t, 3), "global");
  auto reloaded = load_attachment_table(dir.path());
  ASSERT_TRUE(reloaded.ok());
  EXPECT_EQ(reloaded->entries, t.entries);
}

}  // namespace
}  // namespace zev
