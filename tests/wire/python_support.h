// Runs Debian's Python for cross-checks against independent implementations.
#pragma once

#include <string>

#include "platform/bytes.h"

namespace zev::test {

// Runs `code` with `input` on standard input; returns standard output.
// Fails the calling test (and returns "") when the interpreter exits non-zero.
std::string run_python(const std::string& code, const std::string& input = "");
// Same for a script file under the source tree's tests/wire/.
std::string run_python_script(const std::string& name, const std::string& input = "");

}  // namespace zev::test
