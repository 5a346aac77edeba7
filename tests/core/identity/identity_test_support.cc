/*
 * Builds and inspects fixture files with plain POSIX calls. Problems are reported as test failures
 * at the spot, and helpers that return a value then hand back an empty one, so the calling test
 * keeps running.
 */
#include "core/identity/identity_test_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>

namespace zev::identity_test {

Bytes hex_bytes(std::string_view text) {
  auto r = hex_decode(text);
  if (!r.ok()) ADD_FAILURE() << "bad test hex: " << text;
  return r.value_or(Bytes{});
}

// The mode is set again after the open, because open applies the umask and ignores the mode for a
// file that already exists. A failed assertion leaves only this helper, not the calling test.
void write_file(const std::string& path, std::string_view content, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  ASSERT_GE(fd, 0) << "cannot create " << path;
  ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::fchmod(fd, mode);
  ::close(fd);
}

std::string read_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    ADD_FAILURE() << "cannot open " << path;
    return "";
  }
  std::string out;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

bool exists_no_follow(const std::string& path) {
  struct stat st {};
  // A symlink counts as existing even when its target is gone.
  return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> list_dir(const std::string& path) {
  std::vector<std::string> names;
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) {
    ADD_FAILURE() << "cannot list " << path;
    return names;
  }
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  // readdir gives no fixed order, so sorting makes lists comparable.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace zev::identity_test
