// Help and usage texts of a command, from its definition.
#pragma once

#include <string>
#include <vector>

#include "cli/grammar/command_def.h"

namespace zev::grammar {

// `path` runs from the root to the command shown; every entry is a completed
// definition (complete_command). Global arguments of the ancestors are shown.
std::string render_usage(const std::vector<const Command*>& path);
std::string render_help(const std::vector<const Command*>& path, bool long_form);

// The arguments visible at the end of `path`: its own, then ancestors' globals.
std::vector<const Arg*> visible_args(const std::vector<const Command*>& path);

// True when `--help` would show more than `-h`.
bool has_long_help(const std::vector<const Command*>& path);

}  // namespace zev::grammar
