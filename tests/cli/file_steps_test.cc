/*
 * Exercises two file helpers on a real temporary directory: the lock beside the forwarding store
 * and the temporary file that holds a seed. The lock must exclude other holders without touching
 * the file's content. The seed file must be new, private to its owner and gone again if writing
 * fails. FaultyFileOps wraps the real operations and makes chosen calls fail, so the error paths
 * run without a broken disk.
 */
#include "cli/file_steps.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/faulty_file_ops.h"
#include "support/temp_dir.h"

namespace zev {
namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(ForwardingStoreLock, CreatesParentsKeepsContentAndExcludes) {
  testing::TempDir dir;
  std::string lock = dir / "a/b/forwarding.json.lock";
  {
    auto held = lock_forwarding_store_file(lock);
    ASSERT_TRUE(held.ok()) << held.error().message();
    // Another open of the file cannot take the lock while it is held.
    auto other = FileLock::open(lock, LockMode::Exclusive, LockWait::TryOnce);
    // TryOnce reports Busy at once; a blocking wait would hang, since the holder is this same
    // thread.
    ASSERT_FALSE(other.ok());
    EXPECT_EQ(other.error().kind, LockError::Kind::Busy);
  }
  // Written after the lock is released. Taking it again must open the file without truncating it,
  // or "keep" would be lost.
  std::ofstream(lock) << "keep";
  ASSERT_TRUE(lock_forwarding_store_file(lock).ok());
  EXPECT_EQ(slurp(lock), "keep");
}

TEST(ForwardingStoreLock, BareNameCreatesNoDirectory) {
  testing::TempDir dir;
  auto cwd = std::filesystem::current_path();
  // The working directory belongs to the whole process, so it is put back before any ASSERT can
  // leave the test.
  std::filesystem::current_path(dir.path());
  auto held = lock_forwarding_store_file("forwarding.json.lock");
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(held.ok());
  EXPECT_TRUE(std::filesystem::exists(dir / "forwarding.json.lock"));
}

TEST(SeedTemp, WrittenOwnerOnly) {
  testing::TempDir dir;
  std::string path = dir / "seed.tmp";
  ASSERT_TRUE(write_seed_temp(path, SecretBuffer::copy_of(as_bytes("seed-bytes"))).ok());
  EXPECT_EQ(slurp(path), "seed-bytes");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // No permission bit for group or others may be set.
  EXPECT_EQ(st.st_mode & 077, 0u);
  // An existing path is left as it was.
  auto again = write_seed_temp(path, SecretBuffer::copy_of(as_bytes("other")));
  ASSERT_FALSE(again.ok());
  // EEXIST shows that the file is created exclusively rather than opened and overwritten.
  EXPECT_TRUE(again.error().is(EEXIST));
  EXPECT_EQ(slurp(path), "seed-bytes");
}

TEST(SeedTemp, FailureHalfWayRemovesTheFile) {
  struct Case {
    FileOp op;
  } cases[] = {{FileOp::Write}, {FileOp::Fsync}};
  for (const auto& c : cases) {
    testing::TempDir dir;
    std::string path = dir / "seed.tmp";
    FaultyFileOps ops(default_file_ops());
    // Fails the first write, or the first fsync when all the bytes are already written; either way
    // the file must go.
    ops.fail_nth(c.op, 1, EIO);
    auto r = write_seed_temp(path, SecretBuffer::copy_of(as_bytes("seed")), ops);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is(EIO));
    EXPECT_FALSE(std::filesystem::exists(path)) << file_op_name(c.op);
  }
}

TEST(SeedTemp, InterruptedWritesAreRetried) {
  testing::TempDir dir;
  std::string path = dir / "seed.tmp";
  FaultyFileOps ops(default_file_ops());
  // Several EINTR results in a row, so a single retry would not be enough.
  ops.fail_run(FileOp::Write, 1, 3, EINTR);
  ops.fail_run(FileOp::Fsync, 1, 2, EINTR);
  ASSERT_TRUE(write_seed_temp(path, SecretBuffer::copy_of(as_bytes("seed")), ops).ok());
  EXPECT_EQ(slurp(path), "seed");
}

TEST(SeedTemp, FailedRemovalWarns) {
  testing::TempDir dir;
  std::string path = dir / "seed.tmp";
  FaultyFileOps ops(default_file_ops());
  ops.fail_nth(FileOp::Write, 1, EIO);
  ops.fail_nth(FileOp::Unlink, 1, EACCES);
  ::testing::internal::CaptureStderr();
  auto r = write_seed_temp(path, SecretBuffer::copy_of(as_bytes("seed")), ops);
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r.ok());
  // The caller gets the write's EIO; the unlink's EACCES appears only in the warning.
  EXPECT_TRUE(r.error().is(EIO));
  EXPECT_EQ(err, "warning: failed to remove partially-written seed temp " + path +
                     ": Permission denied;              REMOVE IT MANUALLY \u2014 it may contain "
                     "key material.\n");
}

}  // namespace
}  // namespace zev
