// Default locations in the per-user data directory.
#pragma once

#include <optional>
#include <string>

#include "cli/cli_error.h"
#include "platform/result.h"

namespace zev {

// `--store` when given, unchanged; else <data dir>/zev-edev/forwarding.json
// with the data dir $XDG_DATA_HOME, else ~/.local/share, else the home
// directory itself.
Result<std::string, CliError> default_forwarding_store_path(const std::optional<std::string>& store);

}  // namespace zev
