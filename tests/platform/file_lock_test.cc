/*
 * Checks advisory file locks as their users meet them: modes that exclude each other, release by
 * call or by scope, creation of the lock file, and refusal of links, FIFOs and directories. Most
 * tests take two locks on one path inside a single process; one forks a child to show that
 * exclusion holds between processes as well. The sidecar test covers the lock file kept beside a
 * guarded file, which must have a single hard link.
 */
#include "platform/file_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/faulty_file_ops.h"
#include "platform/file_test_support.h"
#include "platform/system_file_ops.h"

namespace zev {
namespace {

using testing::TempDir;
using testing::write_text;
using Kind = LockError::Kind;

class FileLockTest : public ::testing::Test {
 protected:
  TempDir dir_;
  std::string path_ = dir_ / "guarded.lock";

  // Tries once by default, so a lock that is held shows up as Busy where a blocking wait would
  // hang the test.
  Result<FileLock, LockError> take(LockMode mode, LockWait wait = LockWait::TryOnce) {
    return FileLock::open(path_, mode, wait);
  }
};

TEST_F(FileLockTest, ModesExcludeEachOtherBetweenDescriptors) {
  struct Case {
    LockMode held;
    LockMode wanted;
    bool granted;
  };
  const Case cases[] = {
      {LockMode::Exclusive, LockMode::Exclusive, false},
      {LockMode::Exclusive, LockMode::Shared, false},
      {LockMode::Shared, LockMode::Exclusive, false},
      {LockMode::Shared, LockMode::Shared, true},
  };
  for (const auto& c : cases) {
    // An flock lock belongs to the open file description, so a second open in the same process
    // competes just as another process would. Both locks go at the end of the round, leaving the
    // file free for the next row.
    auto first = take(c.held);
    ASSERT_TRUE(first.ok());
    auto second = take(c.wanted);
    EXPECT_EQ(second.ok(), c.granted);
    if (!second.ok()) {
      EXPECT_EQ(second.error().kind, Kind::Busy);
      EXPECT_EQ(second.error().path, path_);
    }
  }
}

TEST_F(FileLockTest, ReleaseAndDestructionFreeTheLock) {
  {
    auto held = take(LockMode::Exclusive);
    ASSERT_TRUE(held.ok());
    FileLock moved = std::move(held).value();
    // Moving must carry the lock along: it is still held although "held" has given it up.
    EXPECT_FALSE(take(LockMode::Exclusive).ok());
    moved.release();
    EXPECT_FALSE(moved.held());
    auto again = take(LockMode::Exclusive);
    ASSERT_TRUE(again.ok());
  }
  // Free again because "again" was destroyed with the block, without a release call.
  EXPECT_TRUE(take(LockMode::Exclusive).ok());
}

TEST_F(FileLockTest, CreatedOwnerOnlyAndNeverTruncated) {
  write_text(path_, "pid 42", 0600);
  // The lock is a temporary and ends with this statement; what matters is that the text in the
  // file survives the open.
  ASSERT_TRUE(take(LockMode::Exclusive).ok());
  EXPECT_EQ(testing::read_text(path_), "pid 42");
  std::string fresh = dir_ / "fresh.lock";
  const mode_t old_mask = ::umask(022);
  // The result is kept in a variable so that the umask, which is process-wide, is restored before
  // an assertion can leave the test.
  const bool created = FileLock::open(fresh, LockMode::Exclusive, LockWait::Block).ok();
  ::umask(old_mask);
  ASSERT_TRUE(created);
  struct stat st;
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(FileLockTest, ExcludesAnotherProcessUntilReleased) {
  auto held = take(LockMode::Exclusive);
  ASSERT_TRUE(held.ok());
  int to_child[2], to_parent[2];
  ASSERT_EQ(::pipe(to_child), 0);
  ASSERT_EQ(::pipe(to_parent), 0);
  // The two processes take turns through the pipes: the child sends its verdict, then waits for
  // one byte before it blocks on the lock. The child leaves by _exit, which skips the test
  // framework's cleanup; 3 means pipe trouble, 2 a lock not granted.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Child: drop the inherited descriptor (it shares the parent's lock),
    // then busy while the parent holds it, then a blocking wait succeeds.
    ::close(held->fd());
    auto tried = FileLock::open(path_, LockMode::Exclusive, LockWait::TryOnce);
    char verdict = (!tried.ok() && tried.error().kind == Kind::Busy) ? 'b' : 'x';
    if (::write(to_parent[1], &verdict, 1) != 1) ::_exit(3);
    char go;
    if (::read(to_child[0], &go, 1) != 1) ::_exit(3);
    auto waited = FileLock::open(path_, LockMode::Exclusive, LockWait::Block);
    ::_exit(waited.ok() ? 0 : 2);
  }
  char verdict = 0;
  ASSERT_EQ(::read(to_parent[0], &verdict, 1), 1);
  EXPECT_EQ(verdict, 'b');
  // The child may reach its blocking wait before or after this release;
  // either way it must be granted only by the release.
  held->release();
  ASSERT_EQ(::write(to_child[1], "g", 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]}) ::close(fd);
}

TEST_F(FileLockTest, RefusesWhatIsNotAPlainFile) {
  // A symlink (even to a regular file), a FIFO (without hanging) and a
  // directory are all refused.
  write_text(dir_ / "real", "");
  ASSERT_EQ(::symlink((dir_ / "real").c_str(), (dir_ / "link").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir((dir_ / "dir").c_str(), 0700), 0);
  for (const char* name : {"link", "fifo", "dir"}) {
    auto r = FileLock::open(dir_ / name, LockMode::Exclusive, LockWait::Block);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error().path, dir_ / name);
  }
}

TEST_F(FileLockTest, SidecarWithASecondHardLinkIsRefused) {
  // The guarded file is not created here; the lock needs only the name beside it.
  std::string guarded = dir_ / "revocations.json";
  EXPECT_EQ(lock_sidecar_path(guarded), guarded + ".lock");
  {
    auto ok = lock_sidecar(guarded, LockMode::Exclusive, LockWait::Block);
    ASSERT_TRUE(ok.ok()) << ok.error().message();
  }
  // Linking works because releasing the lock leaves the lock file in place. It now has two names,
  // hence the count of 2.
  ASSERT_EQ(::link((guarded + ".lock").c_str(), (dir_ / "alias").c_str()), 0);
  // The link count is a rule of the sidecar only: a plain FileLock::open accepts the same file
  // through "alias" below.
  auto refused = lock_sidecar(guarded, LockMode::Exclusive, LockWait::Block);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, Kind::HardLinks);
  EXPECT_EQ(refused.error().link_count, 2u);
  EXPECT_EQ(refused.error().message(), "lock " + guarded + ".lock: 2 hard links (expected 1)");
  // The refusal released the lock it had taken.
  EXPECT_TRUE(FileLock::open(dir_ / "alias", LockMode::Exclusive, LockWait::TryOnce).ok());
}

TEST_F(FileLockTest, SystemFailuresArePassedOnWithThePath) {
  SystemFileOps system;
  FaultyFileOps faulty(system);
  // A failing flock is a system error, to be told apart from Busy, which means that someone else
  // holds the lock.
  faulty.fail_nth(FileOp::Flock, 1, ENOLCK);
  auto r = FileLock::open(path_, LockMode::Exclusive, LockWait::Block, faulty);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, Kind::Sys);
  EXPECT_EQ(r.error().message(), "flock " + path_ + ": No locks available");
  // An interrupted wait is simply resumed.
  faulty.clear_faults();
  faulty.fail_run(FileOp::Flock, 1, 2, EINTR);
  EXPECT_TRUE(FileLock::open(path_, LockMode::Exclusive, LockWait::Block, faulty).ok());
  // Clearing the faults keeps the count: 1 call with ENOLCK, 2 interrupted and 1 granted make 4.
  EXPECT_EQ(faulty.calls(FileOp::Flock), 4u);
}

}  // namespace
}  // namespace zev
