// The root command: program name, version, about texts, the eight global
// options and the top-level commands in their fixed order.
#pragma once

#include <array>
#include <functional>
#include <string_view>

#include "cli/grammar/command_def.h"

namespace zev {

struct TopLevelCommand {
  std::string_view name;
  std::string_view about;
  // Builds the command's definition; null for a command the program does not offer.
  grammar::Command (*define)();
};

// The 33 top-level commands in help order. A command without a definition
// is left out of the tree.
const std::array<TopLevelCommand, 33>& top_level_commands();

inline constexpr std::string_view kGlobalHeading = "Global argv shape \u2014 applies to every subcommand";

// The complete definition, built afresh for parsing, completion and man pages.
grammar::Command root_definition();

}  // namespace zev
