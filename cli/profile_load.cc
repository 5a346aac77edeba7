#include "cli/profile_load.h"

#include "platform/runtime.h"

// GCC 12 pairs asio's coroutine-frame operator new and delete wrongly after
// inlining and warns about a mismatch that does not exist.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zev {
namespace {

// Not a coroutine: the job's captures are made in an ordinary frame.
asio::awaitable<Result<Result<Profile, CliError>, JoinError>> read_on_pool(std::string name,
                                                                          std::optional<std::string> path) {
  return spawn_blocking(
      [name = std::move(name), path = std::move(path)] { return load_profile_config(name, path); });
}

}  // namespace

asio::awaitable<Result<Profile, CliError>> load_profile_async(std::string name, std::optional<std::string> path) {
  Result<Result<Profile, CliError>, JoinError> r = co_await read_on_pool(std::move(name), std::move(path));
  if (!r.ok()) co_return err(cli_error("config load: read task failed: " + r.error().message, kExitInvalidData));
  co_return std::move(r).value();
}

}  // namespace zev
