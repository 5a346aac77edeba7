/*
 * Exercises the directory trust check, the no-follow open, the atomic replace and the sidecar lock
 * against a real file system, with a fresh temporary directory for each case. Directories and
 * files are put into one state at a time, so that each refusal has a single cause, and the error
 * kind, path and text are then compared. System call failures that are hard to provoke come from
 * FaultyFileOps, which wraps the default operations. The ownership cases hand directories to
 * another uid with chown, which needs a privileged process.
 */
#include "core/identity/state_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "core/identity/identity_test_support.h"
#include "platform/faulty_file_ops.h"

namespace zev {
namespace {

using identity_test::exists_no_follow;
using identity_test::kForeignUid;
using identity_test::list_dir;
using identity_test::mode_of;
using identity_test::read_file;
using testing::TempDir;
using identity_test::write_file;

// Ends the messages about an ancestor only; refusals of the directory itself do not carry it.
const std::string kOuterReason =
    " — another account could replace the authority directory entry through it";

// mkdir filters its mode through the umask, so the chmod sets the exact bits, sticky and setgid
// included. A failed ASSERT here returns from this helper alone; the calling test runs on.
void make_dir(const std::string& path, mode_t mode) {
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

Status<StateFileError> check(const std::string& dir) {
  return AuthorityFileStore::check_directory(dir);
}

// The path compared is the one the caller asked about, even when the fault lies in an ancestor,
// which appears only in the detail. The leading ASSERT returns early so that error() is not read
// from a successful result.
void expect_untrusted(const Status<StateFileError>& r, const std::string& path,
                      const std::string& reason) {
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, StateFileError::Kind::Untrusted);
  EXPECT_EQ(r.error().path, path);
  EXPECT_EQ(r.error().detail, reason);
}

TEST(CheckDirectory, ExistingDirectoryModes) {
  TempDir t;
  std::string d = t / "state";
  // 0755 gives group and others no write access, so the directory is accepted and then narrowed,
  // unlike 0775 below, which is refused.
  make_dir(d, 0755);
  ASSERT_TRUE(check(d).ok());
  EXPECT_EQ(mode_of(d), 0700u);  // tightened

  ASSERT_EQ(::chmod(d.c_str(), 0775), 0);
  expect_untrusted(check(d), d, "group/other-writable (mode 0775)");
  EXPECT_EQ(mode_of(d), 0775u);  // a refused directory is left alone

  // Back to 0700 first, so that the owner is the only thing left to refuse.
  ASSERT_EQ(::chmod(d.c_str(), 0700), 0);
  ASSERT_EQ(::chown(d.c_str(), kForeignUid, kForeignUid), 0);
  expect_untrusted(check(d), d,
                   "owned by uid 65534, not the current effective user " +
                       std::to_string(::geteuid()));

  // The link leads to a 0700 directory with the right owner, so the refusal is for the link
  // itself: the last path component is not followed.
  std::string link = t / "link";
  std::string real = t / "real";
  make_dir(real, 0700);
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
  expect_untrusted(check(link), link, "path exists but is not a directory");
  std::string file = t / "file";
  write_file(file, "x");
  expect_untrusted(check(file), file, "path exists but is not a directory");
}

TEST(CheckDirectory, Ancestors) {
  TempDir t;
  std::string shared = t / "shared";
  make_dir(shared, 01777);
  // Left uncreated here: the first check makes it, and the later ones find it in place while only
  // the parent changes.
  std::string d = shared + "/state";
  // A world-writable ancestor is fine with the sticky bit.
  ASSERT_TRUE(check(d).ok());

  // Without the sticky bit, anyone with write access to the parent can rename or remove entries
  // they do not own, so the mode of the directory itself no longer protects it.
  ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
  expect_untrusted(check(d), d,
                   "ancestor " + shared + " group/other-writable without the sticky bit (mode "
                   "0777)" + kOuterReason);
  // Setgid is not sticky, and group write alone is enough for a refusal. The message prints the
  // special bits too, hence 2775 and not 775.
  ASSERT_EQ(::chmod(shared.c_str(), 02775), 0);
  expect_untrusted(check(d), d,
                   "ancestor " + shared + " group/other-writable without the sticky bit (mode "
                   "2775)" + kOuterReason);

  // 0755 clears the mode complaint and leaves ownership. A foreign owner is refused even though
  // nobody else can write, since an owner can change the entries and the mode at will.
  ASSERT_EQ(::chmod(shared.c_str(), 0755), 0);
  ASSERT_EQ(::chown(shared.c_str(), kForeignUid, kForeignUid), 0);
  expect_untrusted(check(d), d,
                   "ancestor " + shared + " owned by uid 65534, neither the current user " +
                       std::to_string(::geteuid()) + " nor root" + kOuterReason);
  // The same ancestor through a symbolic link is found by its canonical path.
  std::string alias = t / "alias";
  // The error path keeps the alias as the caller spelled it, while the detail names the resolved
  // ancestor.
  ASSERT_EQ(::symlink(shared.c_str(), alias.c_str()), 0);
  auto r = check(alias + "/state");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().path, alias + "/state");
  EXPECT_NE(r.error().detail.find("ancestor " + shared + " owned by uid 65534"),
            std::string::npos);
}

TEST(CheckDirectory, CreatesMissingLevelsOwnerOnly) {
  TempDir t;
  // The umask belongs to the whole process, so it is put back before the first ASSERT, which could
  // return early and leave 0 in force for later tests.
  mode_t old = ::umask(0);  // whatever the umask allows, created levels are 0700
  std::string d = t / "a/b/c";
  auto r = check(d);
  ::umask(old);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(mode_of(t / "a"), 0700u);
  EXPECT_EQ(mode_of(t / "a/b"), 0700u);
  EXPECT_EQ(mode_of(d), 0700u);

  // A creation failure is Io and names the directory asked for.
  FaultyFileOps faulty(default_file_ops());
  // The path reported is the full x/y, whichever level the failed mkdir was for.
  faulty.fail_nth(FileOp::Mkdir, 1, EACCES);
  auto failed = AuthorityFileStore::check_directory(t / "x/y", faulty);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind, StateFileError::Kind::Io);
  EXPECT_EQ(failed.error().path, t / "x/y");
  // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
  // text is not pinned.
  EXPECT_EQ(failed.error().detail.rfind("authority directory: ", 0), 0u);
}

TEST(OpenRegular, RefusalsAndAbsence) {
  TempDir t;
  std::string file = t / "f";
  write_file(file, "content");
  auto ok = AuthorityFileStore::open_regular(file);
  ASSERT_TRUE(ok.ok());
  char buf[16];
  // 7 is the length of "content": the descriptor is readable and stands at the start of the file.
  EXPECT_EQ(::read(ok->get(), buf, sizeof buf), 7);

  std::string link = t / "l";
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
  std::string fifo = t / "p";
  // Nothing ever opens the write end, so a plain blocking open for reading would wait forever.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::string message;
  };
  const Case cases[] = {
      {link, "refusing symlink: authority files must be regular files"},
      {fifo, "refusing non-regular file: authority files must be regular files"},  // no hang
      {t.path(), "refusing non-regular file: authority files must be regular files"},
  };
  // Refused paths exist, so they must not report not_found(); otherwise a caller could mistake a
  // planted link for a file that was never written.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = AuthorityFileStore::open_regular(c.path);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_FALSE(r.error().not_found());
  }
  auto missing = AuthorityFileStore::open_regular(t / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().not_found());
}

TEST(AtomicWriteFile, PublishesAndCreatesParents) {
  TempDir t;
  std::string target = t / "new/dir/state.json";
  auto out = atomic_write_file(target, as_bytes("v1"));
  EXPECT_EQ(out.kind, AtomicWriteOutcome::Kind::Published);
  EXPECT_EQ(read_file(target), "v1");
  EXPECT_EQ(mode_of(target), 0600u);
  // The second write replaces an existing target. The listing afterwards shows one name, so
  // neither write left a temporary file beside it.
  out = atomic_write_file(target, as_bytes("v2"));
  EXPECT_TRUE(out.published());
  EXPECT_EQ(read_file(target), "v2");
  EXPECT_EQ(list_dir(t / "new/dir"), std::vector<std::string>{"state.json"});
}

// Each step made to fail through the file seam: what the target holds after
// it, the outcome, and that no temporary file is left behind.
TEST(AtomicWriteFile, FailingSteps) {
  struct Case {
    const char* name;
    FileOp op;
    uint64_t nth;  // 0: every call
    int error;
    AtomicWriteOutcome::Kind want;
    const char* content_after;
    const char* message;  // exact when set
  };
  // The content column shows on which side of the rename a step falls: failures up to and
  // including the rename leave "old", later ones leave "new". A write makes two Fsync calls, the
  // file's first and the directory's second. When the second fails the new name is already
  // visible, so the outcome is PublishedUnsynced and not NotPublished.
  const Case cases[] = {
      {"first temp name taken", FileOp::Open, 1, EEXIST, AtomicWriteOutcome::Kind::Published,
       "new", nullptr},
      {"every temp name taken", FileOp::Open, 0, EEXIST, AtomicWriteOutcome::Kind::NotPublished,
       "old", "could not create a fresh temp file after 4 attempts"},
      {"create refused", FileOp::Open, 1, EACCES, AtomicWriteOutcome::Kind::NotPublished, "old",
       nullptr},
      {"write", FileOp::Write, 1, ENOSPC, AtomicWriteOutcome::Kind::NotPublished, "old", nullptr},
      {"file flush", FileOp::Fsync, 1, EIO, AtomicWriteOutcome::Kind::NotPublished, "old",
       nullptr},
      {"rename", FileOp::Rename, 1, EXDEV, AtomicWriteOutcome::Kind::NotPublished, "old",
       nullptr},
      {"directory flush", FileOp::Fsync, 2, EIO, AtomicWriteOutcome::Kind::PublishedUnsynced,
       "new", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    std::string target = t / "state";
    write_file(target, "old");
    // Built after the old content is written, so the call numbers count only what
    // atomic_write_file does itself.
    FaultyFileOps faulty(default_file_ops());
    // fail_nth picks out one numbered call, so the row that needs every Open to fail goes through
    // inject.
    if (c.nth == 0)
      faulty.inject(Fault{c.op, "", 1, 0, c.error, std::nullopt});
    else
      faulty.fail_nth(c.op, c.nth, c.error);
    auto out = atomic_write_file(target, as_bytes("new"), faulty);
    EXPECT_EQ(out.kind, c.want) << out.message;
    if (c.want != AtomicWriteOutcome::Kind::Published) {
      EXPECT_FALSE(out.message.empty());
    }
    if (c.message != nullptr) {
      EXPECT_EQ(out.message, c.message);
    }
    EXPECT_EQ(read_file(target), c.content_after);
    EXPECT_EQ(list_dir(t.path()), std::vector<std::string>{"state"});
  }
  // EINTR on the flush is retried, not reported.
  TempDir t;
  FaultyFileOps faulty(default_file_ops());
  faulty.fail_run(FileOp::Fsync, 1, 3, EINTR);
  EXPECT_TRUE(atomic_write_file(t / "s", as_bytes("x"), faulty).published());
}

TEST(StateLock, ExclusiveSidecar) {
  TempDir t;
  std::string guarded = t / "revocation-state.json";
  auto lock = StateLock::open(guarded);
  ASSERT_TRUE(lock.ok());
  std::string sidecar = guarded + ".lock";
  EXPECT_EQ(mode_of(sidecar), 0600u);
  // Another open file description cannot take the lock while it is held.
  auto other = FileLock::open(sidecar, LockMode::Exclusive, LockWait::TryOnce);
  // The conflict arises within one process because the lock belongs to the open file description.
  // Classic POSIX record locks belong to the process and would let this second open succeed.
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().kind, LockError::Kind::Busy);
  lock->release();
  EXPECT_TRUE(FileLock::open(sidecar, LockMode::Exclusive, LockWait::TryOnce).ok());
}

TEST(StateLock, Refusals) {
  TempDir t;
  std::string linked = t / "a.json";
  write_file(linked + ".lock", "");
  // The sidecar now has two names, its own and "alias", which gives the link count of 2 in the
  // message.
  ASSERT_EQ(::link((linked + ".lock").c_str(), (t / "alias").c_str()), 0);
  auto r = StateLock::open(linked);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, StateFileError::Kind::Io);
  // Errors name the guarded file the caller passed, not the sidecar derived from it.
  EXPECT_EQ(r.error().path, linked);
  EXPECT_EQ(r.error().detail,
            "state lock: refusing .lock sidecar with 2 hard links (expected 1) — a hard-linked "
            "sidecar would alias two backing paths");

  std::string piped = t / "b.json";
  ASSERT_EQ(::mkfifo((piped + ".lock").c_str(), 0600), 0);
  r = StateLock::open(piped);  // must not hang on the FIFO
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().detail,
            "state lock: refusing non-regular file: inodes must be regular files");

  std::string target = t / "c.json";
  std::string elsewhere = t / "elsewhere";
  // The link leads to an ordinary empty file that would serve as a sidecar, so the link alone is
  // the reason to refuse.
  write_file(elsewhere, "");
  ASSERT_EQ(::symlink(elsewhere.c_str(), (target + ".lock").c_str()), 0);
  r = StateLock::open(target);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().detail.rfind("state lock: ", 0), 0u);
  EXPECT_EQ(r.error().path, target);
}

}  // namespace
}  // namespace zev
