#include "platform/faulty_file_ops.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "platform/file_test_support.h"
#include "platform/system_file_ops.h"

namespace zev {
namespace {

using testing::TempDir;

class FaultyFileOpsTest : public ::testing::Test {
 protected:
  TempDir dir_;
  SystemFileOps system_;
  FaultyFileOps faulty_{system_};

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
  UniqueFd dup_fd(*d, faulty_);
  auto err1 = faulty_.fsync(dup_fd.get());
  ASSERT_FALSE(err1.ok());
  EXPECT_EQ(err1.error().path, a);
  auto dirfd = open_fd(faulty_, dir_.path(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_TRUE(dirfd.ok());
  auto at = faulty_.openat(dirfd->get(), "a", O_RDONLY | O_CLOEXEC, 0);
  ASSERT_TRUE(at.ok());
  UniqueFd at_fd(*at, faulty_);
  EXPECT_FALSE(faulty_.fsync(at_fd.get()).ok());
  EXPECT_EQ(faulty_.calls(FileOp::Fsync), 4u);
}

TEST_F(FaultyFileOpsTest, FailingCloseStillReleasesTheDescriptor) {
  UniqueFd fd = open_for_write(dir_ / "f");
  int raw = fd.get();
  faulty_.fail_nth(FileOp::Close, 1, EIO);
  auto r = fd.close();
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(fd.valid());
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
}

}  // namespace
}  // namespace zev
