// Private stand-in until the platform user directories land: the home
// directory and the XDG per-user configuration and data directories.
#pragma once

#include <optional>
#include <string>

namespace zev::stand_in {

// $HOME when set and non-empty, else the password-database entry of the real user.
std::optional<std::string> home_dir();
// $XDG_CONFIG_HOME when absolute, else ~/.config.
std::optional<std::string> config_dir();
// $XDG_DATA_HOME when absolute, else ~/.local/share.
std::optional<std::string> data_dir();

}  // namespace zev::stand_in
