// Shell completion scripts generated from a command definition.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "cli/grammar/command_def.h"

namespace zev::grammar {

enum class Shell : uint8_t { Bash, Elvish, Fish, Powershell, Zsh };

std::string_view shell_name(Shell s);

// Makes `a` take one of the five shell names and store a Shell.
Arg& shell_value(Arg& a);
inline Arg&& shell_value(Arg&& a) {
  shell_value(a);
  return std::move(a);
}

// The script completing every command, option and known value of `root` for
// the program `bin`. `root` is completed (help entries) before generation.
std::string generate_completion(const Command& root, std::string_view bin, Shell shell);

}  // namespace zev::grammar
