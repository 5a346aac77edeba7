/*
 * Derives the log filter text from the quiet and verbose settings and decides whether log output
 * is coloured.
 */
#include "cli/log_setup.h"

namespace zev {

std::string_view default_log_level(bool quiet, uint8_t verbose) {
  switch (verbose) {
    // Quiet counts at this level alone: quiet with verbose 2 still gives debug.
    case 0:
      return quiet ? "error" : "warn";
    case 1:
      return "info";
    case 2:
      return "debug";
    default:
      return "trace";
  }
}

std::string default_log_filter(bool quiet, uint8_t verbose) {
  const std::string level(default_log_level(quiet, verbose));
  return "zez=" + level + ",zez_sdk=" + level;
}

bool log_colour_enabled(const std::optional<std::string>& no_color_env) {
  return !no_color_env || no_color_env->empty();
}

}  // namespace zev
