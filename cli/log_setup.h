// The diagnostic log filter chosen at start-up.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zev {

// error (-q without -v), warn, info (-v), debug (-vv), trace (-vvv and more).
std::string_view default_log_level(bool quiet, uint8_t verbose);

// "zez=<level>,zez_sdk=<level>": the program's own targets only.
std::string default_log_filter(bool quiet, uint8_t verbose);

// Log colour is on unless NO_COLOR holds a non-empty value.
bool log_colour_enabled(const std::optional<std::string>& no_color_env);

}  // namespace zev
