/*
 * Checks the helpers built on the basic file calls: error texts, path splitting, complete reads
 * and writes, flushing, and making or removing directory trees. The tests mostly run a helper over
 * a FaultyFileOps, which cuts writes short or injects errors at chosen calls, then compare both
 * the outcome and the number of calls made. Those counts tell a retry from a give-up and one large
 * read from many small ones. Where faults and counts carry over between rounds, they are cleared
 * first.
 */
#include "platform/file_ops.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/faulty_file_ops.h"
#include "platform/file_test_support.h"
#include "platform/system_file_ops.h"

namespace zev {
namespace file_ops_test {
namespace {

using testing::TempDir;
using testing::read_text;
using testing::write_text;

TEST(SysError, MessageNamesOperationPathAndSystemText) {
  EXPECT_EQ((SysError{"fsync", "/x/y", EIO}.message()), "fsync /x/y: Input/output error");
  EXPECT_EQ((SysError{"fsync", "", EIO}.message()), "fsync: Input/output error");
  EXPECT_EQ(errno_text(SysError{"open", "/a", ENOENT}.code), "No such file or directory");
  // `at` only fills a missing path; it never overwrites a known one.
  EXPECT_EQ((SysError{"write", "", EIO}.at("/f").path), "/f");
  EXPECT_EQ((SysError{"write", "/g", EIO}.at("/f").path), "/g");
}

TEST(PathText, ParentFileNameAndJoin) {
  struct Case {
    const char* path;
    std::optional<std::string> parent;
    const char* name;
  };
  // An empty parent and no parent are different answers. "a" has the parent "", the working
  // directory, while for "/", ".", "/a/.." and "" no parent can be told from the text.
  const Case cases[] = {
      {"/a/b/c", "/a/b", "c"},   {"/a/b/c/", "/a/b", "c"}, {"/a", "/", "a"},
      {"a", "", "a"},            {"a/b", "a", "b"},        {"/", std::nullopt, ""},
      {"/a/..", std::nullopt, ".."}, {".", std::nullopt, "."}, {"//a//b", "//a", "b"},
      {"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parent_path(c.path), c.parent) << c.path;
    EXPECT_EQ(file_name(c.path), c.name) << c.path;
  }
  EXPECT_EQ(join_path("/a", "b"), "/a/b");
  EXPECT_EQ(join_path("/a/", "b"), "/a/b");
  // An absolute second part replaces the first instead of being appended to it.
  EXPECT_EQ(join_path("/a", "/b"), "/b");
  EXPECT_EQ(join_path("", "b"), "b");
}

class FileOpsTest : public ::testing::Test {
 protected:
  TempDir dir_;
  SystemFileOps system_;
  FaultyFileOps faulty_{system_};

  // Opening through faulty_ lets later errors on the descriptor carry the file's path.
  UniqueFd open_for_write(const std::string& path) {
    auto fd = open_fd(faulty_, path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_TRUE(fd.ok());
    return std::move(fd).value();
  }
};

TEST_F(FileOpsTest, WriteAllFinishesAfterShortWritesAndInterruptions) {
  std::string path = dir_ / "f";
  UniqueFd fd = open_for_write(path);
  // The numbers count write calls, the interrupted one included. Of 20 bytes, call 1 takes 3, call
  // 2 none and call 3 takes 1, which leaves 16 for call 4.
  faulty_.short_write_nth(1, 3);
  faulty_.fail_nth(FileOp::Write, 2, EINTR);
  faulty_.short_write_nth(3, 1);
  std::string text = "hello, durable world";
  ASSERT_TRUE(write_all(faulty_, fd.get(), as_bytes(text)).ok());
  EXPECT_EQ(read_text(path), text);
  // 3 bytes, EINTR, 1 byte, then the rest in one call.
  EXPECT_EQ(faulty_.calls(FileOp::Write), 4u);
}

TEST_F(FileOpsTest, WriteAllReportsFailureWithTheFilePath) {
  std::string path = dir_ / "f";
  UniqueFd fd = open_for_write(path);
  // The first call moves 2 of the 6 bytes, so the failure comes midway. The message must still
  // name the file, though write_all is given only a descriptor.
  faulty_.fail_nth(FileOp::Write, 2, ENOSPC);
  faulty_.short_write_nth(1, 2);
  auto r = write_all(faulty_, fd.get(), as_bytes(std::string("abcdef")));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "write " + path + ": No space left on device");
}

TEST_F(FileOpsTest, WriteThatMovesNothingIsAnErrorNotALoop) {
  UniqueFd fd = open_for_write(dir_ / "f");
  // A write that returns 0 sets no errno and makes no progress; retrying could go on forever, so
  // it is turned into EIO.
  faulty_.short_write_nth(1, 0);
  auto r = write_all(faulty_, fd.get(), as_bytes(std::string("abc")));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(EIO));
  // The offset lies past the end of the empty file, which is allowed: the 5 bytes before it become
  // a hole that reads as zeros.
  auto p = pwrite_all(system_, fd.get(), as_bytes(std::string("xyz")), 5);
  EXPECT_TRUE(p.ok());
}

TEST_F(FileOpsTest, FullFlushRetriesInterruptionsOnly) {
  UniqueFd fd = open_for_write(dir_ / "f");
  // Calls 1 to 3 are interrupted and the fourth goes through, hence the count of 4.
  faulty_.fail_run(FileOp::Fsync, 1, 3, EINTR);
  EXPECT_TRUE(full_flush(faulty_, fd.get()).ok());
  EXPECT_EQ(faulty_.calls(FileOp::Fsync), 4u);

  // A rule counts only the calls made after it was armed.
  faulty_.fail_nth(FileOp::Fsync, 1, EIO);
  auto r = full_flush(faulty_, fd.get());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(EIO));
  EXPECT_EQ(faulty_.calls(FileOp::Fsync), 5u);  // no retry of a real error
}

TEST_F(FileOpsTest, ReadAllCappedAcceptsUpToTheCapAndRefusesMore) {
  const size_t cap = 40000;  // crosses the reader's internal chunk sizes
  struct Case {
    size_t size;
    bool ok;
  };
  // The cap is inclusive: 40000 bytes are accepted and 40001 refused. The empty file must come
  // back as an empty result, not as an error.
  for (Case c : {Case{0, true}, Case{1, true}, Case{16384, true}, Case{cap - 1, true},
                 Case{cap, true}, Case{cap + 1, false}, Case{3 * cap, false}}) {
    std::string path = dir_ / ("f" + std::to_string(c.size));
    write_text(path, std::string(c.size, 'x'));
    auto fd = open_fd(faulty_, path, O_RDONLY | O_CLOEXEC);
    ASSERT_TRUE(fd.ok());
    faulty_.clear_faults();
    // The call count must start at 0 for each size, or the check that nothing was read would see
    // earlier rounds.
    faulty_.clear_log();
    // An accepted file has its second read interrupted, so the loop must resume without losing or
    // repeating bytes.
    faulty_.fail_nth(FileOp::Read, 2, EINTR);
    auto r = read_all_capped(faulty_, fd->get(), cap);
    EXPECT_EQ(r.ok(), c.ok) << c.size;
    if (r.ok()) {
      EXPECT_EQ(r->size(), c.size);
    } else {
      EXPECT_TRUE(r.error().is(EFBIG));
      // A regular file over the cap is refused by its size, unread.
      EXPECT_EQ(faulty_.calls(FileOp::Read), 0u) << c.size;
    }
  }
}

// A regular file is read whole in one call plus the one that sees its end;
// without its size (fstat failing) it still comes back whole, in more calls.
TEST_F(FileOpsTest, ReadAllTakesARegularFileInOneRead) {
  std::string content(300 * 1024 + 7, '\0');
  // The pattern repeats every 26 bytes, which doesn't divide a power of two, so a block of such a
  // size that is lost or doubled would shift the letters and show.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
  write_text(dir_ / "big", content);
  struct Case {
    const char* name;
    bool fstat_fails;
    // Expected read calls, the last one returning 0 at the end of the file. The larger number
    // depends on how the reader sizes its buffers when it doesn't know the length, so a change
    // there changes it.
    uint64_t reads;
  };
  for (Case c : {Case{"sized", false, 2}, Case{"unsized", true, 6}}) {
    SCOPED_TRACE(c.name);
    auto fd = open_fd(faulty_, dir_ / "big", O_RDONLY | O_CLOEXEC);
    ASSERT_TRUE(fd.ok());
    faulty_.clear_faults();
    faulty_.clear_log();
    // The size only helps to choose the buffer, so failing to get it must not fail the read.
    if (c.fstat_fails) faulty_.fail_nth(FileOp::Fstat, 1, EIO);
    auto r = read_all(faulty_, fd->get());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(as_chars(*r), content);
    EXPECT_EQ(faulty_.calls(FileOp::Read), c.reads);
  }
}

TEST_F(FileOpsTest, ReadIntoStopsAtBufferOrEndOfFile) {
  std::string content(200, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
  write_text(dir_ / "long", content);
  write_text(dir_ / "short", "abc");
  Bytes buf(130);
  {
    auto fd = open_fd(system_, dir_ / "long", O_RDONLY | O_CLOEXEC);
    ASSERT_TRUE(fd.ok());
    auto n = read_into(system_, fd->get(), buf);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, 130u);
    EXPECT_EQ(as_chars(buf), content.substr(0, 130));
    // The rest is still unread.
    uint8_t next = 0;
    ASSERT_EQ(::read(fd->get(), &next, 1), 1);
    EXPECT_EQ(next, static_cast<uint8_t>(content[130]));
  }
  {
    auto fd = open_fd(system_, dir_ / "short", O_RDONLY | O_CLOEXEC);
    ASSERT_TRUE(fd.ok());
    // Reaching the end early is a success, and the count tells how much of the buffer is valid.
    // The buffer is reused from the longer file, so what lies past the 3 bytes has no meaning.
    auto n = read_into(system_, fd->get(), buf);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, 3u);
  }
}

TEST_F(FileOpsTest, ScopedDefaultInjectsAndRestores) {
  FileOps* before = &default_file_ops();
  {
    ScopedFileOps scoped(faulty_);
    EXPECT_EQ(&default_file_ops(), &faulty_);
    // This rule exists only in faulty_, so getting EROFS from the default proves that the call
    // went there. It stays armed, and the same mkdir succeeds below because the default has been
    // put back.
    faulty_.fail_path(FileOp::Mkdir, dir_ / "x", EROFS);
    EXPECT_TRUE(default_file_ops().mkdir(dir_ / "x", 0700).error().is(EROFS));
  }
  EXPECT_EQ(&default_file_ops(), before);
  EXPECT_TRUE(default_file_ops().mkdir(dir_ / "x", 0700).ok());
}

TEST_F(FileOpsTest, CreateDirectoriesMakesEveryLevelAndRefusesAFileInTheWay) {
  std::string deep = dir_ / "a/b/c";
  ASSERT_TRUE(create_directories(system_, deep, 0755).ok());
  struct stat st;
  ASSERT_EQ(::stat(deep.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_TRUE(create_directories(system_, deep, 0755).ok());  // existing is fine

  ASSERT_EQ(::symlink((dir_ / "a").c_str(), (dir_ / "link").c_str()), 0);
  // A link to a directory is accepted as a middle level, and the new directory appears under the
  // real "a".
  EXPECT_TRUE(create_directories(system_, dir_ / "link/b/d", 0755).ok());
  EXPECT_EQ(::stat((dir_ / "a/b/d").c_str(), &st), 0);

  write_text(dir_ / "file", "x");
  auto r = create_directories(system_, dir_ / "file/sub", 0755);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(ENOTDIR));
}

// Each new directory's entry is flushed in its parent right after the mkdir;
// directories that already exist cost nothing, and a failed flush is the
// caller's error.
TEST_F(FileOpsTest, CreateDirectoriesDurablyFlushesTheParentOfEachNewOne) {
  FaultyFileOps ops(system_);
  // Made through system_, so "a" already exists when the durable call runs and its own parent
  // needs no flush.
  ASSERT_TRUE(create_directories(system_, dir_ / "a", 0755).ok());
  ops.clear_log();
  ASSERT_TRUE(create_directories_durably(ops, dir_ / "a/b/c", 0755).ok());
  std::vector<std::string> changes;
  // Keeps the entries that begin with mkdir or fsync, so the lookups in between don't matter. The
  // order does: a parent is flushed before the next level is made in it.
  for (const std::string& call : ops.log()) {
    if (call.rfind("mkdir", 0) == 0 || call.rfind("fsync", 0) == 0) changes.push_back(call);
  }
  EXPECT_EQ(changes, (std::vector<std::string>{"mkdir " + (dir_ / "a/b"), "fsync " + (dir_ / "a"),
                                               "mkdir " + (dir_ / "a/b/c"), "fsync " + (dir_ / "a/b")}));
  ops.clear_log();
  ASSERT_TRUE(create_directories_durably(ops, dir_ / "a/b/c", 0755).ok());
  EXPECT_EQ(ops.calls(FileOp::Fsync), 0u);
  // "a/b/c" exists, so creating "d" inside it leads to exactly this flush.
  ops.fail_path(FileOp::Fsync, dir_ / "a/b/c", EIO);
  auto r = create_directories_durably(ops, dir_ / "a/b/c/d", 0755);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "fsync " + (dir_ / "a/b/c") + ": Input/output error");
}

TEST_F(FileOpsTest, RemoveTreeNeverFollowsLinks) {
  TempDir outside;
  write_text(outside / "keep", "precious");
  ASSERT_TRUE(create_directories(system_, dir_ / "t/sub", 0700).ok());
  write_text(dir_ / "t/sub/f", "x");
  // The link sits inside the tree to be removed. Following it would delete the file "keep"
  // outside; the link itself has to go, or "t/sub" could not be emptied.
  ASSERT_EQ(::symlink(outside.path().c_str(), (dir_ / "t/sub/out").c_str()), 0);
  ASSERT_TRUE(remove_tree(system_, dir_ / "t").ok());
  EXPECT_TRUE(testing::list_names(dir_.path()).empty());
  EXPECT_EQ(read_text(outside / "keep"), "precious");
  // Removing what isn't there succeeds, so a removal can be repeated.
  EXPECT_TRUE(remove_tree(system_, dir_ / "missing").ok());
}

}  // namespace
}  // namespace file_ops_test
}  // namespace zev
