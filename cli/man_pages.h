// Manual pages of a command tree, one roff page per command, depth first.
#pragma once

#include <string>

#include "cli/cli_error.h"
#include "cli/grammar/command_def.h"
#include "platform/result.h"

namespace zev {

// Appends the page of `def` and then, recursively and in definition order,
// the pages of its subcommands. Each page is rendered from a completed copy;
// the parser's own `help` subcommand is listed but gets no page.
Status<CliError> render_man_pages(const grammar::Command& def, std::string& out);

}  // namespace zev
