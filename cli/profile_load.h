// Loading the profile configuration from a coroutine: the file is read on
// the blocking pool, never on a runtime thread. Exposes asio.
#pragma once

#include <asio/awaitable.hpp>

#include <optional>
#include <string>

#include "cli/cli_error.h"
#include "cli/config.h"
#include "platform/result.h"

namespace zev {

// load_profile_config's result; a lost read job is "config load: read task
// failed: {}" (code 3).
asio::awaitable<Result<Profile, CliError>> load_profile_async(std::string name, std::optional<std::string> path);

}  // namespace zev
