// Whether Debian's python has a module the cross-checks need.
#pragma once

#include <string_view>

namespace zev::testing {

bool have_python_module(std::string_view module);

}  // namespace zev::testing
