// `zev-edev man`: every page of the command tree, rendered whole before one write.
#pragma once

#include "cli/cli_error.h"
#include "cli/grammar/command_def.h"
#include "platform/result.h"

namespace zev {

class OutputSink;

grammar::Command man_definition();

Status<CliError> man_command(const grammar::Command& root, OutputSink& out);

}  // namespace zev
