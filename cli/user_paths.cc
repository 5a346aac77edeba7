#include "cli/user_paths.h"

#include "platform/user_dirs.h"

namespace zev {

Result<std::string, CliError> default_forwarding_store_path(const std::optional<std::string>& store) {
  if (store) return *store;
  Result<std::string, UserDirError> data = user_data_directory();
  std::string dir;
  if (data.ok()) {
    dir = *data;
  } else {
    Result<std::string, UserDirError> home = home_directory();
    if (!home.ok()) {
      return err(cli_error(
          "could not determine a per-user data directory for the forwarding store; pass --store <PATH>",
          kExitFailure));
    }
    dir = *home;
  }
  return dir + "/zev-edev/forwarding.json";
}

}  // namespace zev
