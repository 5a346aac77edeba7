/*
 * Exercises the checks made on files and directories before they are relied on: who owns them, who
 * may write to them, what kind of object they are, and whether a directory above them could be
 * changed by others. Most tests build real files, links and directories in a temporary directory
 * and compare the verdict with a table. Modes are set with chmod after creation where the umask
 * could alter them. Failures that are hard to provoke for real are injected by passing a
 * FaultyFileOps, and the parts that need a foreign owner run only as root.
 */
#include "platform/file_checks.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/faulty_file_ops.h"
#include "platform/file_test_support.h"
#include "platform/system_file_ops.h"

namespace zev {
namespace {

using testing::TempDir;
using testing::running_as_root;
using testing::write_text;

// Serves as both user and group for things that must not belong to the running account. It is used
// only in branches that run as root, because giving a file away needs that privilege.
constexpr uid_t kNobody = 65534;

// Uses lstat, so a link is described itself and not its target. On failure it records the error
// and returns an empty FileStat, which lets the calling test go on.
FileStat stat_of(const std::string& path) {
  SystemFileOps ops;
  auto st = ops.lstat(path);
  EXPECT_TRUE(st.ok()) << path;
  return st.ok() ? *st : FileStat{};
}

class FileChecksTest : public ::testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(FileChecksTest, ModeAndOwnerPredicates) {
  struct Case {
    mode_t mode;
    bool group_or_other;
    bool writable;
  };
  // The two predicates differ in the bits they look at. 0640 and 0610 grant something to the group
  // but no write, so only the first holds; 0620 and 0602 grant write to group or other, so both
  // do.
  const Case cases[] = {{0600, false, false}, {0700, false, false}, {0400, false, false},
                        {0640, true, false},  {0604, true, false},  {0610, true, false},
                        {0620, true, true},   {0602, true, true},   {0666, true, true}};
  std::string f = dir_ / "f";
  write_text(f, "x");
  for (const auto& c : cases) {
    // chmod is not filtered by the umask, so the file gets exactly the mode in the table.
    ASSERT_EQ(::chmod(f.c_str(), c.mode), 0);
    FileStat st = stat_of(f);
    EXPECT_EQ(has_group_or_other_bits(st), c.group_or_other) << std::oct << c.mode;
    EXPECT_EQ(is_group_or_other_writable(st), c.writable) << std::oct << c.mode;
    EXPECT_TRUE(owned_by_effective_user(st));
  }
  if (running_as_root()) {
    ASSERT_EQ(::chown(f.c_str(), kNobody, kNobody), 0);
    EXPECT_FALSE(owned_by_effective_user(stat_of(f)));
  }
}

TEST_F(FileChecksTest, OpenRegularFileAcceptsPlainFilesInBlockingMode) {
  write_text(dir_ / "f", "secret");
  auto fd = open_regular_file(dir_ / "f");
  ASSERT_TRUE(fd.ok()) << fd.error().message();
  // A descriptor left in non-blocking mode would surprise later readers, so the flag must be
  // absent however the open avoided hanging.
  int flags = ::fcntl(fd->get(), F_GETFL);
  EXPECT_EQ(flags & O_NONBLOCK, 0);
  EXPECT_EQ(flags & O_ACCMODE, O_RDONLY);
  EXPECT_NE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, 0);
  SystemFileOps ops;
  auto bytes = read_all(ops, fd->get());
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(as_chars(*bytes), "secret");
}

TEST_F(FileChecksTest, OpenRegularFileRefusesEverythingElse) {
  using K = OpenRegularError::Kind;
  write_text(dir_ / "target", "x");
  ASSERT_EQ(::symlink((dir_ / "target").c_str(), (dir_ / "link").c_str()), 0);
  ASSERT_EQ(::mkdir((dir_ / "dir").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("/dev/null", (dir_ / "devlink").c_str()), 0);
  struct Case {
    std::string path;
    bool follow;
    bool ok;
    // Compared only when the open is refused; the value in an accepted row is a filler.
    K kind;
  };
  // The "devlink" rows show what following changes: unfollowed it is refused as a link, followed
  // it is refused because the target is a device.
  const Case cases[] = {
      {dir_ / "link", false, false, K::Symlink},
      {dir_ / "link", true, true, K::Sys},
      {dir_ / "dir", false, false, K::NotRegular},
      {"/dev/null", false, false, K::NotRegular},
      {dir_ / "devlink", true, false, K::NotRegular},
      {dir_ / "devlink", false, false, K::Symlink},
      {dir_ / "missing", false, false, K::Sys},
  };
  for (const auto& c : cases) {
    OpenRegularOptions opts;
    opts.follow_symlinks = c.follow;
    auto r = open_regular_file(c.path, opts);
    ASSERT_EQ(r.ok(), c.ok) << c.path;
    if (!c.ok) {
      EXPECT_EQ(r.error().kind, c.kind) << c.path;
      // The error names the path the caller gave, so a followed "devlink" is reported as such and
      // not as /dev/null.
      EXPECT_EQ(r.error().path, c.path);
    }
  }
  auto missing = open_regular_file(dir_ / "missing");
  EXPECT_TRUE(missing.error().sys.is(ENOENT));
  EXPECT_EQ(missing.error().message(), "open " + dir_ / "missing" + ": No such file or directory");
}

TEST_F(FileChecksTest, PlantedFifoIsRefusedWithoutHanging) {
  std::string fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The FIFO is tried directly and through a followed link, since both routes end in opening it.
  // The child exits with 0 only if both are refused as not regular.
  ASSERT_EQ(::symlink(fifo.c_str(), (dir_ / "fifolink").c_str()), 0);
  // In a child with an alarm: a blocking open (no writer) would be killed
  // by SIGALRM instead of hanging the suite.
  EXPECT_EXIT(
      {
        ::alarm(10);
        OpenRegularOptions follow;
        follow.follow_symlinks = true;
        auto a = open_regular_file(fifo);
        auto b = open_regular_file(dir_ / "fifolink", follow);
        bool refused = !a.ok() && a.error().kind == OpenRegularError::Kind::NotRegular &&
                       !b.ok() && b.error().kind == OpenRegularError::Kind::NotRegular;
        std::exit(refused ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(FileChecksTest, FoundUnsafeAncestors) {
  using K = AncestorProblem::Kind;
  SystemFileOps ops;
  // Problems are reported with resolved paths, and the temporary directory may itself lie behind a
  // link, so expected paths are resolved too.
  auto canon = [&](const std::string& p) { return *ops.realpath(p); };
  ASSERT_EQ(::mkdir((dir_ / "safe").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir_ / "open").c_str(), 0700), 0);
  // mkdir's mode passes through the umask: with 022, 0777 would become 0755 and there would be no
  // problem to find.
  ASSERT_EQ(::chmod((dir_ / "open").c_str(), 0777), 0);
  ASSERT_EQ(::mkdir((dir_ / "sticky").c_str(), 0700), 0);
  // With the sticky bit, others may add entries but can't rename or remove ours, so this directory
  // is accepted although everyone can write to it.
  ASSERT_EQ(::chmod((dir_ / "sticky").c_str(), 01777), 0);
  ASSERT_EQ(::mkdir((dir_ / "group").c_str(), 0700), 0);
  // The setgid bit gives no such protection. It must also show up in the reported mode, 02775 and
  // not 0775.
  ASSERT_EQ(::chmod((dir_ / "group").c_str(), 02775), 0);
  ASSERT_EQ(::mkdir((dir_ / "safe/inner").c_str(), 0700), 0);
  ASSERT_EQ(::symlink((dir_ / "open").c_str(), (dir_ / "link").c_str()), 0);

  struct Case {
    std::string dir;
    std::optional<K> kind;
    std::string where;
    uint32_t mode;
  };
  const Case cases[] = {
      {dir_ / "safe/state", std::nullopt, "", 0},
      {dir_ / "safe/inner/state", std::nullopt, "", 0},
      {dir_ / "sticky/state", std::nullopt, "", 0},
      {dir_ / "open/state", K::WritableWithoutSticky, dir_ / "open", 0777},
      {dir_ / "group/state", K::WritableWithoutSticky, dir_ / "group", 02775},
      // Missing levels are stepped over up to the nearest existing one.
      {dir_ / "open/x/y/state", K::WritableWithoutSticky, dir_ / "open", 0777},
      // A link in the path is resolved: the real directory is what counts.
      {dir_ / "link/state", K::WritableWithoutSticky, dir_ / "open", 0777},
      // A problem above the directory's own parent is found too.
      {dir_ / "open/sub", K::WritableWithoutSticky, dir_ / "open", 0777},
  };
  // The table holds only path strings, so this directory is made in time for its row. It is 0700
  // itself, which leaves its parent "open" as the problem.
  ASSERT_EQ(::mkdir((dir_ / "open/sub").c_str(), 0700), 0);
  for (const auto& c : cases) {
    auto r = find_unsafe_ancestor(c.dir);
    ASSERT_TRUE(r.ok()) << c.dir;
    // Has to be fatal: the lines below dereference the optional.
    ASSERT_EQ(r->has_value(), c.kind.has_value()) << c.dir;
    if (c.kind) {
      EXPECT_EQ((*r)->kind, *c.kind) << c.dir;
      EXPECT_EQ((*r)->path, canon(c.where)) << c.dir;
      EXPECT_EQ((*r)->mode, c.mode) << c.dir;
    }
  }
  // The same directory one level deeper sees the problem two levels up.
  auto deeper = find_unsafe_ancestor(dir_ / "open/sub/state");
  ASSERT_TRUE(deeper.ok());
  ASSERT_TRUE(deeper->has_value());
  EXPECT_EQ((*deeper)->path, canon(dir_ / "open"));
}

TEST_F(FileChecksTest, AncestorOwnedByAnotherAccountIsFound) {
  if (!running_as_root()) GTEST_SKIP() << "needs root to chown the fixture";
  // 0755 gives no write access to group or other, so the owner is the only ground for a finding.
  ASSERT_EQ(::mkdir((dir_ / "theirs").c_str(), 0755), 0);
  ASSERT_EQ(::chown((dir_ / "theirs").c_str(), kNobody, kNobody), 0);
  auto r = find_unsafe_ancestor(dir_ / "theirs/state");
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->kind, AncestorProblem::Kind::ForeignOwner);
  EXPECT_EQ((*r)->owner, kNobody);
  // Root-owned ancestors (all of /tmp's) are accepted.
  auto mine = find_unsafe_ancestor(dir_ / "state");
  ASSERT_TRUE(mine.ok());
  EXPECT_FALSE(mine->has_value());
}

TEST_F(FileChecksTest, AncestorQueryFailuresAreReported) {
  SystemFileOps system;
  FaultyFileOps faulty(system);
  faulty.fail_nth(FileOp::Realpath, 1, EACCES);
  auto r = find_unsafe_ancestor(dir_ / "state", faulty);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(EACCES));
  faulty.clear_faults();
  // The rule can be met only if the check looks at the root itself, so this also shows that it
  // doesn't stop at a lower ancestor.
  faulty.fail_path(FileOp::Lstat, "/", EIO);
  r = find_unsafe_ancestor(dir_ / "state", faulty);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().path, "/");
}

TEST_F(FileChecksTest, InspectPrivateDirectory) {
  using K = DirectoryState::Kind;
  ASSERT_EQ(::mkdir((dir_ / "mine").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir_ / "shared").c_str(), 0700), 0);
  ASSERT_EQ(::chmod((dir_ / "shared").c_str(), 0775), 0);
  write_text(dir_ / "file", "");
  ASSERT_EQ(::symlink((dir_ / "mine").c_str(), (dir_ / "link").c_str()), 0);
  struct Case {
    const char* name;
    K kind;
  };
  // A missing path is a state, not an error, so each row gives an ok result. "mine" at 0755 passes
  // because only write access for others matters here, and "link" fails although it points to a
  // good directory.
  for (Case c : {Case{"mine", K::Ok}, Case{"shared", K::Writable}, Case{"file", K::NotDirectory},
                 Case{"link", K::NotDirectory}, Case{"missing", K::Missing}}) {
    auto r = inspect_private_directory(dir_ / c.name);
    ASSERT_TRUE(r.ok()) << c.name;
    EXPECT_EQ(r->kind, c.kind) << c.name;
  }
  EXPECT_EQ(inspect_private_directory(dir_ / "shared")->stat.permissions(), 0775u);
  if (running_as_root()) {
    ASSERT_EQ(::mkdir((dir_ / "theirs").c_str(), 0700), 0);
    ASSERT_EQ(::chown((dir_ / "theirs").c_str(), kNobody, kNobody), 0);
    EXPECT_EQ(inspect_private_directory(dir_ / "theirs")->kind, K::ForeignOwner);
  }
}

TEST_F(FileChecksTest, CreatesMissingLevelsOwnerOnlyAndTightens) {
  ::umask(0);  // created directories must still come out 0700
  // The result counts the levels created: "a", "a/b" and "a/b/c" make 3, and the repeated call
  // below gives 0.
  auto made = create_private_directories(dir_ / "a/b/c");
  ASSERT_TRUE(made.ok());
  EXPECT_EQ(*made, 3);
  for (const char* p : {"a", "a/b", "a/b/c"}) EXPECT_EQ(stat_of(dir_ / p).permissions(), 0700u) << p;
  EXPECT_EQ(*create_private_directories(dir_ / "a/b/c"), 0);

  ASSERT_EQ(::chmod((dir_ / "a/b").c_str(), 0755), 0);
  ASSERT_TRUE(tighten_directory(dir_ / "a/b").ok());
  EXPECT_EQ(stat_of(dir_ / "a/b").permissions(), 0700u);

  // Tightening never goes through a link to somebody else's directory.
  ASSERT_EQ(::mkdir((dir_ / "other").c_str(), 0755), 0);
  ASSERT_EQ(::symlink((dir_ / "other").c_str(), (dir_ / "ln").c_str()), 0);
  EXPECT_FALSE(tighten_directory(dir_ / "ln").ok());
  EXPECT_EQ(stat_of(dir_ / "other").permissions(), 0755u);

  SystemFileOps system;
  FaultyFileOps faulty(system);
  // Only a directory whose mode is wrong is written: 0700 passes even where
  // every chmod would fail, and any other mode, setuid bits included, meets it.
  faulty.fail_path(FileOp::Fchmod, dir_ / "a/b", EROFS);
  EXPECT_TRUE(tighten_directory(dir_ / "a/b", faulty).ok());
  // 0750 is too open, 0600 lacks the owner's search bit and 02700 differs only in a special bit.
  // Getting EROFS back proves that a chmod was tried for each.
  for (mode_t wrong : {0750, 0600, 02700}) {
    SCOPED_TRACE(wrong);
    // Goes straight to the system, so the armed Fchmod rule can't get in the way of the setup.
    ASSERT_EQ(::chmod((dir_ / "a/b").c_str(), wrong), 0);
    auto refused = tighten_directory(dir_ / "a/b", faulty);
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error().is(EROFS));
  }
  faulty.clear_faults();
  // "x" can still be made, so the failure comes at the second level. The error must name that
  // level, not the full path asked for.
  faulty.fail_path(FileOp::Mkdir, dir_ / "x/y", ENOSPC);
  auto failed = create_private_directories(dir_ / "x/y/z", faulty);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().path, dir_ / "x/y");
}

// Every mkdir loses a race: the directory appears just before it.
class RacedMkdir final : public SystemFileOps {
 public:
  // Reports EEXIST whatever the real call did, so a caller has to look at the path to learn
  // whether a directory is there.
  SysStatus mkdir(const std::string& path, mode_t mode) override {
    (void)SystemFileOps::mkdir(path, mode);
    return err(SysError{"mkdir", path, EEXIST});
  }
};

TEST_F(FileChecksTest, ALevelMadeByAnotherProcessMeanwhileIsTaken) {
  RacedMkdir raced;
  auto made = create_private_directories(dir_ / "p/q", raced);
  ASSERT_TRUE(made.ok()) << made.error().message();
  // Both levels exist afterwards, but neither counts as made by this caller.
  EXPECT_EQ(*made, 0);
  EXPECT_TRUE(stat_of(dir_ / "p/q").is_directory());
  // A file in the way is still an error.
  ASSERT_EQ(::close(::open((dir_ / "f").c_str(), O_CREAT | O_WRONLY, 0600)), 0);
  auto blocked = create_private_directories(dir_ / "f/g", raced);
  EXPECT_FALSE(blocked.ok());
}

// The paths need not exist, as the work is done on the text. ".." is kept, because dropping it
// together with the name before it would give another place if that name were a link.
TEST(AbsolutePath, LexicalNormalisation) {
  SystemFileOps ops;
  std::string cwd = *ops.current_directory();
  struct Case {
    std::string in;
    std::string out;
  };
  // A working directory of "/" is handled apart, since adding "/rel/x" to it would give a double
  // slash.
  const Case cases[] = {
      {"/a/./b//c/", "/a/b/c"}, {"/a/../b", "/a/../b"}, {"/", "/"},       {"//", "/"},
      {"/./", "/"},             {"rel/x", cwd == "/" ? "/rel/x" : cwd + "/rel/x"},
      {".", cwd},               {"", cwd},               {"../up", cwd == "/" ? "/../up" : cwd + "/../up"},
  };
  for (const auto& c : cases) {
    auto r = absolute_path(c.in);
    ASSERT_TRUE(r.ok()) << c.in;
    EXPECT_EQ(*r, c.out) << c.in;
  }
  FaultyFileOps faulty(ops);
  // A relative path can't be completed without the working directory, so the failed lookup is
  // passed on.
  faulty.fail_nth(FileOp::CurrentDirectory, 1, ENOENT);
  EXPECT_FALSE(absolute_path("rel", faulty).ok());
  EXPECT_TRUE(absolute_path("/abs", faulty).ok());
}

TEST_F(FileChecksTest, CanonicalPathResolvesLinksAndDotDot) {
  ASSERT_EQ(::mkdir((dir_ / "real").c_str(), 0700), 0);
  ASSERT_EQ(::symlink((dir_ / "real").c_str(), (dir_ / "ln").c_str()), 0);
  SystemFileOps ops;
  std::string base = *ops.realpath(dir_.path());
  // ".." is taken after the link is resolved: "ln" leads to "real", its parent is the base, and
  // the second "ln" leads to "real" again. Unlike absolute_path, this needs the path to exist.
  EXPECT_EQ(*canonical_path(dir_ / "ln/../ln/."), base + "/real");
  EXPECT_TRUE(canonical_path(dir_ / "nope").error().is(ENOENT));
}

}  // namespace
}  // namespace zev
