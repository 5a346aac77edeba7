/*
 * Checks a fault-injecting file layer against a real temporary directory. FaultyFileOps wraps a
 * SystemFileOps; a test arms rules on it by call number or by path, then makes calls and expects
 * them to fail, wait or go through. Rules must be armed before the calls they are meant to hit.
 * The power-loss table has a fixed order: create real files, start tracking, act, lose power,
 * compare the directory with what had been flushed. To learn whether a descriptor is really
 * closed, the tests ask the kernel with a direct fcntl, past the wrapper.
 */
#include "platform/faulty_file_ops.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "platform/file_test_support.h"
#include "platform/system_file_ops.h"

namespace zev {
namespace faulty_file_ops_test {
namespace {

using testing::TempDir;

class FaultyFileOpsTest : public ::testing::Test {
 protected:
  TempDir dir_;
  SystemFileOps system_;
  // Holds a reference to system_, so it must be declared after it: members are built in this order
  // and destroyed in reverse.
  FaultyFileOps faulty_{system_};

  // Opens through faulty_, so the open itself counts as a call and later calls on the descriptor
  // can be matched to this path. It returns a value, and gtest's ASSERT macros need a void
  // function, hence EXPECT.
  UniqueFd open_for_write(const std::string& path) {
    auto fd = open_fd(faulty_, path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_TRUE(fd.ok());
    return std::move(fd).value();
  }
};

TEST_F(FaultyFileOpsTest, FaultsFollowTheDescriptorsOfTheirPath) {
  std::string a = dir_ / "a";
  std::string b = dir_ / "b";
  faulty_.fail_path(FileOp::Fsync, a, EIO);
  UniqueFd fa = open_for_write(a);
  UniqueFd fb = open_for_write(b);
  EXPECT_FALSE(faulty_.fsync(fa.get()).ok());
  EXPECT_TRUE(faulty_.fsync(fb.get()).ok());
  // Every call on the path fails, also through a duplicate and through openat.
  auto d = faulty_.dup(fa.get());
  ASSERT_TRUE(d.ok());
  // The duplicate is a bare number; wrapping it together with faulty_ gives it an owner that
  // closes it through the same layer.
  UniqueFd dup_fd(*d, faulty_);
  auto err1 = faulty_.fsync(dup_fd.get());
  ASSERT_FALSE(err1.ok());
  EXPECT_EQ(err1.error().path, a);
  auto dirfd = open_fd(faulty_, dir_.path(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_TRUE(dirfd.ok());
  // The name is relative here, so the rule for the full path can match only if the directory
  // descriptor is resolved back to its own path.
  auto at = faulty_.openat(dirfd->get(), "a", O_RDONLY | O_CLOEXEC, 0);
  ASSERT_TRUE(at.ok());
  UniqueFd at_fd(*at, faulty_);
  EXPECT_FALSE(faulty_.fsync(at_fd.get()).ok());
  // Failed calls count too: fa, fb, the duplicate and the openat descriptor make 4.
  EXPECT_EQ(faulty_.calls(FileOp::Fsync), 4u);
}

// A delay slows a call down without failing it; a failure armed for the
// same call still applies after the wait.
TEST_F(FaultyFileOpsTest, ADelayedCallRunsAndKeepsItsOtherFaults) {
  std::string a = dir_ / "a";
  UniqueFd fa = open_for_write(a);
  faulty_.delay_nth(FileOp::Fsync, a, 1, std::chrono::milliseconds(1));
  faulty_.delay_nth(FileOp::Fsync, a, 2, std::chrono::milliseconds(1));
  // This rule counts fsync calls whatever their path, while the delays above count calls on one
  // path. With a single file the two counts agree, so call 2 gets both the wait and the EIO.
  faulty_.fail_nth(FileOp::Fsync, 2, EIO);
  EXPECT_TRUE(faulty_.fsync(fa.get()).ok());
  auto second = faulty_.fsync(fa.get());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().code, EIO);
  EXPECT_TRUE(faulty_.fsync(fa.get()).ok());
  EXPECT_EQ(faulty_.calls(FileOp::Fsync), 3u);
}

TEST_F(FaultyFileOpsTest, FailingCloseStillReleasesTheDescriptor) {
  UniqueFd fd = open_for_write(dir_ / "f");
  int raw = fd.get();
  // After a failed close the number must not be closed again, since the kernel may already have
  // handed it to another open. The error is reported, yet the descriptor is gone from both the
  // owner and the process.
  faulty_.fail_nth(FileOp::Close, 1, EIO);
  auto r = fd.close();
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(fd.valid());
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
}


// Power-loss mode: after lose_power the real directory holds what was
// durable, the starting file "a" ("old") included.
std::optional<std::string> read_text(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST_F(FaultyFileOpsTest, PowerLossKeepsOnlyWhatWasFlushed) {
  using Files = std::map<std::string, std::optional<std::string>>;
  // Short helpers bound to one case's ops and directory, so that a case reads as a list of file
  // operations on plain names.
  struct Ctx {
    FaultyFileOps& ops;
    std::string dir;
    std::string at(const std::string& name) const { return join_path(dir, name); }
    UniqueFd open(const std::string& name, int flags) {
      auto fd = open_fd(ops, at(name), flags | O_CLOEXEC, 0600);
      EXPECT_TRUE(fd.ok());
      return std::move(fd).value();
    }
    void write(const UniqueFd& fd, const std::string& text) {
      ASSERT_TRUE(write_all(ops, fd.get(), as_bytes(text)).ok());
    }
    void sync(const UniqueFd& fd) { ASSERT_TRUE(ops.fsync(fd.get()).ok()); }
    // An empty name means the case's top directory, whose flush makes creations, renames and
    // unlinks in it durable.
    void sync_dir(const std::string& name = "") {
      ASSERT_TRUE(flush_directory(ops, name.empty() ? dir : at(name)).ok());
    }
  };
  struct Case {
    const char* name;
    std::function<void(Ctx&)> act;
    Files want;
    // Set where reading a file inside is not proof enough: a missing file looks the same whether
    // or not its directory survived.
    const char* gone_dir = nullptr;
  };
  const int kAppend = O_WRONLY | O_APPEND;
  const int kCreate = O_WRONLY | O_CREAT | O_TRUNC;
  const Case cases[] = {
      {"unflushed append dropped", [&](Ctx& c) { c.write(c.open("a", kAppend), "new"); }, {{"a", "old"}}},
      {"flushed append kept",
       [&](Ctx& c) {
         // One descriptor is kept across the sync so that "new" falls before it and "lost" after
         // it.
         UniqueFd fd = c.open("a", kAppend);
         c.write(fd, "new");
         c.sync(fd);
         c.write(fd, "lost");
       },
       {{"a", "oldnew"}}},
      {"truncation undone", [&](Ctx& c) { ASSERT_TRUE(c.ops.ftruncate(c.open("a", O_WRONLY).get(), 1).ok()); },
       {{"a", "old"}}},
      {"open with O_TRUNC undone", [&](Ctx& c) { c.write(c.open("a", kCreate), "x"); }, {{"a", "old"}}},
      {"new file without its directory flushed is gone",
       [&](Ctx& c) {
         UniqueFd fd = c.open("b", kCreate);
         c.write(fd, "x");
         c.sync(fd);
       },
       {{"a", "old"}, {"b", std::nullopt}}},
      {"new file with its directory flushed keeps flushed bytes only",
       [&](Ctx& c) {
         // The name is flushed but the data is not, so "b" survives as an empty file.
         c.write(c.open("b", kCreate), "x");
         c.sync_dir();
       },
       {{"b", ""}}},
      {"rename without a directory flush brings the old target back",
       [&](Ctx& c) {
         UniqueFd fd = c.open("tmp", kCreate);
         c.write(fd, "new");
         c.sync(fd);
         // Makes "tmp" durable under its own name first. Only the rename is then left to undo,
         // which gives "old" in "a" and "new" in "tmp".
         c.sync_dir();
         ASSERT_TRUE(c.ops.rename(c.at("tmp"), c.at("a")).ok());
       },
       {{"a", "old"}, {"tmp", "new"}}},
      {"rename with the directory flushed stays",
       [&](Ctx& c) {
         UniqueFd fd = c.open("tmp", kCreate);
         c.write(fd, "new");
         c.sync(fd);
         ASSERT_TRUE(c.ops.rename(c.at("tmp"), c.at("a")).ok());
         c.sync_dir();
       },
       {{"a", "new"}, {"tmp", std::nullopt}}},
      {"unlink undone", [&](Ctx& c) { ASSERT_TRUE(c.ops.unlink(c.at("a")).ok()); }, {{"a", "old"}}},
      {"unlink flushed",
       [&](Ctx& c) {
         ASSERT_TRUE(c.ops.unlink(c.at("a")).ok());
         c.sync_dir();
       },
       {{"a", std::nullopt}}},
      {"new directory takes its flushed files along",
       [&](Ctx& c) {
         ASSERT_TRUE(c.ops.mkdir(c.at("d"), 0700).ok());
         UniqueFd fd = c.open("d/f", kCreate);
         c.write(fd, "x");
         c.sync(fd);
         // Flushes the entry of "f" inside "d", but nothing flushes the entry of "d" in its
         // parent, so the whole directory goes.
         c.sync_dir("d");
       },
       {{"d/f", std::nullopt}},
       "d"},
      {"new directory flushed in its parent keeps them",
       [&](Ctx& c) {
         // Flushes the parent of each level it makes, so "d" and "d/e" are durable before "f" is
         // created.
         ASSERT_TRUE(create_directories_durably(c.ops, c.at("d/e"), 0700).ok());
         UniqueFd fd = c.open("d/e/f", kCreate);
         c.write(fd, "x");
         c.sync(fd);
         c.sync_dir("d/e");
       },
       {{"d/e/f", "x"}}},
      {"removed tree comes back",
       [&](Ctx& c) { ASSERT_TRUE(remove_tree(c.ops, c.at("s")).ok()); },
       {{"s/f", "inner"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir, stash;
    ASSERT_TRUE(create_directories(system_, dir / "s", 0700).ok());
    std::ofstream(dir / "a") << "old";
    std::ofstream(dir / "s/f") << "inner";
    FaultyFileOps ops(system_);
    // Tracking starts after the starting files are written and closed, so they count as already
    // durable.
    ops.track_power_loss(stash.path());
    Ctx ctx{ops, dir.path()};
    c.act(ctx);
    ops.lose_power();
    for (const auto& [name, text] : c.want) EXPECT_EQ(read_text(dir / name), text) << name;
    if (c.gone_dir != nullptr) {
      EXPECT_FALSE(std::filesystem::exists(dir / c.gone_dir));
    }
    // Whatever tracking put aside must be cleaned up by lose_power.
    EXPECT_TRUE(std::filesystem::is_empty(stash.path()));
  }
}

TEST_F(FaultyFileOpsTest, CutPowerFailsEveryLaterCall) {
  // One call may still succeed. The open uses it up, and power_cut() turns true with the write
  // that is refused.
  faulty_.cut_power_after(1);
  UniqueFd fd = open_for_write(dir_ / "f");  // call 1
  EXPECT_FALSE(faulty_.power_cut());
  auto w = faulty_.write(fd.get(), as_bytes(std::string("x")));
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().code, EIO);
  EXPECT_TRUE(faulty_.power_cut());
  EXPECT_FALSE(faulty_.stat(dir_ / "f").ok());
  const int raw = fd.get();
  fd.reset();  // close still releases it
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
}

// A test's small free-space answer stands in for the file system's on
// every path that exists; a missing path and an injected fault still fail.
TEST_F(FaultyFileOpsTest, StatvfsAnswersWhatTheTestSays) {
  auto real = faulty_.statvfs(dir_.path());
  ASSERT_TRUE(real.ok());
  EXPECT_GT(real->block_size, 0u);
  const FsSpace small{512, 4096, 3, 10};
  faulty_.set_space(small);
  auto told = faulty_.statvfs(dir_.path());
  ASSERT_TRUE(told.ok());
  EXPECT_EQ(told->free_bytes, 4096u);
  EXPECT_EQ(told->free_inodes, 3u);
  auto missing = faulty_.statvfs(dir_ / "none");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code, ENOENT);
  // The three statvfs calls made so far don't count, as numbering starts when the rule is armed.
  faulty_.fail_nth(FileOp::Statvfs, 1, EIO);
  auto failed = faulty_.statvfs(dir_.path());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "statvfs " + dir_.path() + ": Input/output error");
  // Clearing the answer brings the file system's own figures back.
  faulty_.set_space(std::nullopt);
  EXPECT_EQ(faulty_.statvfs(dir_.path())->block_size, real->block_size);
}

}  // namespace
}  // namespace faulty_file_ops_test
}  // namespace zev
