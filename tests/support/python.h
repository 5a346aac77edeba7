// Cross-check scripts under Debian's interpreter, which has the independent
// libraries the tests compare against.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zev::testing {

// Runs `script`; returns its standard output. A failing run (non-zero exit,
// missing module) is reported as a test failure and gives "".
std::string run_python(std::string_view script);

// The output split into non-empty lines.
std::vector<std::string> run_python_lines(std::string_view script);

}  // namespace zev::testing
