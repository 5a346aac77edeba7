// Per-user configuration and data directories (XDG base directories).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace zev {

struct UserDirError {
  std::string message;  // "cannot determine home directory"
};

// Where the answers come from; tests replace both.
struct UserDirSources {
  // An environment variable, or nullopt when unset.
  std::function<std::optional<std::string>(std::string_view name)> env;
  // The home directory of the real user in the password database, or nullopt.
  std::function<std::optional<std::string>()> passwd_home;

  // getenv and getpwuid_r(getuid()).
  static UserDirSources system();
};

// $HOME when absolute, else the real user's password database entry (when
// absolute).
Result<std::string, UserDirError> home_directory(const UserDirSources& src = UserDirSources::system());

// $XDG_CONFIG_HOME when absolute, else <home>/.config.
Result<std::string, UserDirError> user_config_directory(
    const UserDirSources& src = UserDirSources::system());

// $XDG_DATA_HOME when absolute, else <home>/.local/share.
Result<std::string, UserDirError> user_data_directory(
    const UserDirSources& src = UserDirSources::system());

}  // namespace zev
