// A scratch directory per test, removed with everything in it, and small
// helpers for the files a test puts there.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zev::testing {

// A fresh directory under $TMPDIR (or /tmp). Removal first restores owner
// permissions that a test took away, so it cannot fail halfway.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// Writes `text` to `path` (replacing it) and sets its mode.
void write_text(const std::string& path, const std::string& text, unsigned mode = 0600);
std::string read_text(const std::string& path);
// Names in `dir`, sorted, without "." and "..".
std::vector<std::string> list_names(const std::string& dir);
// The permission bits (& 07777) of `path` itself, not of what a link names;
// a failed lstat is a test failure and reads as 0.
unsigned mode_of(const std::string& path);

}  // namespace zev::testing
