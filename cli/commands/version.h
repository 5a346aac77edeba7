// `zev-edev version`: the program's version record.
#pragma once

#include <optional>

#include "cli/cli_error.h"
#include "cli/grammar/command_def.h"
#include "cli/output/out_value.h"
#include "cli/output/output_format.h"
#include "platform/result.h"

namespace zev {

class OutputSink;

grammar::Command version_definition();

// cli_version, sdk_version, git_revision (null: no revision is recorded).
OutValue version_record();

Status<CliError> run_version(std::optional<OutputFormat> format, OutputSink& out);

}  // namespace zev
