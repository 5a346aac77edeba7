// A failure while finding or opening a node's state directory: the text the
// command prints and its exit code. The command line turns it into a CliError.
#pragma once

#include <cstdint>
#include <string>

namespace zev {

struct NodeStateError {
  std::string text;
  uint8_t exit_code = 1;

  const std::string& message() const { return text; }
  bool operator==(const NodeStateError&) const = default;
};

}  // namespace zev
