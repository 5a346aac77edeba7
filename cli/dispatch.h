// Runs the chosen command's body and yields success or its failure.
#pragma once

#include <optional>

#include "cli/cli_args.h"
#include "cli/cli_error.h"
#include "cli/deadline.h"
#include "cli/timeout_rules.h"
#include "platform/result.h"

namespace zev {

// What the --timeout acceptance check reads of the parsed command.
TimeoutProbe timeout_probe(const Command& c);

// The deadline is handed only to commands that bound their own steps.
Status<CliError> dispatch_command(Cli cli, std::optional<Deadline> deadline);

}  // namespace zev
