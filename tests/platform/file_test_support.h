// Scratch directories and small file helpers for file-layer tests.
#pragma once

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace zev::testing {

void write_text(const std::string& path, const std::string& text, unsigned mode = 0600);
std::string read_text(const std::string& path);
// Names in `dir`, sorted, without "." and "..".
std::vector<std::string> list_names(const std::string& dir);
bool running_as_root();

}  // namespace zev::testing
