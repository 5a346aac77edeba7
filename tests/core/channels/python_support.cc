/*
 * Runs a short Python script that looks a module up without importing it. Output other than True
 * and a newline counts as absent.
 */
#include "core/channels/python_support.h"

#include <string>

#include "support/python.h"

namespace zev::testing {

bool have_python_module(std::string_view module) {
  std::string script = "import importlib.util\nprint(importlib.util.find_spec('" +
                       std::string(module) + "') is not None)\n";
  return run_python(script) == "True\n";
}

}  // namespace zev::testing
