/*
 * Runs directory listing against a real temporary directory with one entry of each kind, and the
 * umask query against the process's own mask.
 */
#include "platform/system_file_ops.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "platform/file_test_support.h"

namespace zev {
namespace {

using testing::TempDir;
using testing::write_text;

TEST(SystemFileOps, ListDirectoryGivesSortedTypedEntries) {
  TempDir dir;
  SystemFileOps ops;
  write_text(dir / "b_file", "x");
  ASSERT_EQ(::mkdir((dir / "a_dir").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("a_dir", (dir / "c_link").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "d_fifo").c_str(), 0600), 0);
  auto entries = ops.list_directory(dir.path());
  ASSERT_TRUE(entries.ok());
  // Four entries also means that "." and ".." are left out; the loop below indexes the list, so a
  // wrong count must stop here.
  ASSERT_EQ(entries->size(), 4u);
  using T = DirEntry::Type;
  const std::pair<const char*, T> expected[] = {
      {"a_dir", T::Directory}, {"b_file", T::Regular}, {"c_link", T::Symlink}, {"d_fifo", T::Other}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ((*entries)[i].name, expected[i].first);
    EXPECT_EQ((*entries)[i].type, expected[i].second) << expected[i].first;
  }
  auto missing = ops.list_directory(dir / "nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().is(ENOENT));
}

// The mask is read as it stands, and reading it changes nothing.
TEST(SystemFileOps, CurrentUmaskIsReadWithoutChangingIt) {
  // The mask holds for the whole process, so the old one is kept and put back; a failed EXPECT
  // below does not skip that.
  const mode_t old = ::umask(027);
  for (mode_t mask : {mode_t(027), mode_t(0), mode_t(0777), mode_t(022)}) {
    ::umask(mask);
    EXPECT_EQ(current_umask(), mask);
    EXPECT_EQ(current_umask(), mask);
  }
  ::umask(old);
}

}  // namespace
}  // namespace zev
