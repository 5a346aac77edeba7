/*
 * Finds the user's directories from the environment first and falls back to the home directory,
 * which itself falls back to the password database.
 */
#include "cli/stand_in/user_dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace zev::stand_in {

namespace {

// With XDG_DATA_HOME unset, empty or "data", and home /home/u, the result is /home/u/.local/share;
// without a home it is nullopt.
std::optional<std::string> xdg(const char* var, const char* fallback) {
  const char* v = std::getenv(var);
  // Relative values are invalid by the XDG rules and ignored.
  if (v != nullptr && v[0] == '/') return std::string(v);
  std::optional<std::string> home = home_dir();
  if (!home) return std::nullopt;
  return *home + "/" + fallback;
}

}  // namespace

std::optional<std::string> home_dir() {
  const char* h = std::getenv("HOME");
  if (h != nullptr && h[0] != '\0') return std::string(h);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when the system names no limit.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* result = nullptr;
  // A missing entry is reported as return value 0 with a null result, so both are tested.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) != 0 || result == nullptr ||
      result->pw_dir == nullptr || result->pw_dir[0] == '\0') {
    return std::nullopt;
  }
  // pw_dir points into buf, so the text is copied out before buf goes.
  return std::string(result->pw_dir);
}

std::optional<std::string> config_dir() { return xdg("XDG_CONFIG_HOME", ".config"); }

std::optional<std::string> data_dir() { return xdg("XDG_DATA_HOME", ".local/share"); }

}  // namespace zev::stand_in
