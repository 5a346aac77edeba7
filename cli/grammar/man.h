// roff manual pages (man(7) macros) rendered from a command definition.
#pragma once

#include <string>
#include <string_view>

#include "cli/grammar/command_def.h"

namespace zev::grammar {

// One page for `cmd`, which the caller has completed (complete_command).
// Section 1; title the display name or name; source "name version".
std::string render_man_page(const Command& cmd);

// Escapes text for a roff text line (also non-ASCII as \[uXXXX]).
std::string roff_escape(std::string_view text);

}  // namespace zev::grammar
