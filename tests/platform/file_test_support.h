// Scratch directories and small file helpers for file-layer tests.
#pragma once

#include <string>
#include <vector>

namespace zev::testing {

// A fresh directory under /tmp, removed with everything in it at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void write_text(const std::string& path, const std::string& text, unsigned mode = 0600);
std::string read_text(const std::string& path);
// Names in `dir`, sorted, without "." and "..".
std::vector<std::string> list_names(const std::string& dir);
bool running_as_root();

}  // namespace zev::testing
