// Default locations in the per-user data directory.
#pragma once

#include <optional>
#include <string>

#include "cli/cli_error.h"
#include "platform/user_dirs.h"
#include "platform/result.h"

namespace zev {

// `--store` when given, unchanged; else <data dir>/zev-edev/forwarding.json
// with the data dir $XDG_DATA_HOME, else ~/.local/share, else the home
// directory itself.
Result<std::string, CliError> default_forwarding_store_path(const std::optional<std::string>& store);

// Where a VuvOr store is: `store`, else `profile_store`, else
// <data dir>/zev-edev/vuvor with the data dir $XDG_DATA_HOME, else
// ~/.local/share. Touches no file.
Result<std::string, CliError> resolve_vuvor_store_path(const std::optional<std::string>& store,
                                                       const std::optional<std::string>& profile_store,
                                                       const UserDirSources& sources = UserDirSources::system());

}  // namespace zev
