#include "core/redaduduv/blob_fetch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/faulty_file_ops.h"
#include "platform/system_file_ops.h"
#include "support/temp_dir.h"

namespace zev {
namespace {

struct WriteFileTest : ::testing::Test {
  testing::TempDir dir;
  SystemFileOps sys;
  int dir_fd = -1;
  void SetUp() override { dir_fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }
  void TearDown() override { ::close(dir_fd); }
  uint32_t perms(const std::string& name) const {
    struct stat st {};
    ::lstat((dir / name).c_str(), &st);
    return st.st_mode & 07777;
  }
  std::string contents(const std::string& name) const {
    std::ifstream in(dir / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

// Only the low nine bits of a mode count, set exactly (no umask); mode 0
// leaves the creation default less the umask.
TEST_F(WriteFileTest, ModeBitsAreSetExactlyAndZeroKeepsTheDefault) {
  const mode_t old = ::umask(022);
  const Bytes content = {'h', 'i'};
  ASSERT_TRUE(write_file_with_mode(sys, dir_fd, "a", content, 0100644).ok());
  ASSERT_TRUE(write_file_with_mode(sys, dir_fd, "b", content, 0777).ok());
  ASSERT_TRUE(write_file_with_mode(sys, dir_fd, "c", content, 0).ok());
  ASSERT_TRUE(write_file_with_mode(sys, dir_fd, "d", ByteSpan{}, 04755).ok());
  ::umask(old);
  EXPECT_EQ(perms("a"), 0644u);
  EXPECT_EQ(perms("b"), 0777u);
  EXPECT_EQ(perms("c"), 0644u);
  EXPECT_EQ(perms("d"), 0755u);  // setuid is not among the nine bits
  EXPECT_EQ(contents("a"), "hi");
  EXPECT_EQ(contents("d"), "");
}

// A hostile name never writes outside the directory, through a link or
// over an existing file.
TEST_F(WriteFileTest, NamesThatLeaveTheDirectoryOrExistAreRefused) {
  std::filesystem::create_directory(dir / "sub");
  std::ofstream(dir / "target") << "keep";
  std::filesystem::create_symlink(dir / "target", dir / "link");
  struct Case {
    const char* name;
    int error;
  };
  const Case cases[] = {
      {"", EINVAL}, {".", EINVAL}, {"..", EINVAL}, {"sub/x", EINVAL}, {"../escape", EINVAL},
      {"link", EEXIST}, {"target", EEXIST},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = write_file_with_mode(sys, dir_fd, c.name, Bytes{'x'}, 0600);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().code, c.error);
  }
  EXPECT_EQ(contents("target"), "keep");
  EXPECT_FALSE(std::filesystem::exists(dir / "sub/x"));
}

// Each failing step is reported with the file's name; the descriptor is
// closed either way.
TEST_F(WriteFileTest, EveryFailingStepIsReported) {
  const FileOp steps[] = {FileOp::Open, FileOp::Write, FileOp::Fchmod, FileOp::Close};
  int n = 0;
  for (FileOp op : steps) {
    SCOPED_TRACE(std::string(file_op_name(op)));
    FaultyFileOps faulty(sys);
    faulty.fail_nth(op, 1, EIO);
    const std::string name = "f" + std::to_string(n++);
    auto st = write_file_with_mode(faulty, dir_fd, name, Bytes{'x'}, 0600);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().code, EIO);
    EXPECT_EQ(st.error().path, name);
  }
}

TEST(FetchUnits, SmallManifestAndTree) {
  ByteArray<32> a{}, b{};
  a[0] = 1;
  b[0] = 2;
  EXPECT_EQ(fetch_units(BlobRef{SmallBlobRef{a, 9, "u"}}, "t").value(), std::vector<ByteArray<32>>{a});
  BlobRef manifest{ManifestBlobRef{"u", BlobEncoding::replicated(), {{a, 4}, {b, 5}}, 9}};
  EXPECT_EQ(fetch_units(manifest, "t").value(), (std::vector<ByteArray<32>>{a, b}));
  auto tree = fetch_units(BlobRef{TreeBlobRef{"u", BlobEncoding::replicated(), a, 9, 1}}, "no trees");
  ASSERT_FALSE(tree.ok());
  EXPECT_EQ(tree.error().message(), "blob backend error: no trees");
}

}  // namespace
}  // namespace zev
