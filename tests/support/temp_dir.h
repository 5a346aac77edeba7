// A scratch directory per test, removed with everything in it.
#pragma once

#include <string>
#include <string_view>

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

}  // namespace zev::testing
