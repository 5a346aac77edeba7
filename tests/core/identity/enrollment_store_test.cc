#include "core/identity/enrollment_store.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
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
using Kind = EnrollmentStorageError::Kind;

template <class R>
Kind kind_of(const R& r) {
  EXPECT_FALSE(r.ok());
  return r.ok() ? Kind::Io : r.error().kind;
}

const std::vector<std::string> kStoreFiles = {"enrollment.lock", "enrollment.snapshot"};

// An open of `dir` is refused as already owned, in this process and in
// another.
void expect_owned_elsewhere(const std::string& dir) {
  EXPECT_EQ(kind_of(EnrollmentStore::open(dir)), Kind::AlreadyOwned);
  pid_t child = ::fork();
  if (child == 0) {
    auto r = EnrollmentStore::open(dir);
    ::_exit(!r.ok() && r.error().kind == Kind::AlreadyOwned ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(EnrollmentStore, CreateReadReplaceReopen) {
  TempDir t;
  std::string dir = t / "ledger";
  mode_t old = ::umask(0);
  auto store = EnrollmentStore::create(dir, as_bytes("v1"));
  ::umask(old);
  ASSERT_TRUE(store.ok()) << store.error().message();
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir + "/enrollment.lock"), 0600u);
  EXPECT_EQ(mode_of(dir + "/enrollment.snapshot"), 0600u);
  EXPECT_EQ(list_dir(dir), kStoreFiles);
  EXPECT_EQ(store->dir(), dir);

  auto bytes = store->read_snapshot();
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(as_chars(*bytes), "v1");
  ASSERT_TRUE(store->replace_snapshot(as_bytes("v2")).ok());
  EXPECT_EQ(as_chars(*store->read_snapshot()), "v2");
  ASSERT_TRUE(store->replace_snapshot({}).ok());
  EXPECT_TRUE(store->read_snapshot()->empty());
  ASSERT_TRUE(store->replace_snapshot(as_bytes("v3")).ok());

  // One owner at a time, in this process or another; nobody waits.
  expect_owned_elsewhere(dir);

  { auto gone = std::move(store).value(); }  // released
  auto reopened = EnrollmentStore::open(t.path() + "/./ledger/");  // normalised
  ASSERT_TRUE(reopened.ok()) << reopened.error().message();
  EXPECT_EQ(reopened->dir(), dir);
  EXPECT_EQ(as_chars(*reopened->read_snapshot()), "v3");
  EXPECT_EQ(list_dir(dir), kStoreFiles);
}

TEST(EnrollmentStore, CreateRefusals) {
  TempDir t;
  std::string empty_dir = t / "empty";
  ASSERT_EQ(::mkdir(empty_dir.c_str(), 0700), 0);
  EXPECT_EQ(kind_of(EnrollmentStore::create(empty_dir, {})), Kind::DirectoryExists);
  std::string file = t / "file";
  write_file(file, "");
  EXPECT_EQ(kind_of(EnrollmentStore::create(file, {})), Kind::DirectoryExists);
  EXPECT_EQ(kind_of(EnrollmentStore::create(file + "/store", {})), Kind::SecurityValidation);
  EXPECT_EQ(kind_of(EnrollmentStore::create(t / "missing/store", {})), Kind::Io);
  std::string loose = t / "loose";
  ASSERT_EQ(::mkdir(loose.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(loose.c_str(), 0777), 0);  // writable by all, no sticky bit
  EXPECT_EQ(kind_of(EnrollmentStore::create(loose + "/store", {})), Kind::SecurityValidation);
  EXPECT_FALSE(exists_no_follow(loose + "/store"));
  EXPECT_EQ(kind_of(EnrollmentStore::create(t / "big", Bytes(kEnrollmentSnapshotLimit + 1))),
            Kind::TooLarge);
  EXPECT_FALSE(exists_no_follow(t / "big"));
}

// A create that fails part way leaves nothing behind, so it can be retried.
TEST(EnrollmentStore, FailedCreateCanBeRetried) {
  struct Case {
    const char* name;
    FileOp op;
    uint64_t nth;
    Kind want;
  };
  const Case cases[] = {
      {"lock file flush", FileOp::Fsync, 1, Kind::Io},
      {"snapshot not published", FileOp::Rename, 1, Kind::Io},
      {"snapshot directory flush", FileOp::Fsync, 3, Kind::DurabilityUncertain},
      {"directory not moved into place", FileOp::Rename, 2, Kind::Io},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    std::string dir = t / "store";
    FaultyFileOps faulty(default_file_ops());
    faulty.fail_nth(c.op, c.nth, EIO);
    auto r = EnrollmentStore::create(dir, as_bytes("x"), faulty);
    EXPECT_EQ(kind_of(r), c.want);
    EXPECT_FALSE(exists_no_follow(dir));
    auto left = default_file_ops().list_directory(t.path());
    ASSERT_TRUE(left.ok());
    EXPECT_TRUE(left->empty()) << "staging left behind: " << left->front().name;
    auto again = EnrollmentStore::create(dir, as_bytes("x"));
    ASSERT_TRUE(again.ok()) << again.error().message();
  }
  {
    // Once the directory is in place a failed flush of its parent cannot
    // take it back: the store is complete, open() takes it over.
    TempDir t;
    FaultyFileOps faulty(default_file_ops());
    faulty.fail_nth(FileOp::Fsync, 4, EIO);
    EXPECT_EQ(kind_of(EnrollmentStore::create(t / "store", as_bytes("x"), faulty)),
              Kind::DurabilityUncertain);
    auto opened = EnrollmentStore::open(t / "store");
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    EXPECT_EQ(as_chars(*opened->read_snapshot()), "x");
  }
  // The failed step's cause reaches the message and the code: a full disk is
  // named as such.
  struct Named {
    const char* name;
    FileOp op;
    int code;
    const char* cause;
  };
  const Named named[] = {
      {"disk full", FileOp::Write, ENOSPC, "No space left on device"},
      {"rename refused", FileOp::Rename, EIO, "Input/output error"},
  };
  for (const auto& c : named) {
    SCOPED_TRACE(c.name);
    TempDir t;
    FaultyFileOps faulty(default_file_ops());
    faulty.fail_nth(c.op, 1, c.code);
    auto r = EnrollmentStore::create(t / "s", as_bytes("x"), faulty);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, c.code);
    const std::string text = r.error().message();
    EXPECT_EQ(text.rfind("enrollment storage I/O: snapshot replacement failed before publication: ", 0), 0u)
        << text;
    EXPECT_NE(text.find(c.cause), std::string::npos) << text;
  }
  {
    // An open store keeps its old snapshot when the disk fills.
    TempDir t;
    ASSERT_TRUE(EnrollmentStore::create(t / "s", as_bytes("old")).ok());
    FaultyFileOps faulty(default_file_ops());
    auto reopened = EnrollmentStore::open(t / "s", faulty);
    ASSERT_TRUE(reopened.ok()) << reopened.error().message();
    faulty.fail_nth(FileOp::Write, 1, ENOSPC);
    auto r = reopened->replace_snapshot(as_bytes("new"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, ENOSPC);
    EXPECT_NE(r.error().message().find("No space left on device"), std::string::npos);
    EXPECT_FALSE(reopened->poisoned());
    EXPECT_EQ(as_chars(*reopened->read_snapshot()), "old");
  }
}

TEST(EnrollmentStore, FileChecks) {
  struct Case {
    const char* name;
    void (*spoil)(const std::string& snapshot, const std::string& dir);
  };
  const Case cases[] = {
      {"mode 0640", [](const std::string& s, const std::string&) { ::chmod(s.c_str(), 0640); }},
      {"second hard link",
       [](const std::string& s, const std::string& d) { ::link(s.c_str(), (d + "/alias").c_str()); }},
      {"foreign owner",
       [](const std::string& s, const std::string&) { ::chown(s.c_str(), kForeignUid, kForeignUid); }},
      {"symbolic link",
       [](const std::string& s, const std::string& d) {
         write_file(d + "/real", "x");
         ::unlink(s.c_str());
         ::symlink((d + "/real").c_str(), s.c_str());
       }},
      {"fifo",
       [](const std::string& s, const std::string&) {
         ::unlink(s.c_str());
         ::mkfifo(s.c_str(), 0600);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    std::string dir = t / "store";
    auto store = EnrollmentStore::create(dir, as_bytes("v1"));
    ASSERT_TRUE(store.ok());
    std::string snapshot = dir + "/enrollment.snapshot";
    c.spoil(snapshot, dir);
    EXPECT_EQ(kind_of(store->read_snapshot()), Kind::SecurityValidation);
    EXPECT_EQ(kind_of(store->replace_snapshot(as_bytes("v2"))), Kind::SecurityValidation);
  }

  TempDir t;
  std::string dir = t / "store";
  ASSERT_TRUE(EnrollmentStore::create(dir, as_bytes("v1")).ok());
  // A store directory reached through a link is refused.
  std::string link = t / "link";
  ASSERT_EQ(::symlink(dir.c_str(), link.c_str()), 0);
  auto linked = EnrollmentStore::open(link);
  EXPECT_EQ(kind_of(linked), Kind::SecurityValidation);
  // Named, and told what to do: the refusal alone reads as tampering.
  EXPECT_EQ(linked.error().message(),
            "enrollment storage security validation failed: the folder " + link +
                " is a symbolic link, and the store is never opened through one; give the real folder's path "
                "instead, or replace the link with the folder it points to");
  EXPECT_EQ(kind_of(EnrollmentStore::acquire_lock(link)), Kind::SecurityValidation);
  EXPECT_EQ(EnrollmentStore::acquire_lock(link).error().linked_folder, link);
  // A lock file that is a link is refused.
  std::string lock = dir + "/enrollment.lock";
  ASSERT_EQ(::rename(lock.c_str(), (dir + "/saved").c_str()), 0);
  ASSERT_EQ(::symlink((dir + "/saved").c_str(), lock.c_str()), 0);
  EXPECT_EQ(kind_of(EnrollmentStore::open(dir)), Kind::SecurityValidation);
  ASSERT_EQ(::unlink(lock.c_str()), 0);
  ASSERT_EQ(::rename((dir + "/saved").c_str(), lock.c_str()), 0);
  // Without a snapshot the store does not open.
  ASSERT_EQ(::unlink((dir + "/enrollment.snapshot").c_str()), 0);
  auto no_snapshot = EnrollmentStore::open(dir);
  EXPECT_EQ(kind_of(no_snapshot), Kind::Io);
  EXPECT_TRUE(no_snapshot.error().not_found());
  // The failed open released its lock.
  EXPECT_TRUE(EnrollmentStore::acquire_lock(dir).ok());
}

// A missing (empty) lock file is made again, owner-only, but only while the
// snapshot beside it is present and passes the file checks.
TEST(EnrollmentStore, MissingLockFile) {
  struct Case {
    const char* name;
    void (*spoil)(const std::string& dir);
    bool opens;
    Kind want;  // when it does not open
  };
  const Case cases[] = {
      {"lock deleted", [](const std::string&) {}, true, Kind::Io},
      {"lock and snapshot deleted",
       [](const std::string& d) { ::unlink((d + "/enrollment.snapshot").c_str()); }, false, Kind::Io},
      {"snapshot mode 0644",
       [](const std::string& d) { ::chmod((d + "/enrollment.snapshot").c_str(), 0644); }, false,
       Kind::SecurityValidation},
      {"snapshot is a link",
       [](const std::string& d) {
         ::rename((d + "/enrollment.snapshot").c_str(), (d + "/real").c_str());
         ::symlink((d + "/real").c_str(), (d + "/enrollment.snapshot").c_str());
       },
       false, Kind::SecurityValidation},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    std::string dir = t / "store";
    ASSERT_TRUE(EnrollmentStore::create(dir, as_bytes("v1")).ok());
    ::umask(0);
    ASSERT_EQ(::unlink((dir + "/enrollment.lock").c_str()), 0);
    c.spoil(dir);
    auto opened = EnrollmentStore::open(dir);
    ::umask(022);
    if (c.opens) {
      ASSERT_TRUE(opened.ok()) << opened.error().message();
      EXPECT_EQ(as_chars(*opened->read_snapshot()), "v1");
      EXPECT_EQ(mode_of(dir + "/enrollment.lock"), 0600u);
      // The made lock file is the one held.
      EXPECT_EQ(kind_of(EnrollmentStore::open(dir)), Kind::AlreadyOwned);
    } else {
      EXPECT_EQ(kind_of(opened), c.want);
      EXPECT_FALSE(exists_no_follow(dir + "/enrollment.lock"));
    }
  }
}

ino_t inode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

// The lock file can be removed behind a live owner's back (a backup or
// cleaning tool drops an empty file); the directory's lock still keeps a
// second opener out, in this process or another, and the refused opener
// writes nothing: no lock file made again, the snapshot's inode and bytes
// as they were.
TEST(EnrollmentStore, ALiveOwnerKeepsTheStoreWhenItsLockFileIsRemoved) {
  TempDir t;
  std::string dir = t / "store";
  ASSERT_TRUE(EnrollmentStore::create(dir, as_bytes("v1")).ok());
  auto first = EnrollmentStore::open(dir);
  ASSERT_TRUE(first.ok()) << first.error().message();
  const std::string snapshot = dir + "/enrollment.snapshot";
  const ino_t inode = inode_of(snapshot);
  ASSERT_EQ(::unlink((dir + "/enrollment.lock").c_str()), 0);

  expect_owned_elsewhere(dir);
  EXPECT_EQ(list_dir(dir), std::vector<std::string>{"enrollment.snapshot"});
  EXPECT_EQ(inode_of(snapshot), inode);
  EXPECT_EQ(read_file(snapshot), "v1");

  // The owner goes on; once it is gone the next opener makes the lock file
  // again and finds what the owner wrote.
  ASSERT_TRUE(first->replace_snapshot(as_bytes("v2")).ok());
  { auto gone = std::move(first).value(); }
  auto second = EnrollmentStore::open(dir);
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(list_dir(dir), kStoreFiles);
  EXPECT_EQ(as_chars(*second->read_snapshot()), "v2");

  // A directory lock that fails for another reason is an I/O failure and
  // makes nothing either.
  { auto gone = std::move(second).value(); }
  ASSERT_EQ(::unlink((dir + "/enrollment.lock").c_str()), 0);
  FaultyFileOps faulty(default_file_ops());
  faulty.fail_path(FileOp::Flock, dir, EIO);
  EXPECT_EQ(kind_of(EnrollmentStore::open(dir, faulty)), Kind::Io);
  EXPECT_EQ(list_dir(dir), std::vector<std::string>{"enrollment.snapshot"});
}

// An owner killed outright leaves nothing that keeps the next opener out.
TEST(EnrollmentStore, AKilledOwnersStoreReopensAtOnce) {
  TempDir t;
  std::string dir = t / "store";
  ASSERT_TRUE(EnrollmentStore::create(dir, as_bytes("v1")).ok());
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    auto r = EnrollmentStore::open(dir);
    const char c = r.ok() ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(c, 'y');
  EXPECT_EQ(kind_of(EnrollmentStore::open(dir)), Kind::AlreadyOwned);
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  auto reopened = EnrollmentStore::open(dir);
  ASSERT_TRUE(reopened.ok()) << reopened.error().message();
  EXPECT_EQ(as_chars(*reopened->read_snapshot()), "v1");
}

TEST(EnrollmentStore, SizeLimit) {
  TempDir t;
  std::string dir = t / "store";
  auto store = EnrollmentStore::create(dir, {});
  ASSERT_TRUE(store.ok());
  Bytes at_limit(kEnrollmentSnapshotLimit, 0x5a);
  at_limit.back() = 0xa5;
  ASSERT_TRUE(store->replace_snapshot(at_limit).ok());
  auto back = store->read_snapshot();
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(*back == at_limit);
  back->clear();
  back->shrink_to_fit();

  at_limit.push_back(0);
  EXPECT_EQ(kind_of(store->replace_snapshot(at_limit)), Kind::TooLarge);
  // One byte more, planted behind the store's back.
  write_file(dir + "/enrollment.snapshot", as_chars(at_limit), 0600);
  EXPECT_EQ(kind_of(store->read_snapshot()), Kind::TooLarge);
}

TEST(EnrollmentStore, DirectoryFlushFailurePoisonsUntilReopen) {
  TempDir t;
  std::string dir = t / "store";
  FaultyFileOps faulty(default_file_ops());
  auto store = EnrollmentStore::create(dir, as_bytes("v1"), faulty);
  ASSERT_TRUE(store.ok());
  faulty.fail_path(FileOp::Fsync, dir, EIO);
  auto r = store->replace_snapshot(as_bytes("v2"));
  EXPECT_EQ(kind_of(r), Kind::DurabilityUncertain);
  EXPECT_EQ(r.error().message(),
            "enrollment storage durability uncertain; close and reopen before use");
  EXPECT_TRUE(store->poisoned());
  EXPECT_EQ(identity_test::read_file(dir + "/enrollment.snapshot"), "v2");  // landed
  EXPECT_EQ(kind_of(store->read_snapshot()), Kind::DurabilityUncertain);
  EXPECT_EQ(kind_of(store->replace_snapshot(as_bytes("v3"))), Kind::DurabilityUncertain);

  // Reopening republishes with a directory flush and works again.
  { auto gone = std::move(store).value(); }
  faulty.clear_faults();
  faulty.clear_log();
  auto reopened = EnrollmentStore::open(dir, faulty);
  ASSERT_TRUE(reopened.ok()) << reopened.error().message();
  EXPECT_EQ(faulty.calls(FileOp::Rename), 1u);
  EXPECT_EQ(faulty.calls(FileOp::Fsync), 2u);  // file, then directory
  EXPECT_EQ(as_chars(*reopened->read_snapshot()), "v2");
}

TEST(EnrollmentStore, ErrorTexts) {
  const std::pair<Kind, const char*> texts[] = {
      {Kind::SecurityValidation, "enrollment storage security validation failed"},
      {Kind::DirectoryExists, "enrollment storage directory already exists"},
      {Kind::AlreadyOwned, "enrollment storage is already owned"},
      {Kind::TooLarge, "enrollment snapshot exceeds its size limit"},
  };
  for (const auto& [kind, text] : texts) EXPECT_EQ(EnrollmentStorageError{kind}.message(), text);
  EnrollmentStorageError linked{Kind::SecurityValidation};
  linked.linked_folder = "/home/u/ledger";
  EXPECT_EQ(linked.message(),
            "enrollment storage security validation failed: the folder /home/u/ledger is a symbolic link, and the "
            "store is never opened through one; give the real folder's path instead, or replace the link with the "
            "folder it points to");
}

}  // namespace
}  // namespace zev
