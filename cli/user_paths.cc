/*
 * Resolves the paths of two per-user stores: an explicit option wins, then the platform's data
 * directory is used. Both functions only build a string, but they end differently: the forwarding
 * store can still fall back to the home directory, while the other one fails.
 */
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
    // With a home of /home/u this gives /home/u/zev-edev/forwarding.json, with no .local/share
    // part.
    dir = *home;
  }
  return dir + "/zev-edev/forwarding.json";
}

Result<std::string, CliError> resolve_vuvor_store_path(const std::optional<std::string>& store,
                                                       const std::optional<std::string>& profile_store,
                                                       const UserDirSources& sources) {
  // An option that is set but empty still counts as given.
  if (store) return *store;
  if (profile_store) return *profile_store;
  Result<std::string, UserDirError> data = user_data_directory(sources);
  if (!data.ok()) return err(cli_error("no $XDG_DATA_HOME / data dir available; pass --store <PATH>", kExitFailure));
  return *data + "/zev-edev/vuvor";
}

}  // namespace zev
