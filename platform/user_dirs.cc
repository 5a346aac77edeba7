/*
 * Picks the configuration and data directories by trying sources in order: the XDG variable, then
 * HOME, then the password database, taking the first non-empty absolute value. Lookups go through
 * the functions in UserDirSources, and an error comes back only when no source gives a usable
 * path.
 */
#include "platform/user_dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/file_ops.h"

namespace zev {

namespace {

// Relative values would make the answer depend on the working directory
// (the XDG rules say to ignore them); an empty value counts as unset.
bool usable(const std::optional<std::string>& v) {
  return v && !v->empty() && v->front() == '/';
}

std::optional<std::string> passwd_home_of_real_user() {
  // sysconf gives -1 when it has no limit to report; the buffer then starts at 4096 bytes.
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 4096);
  for (;;) {
    struct passwd pw;
    struct passwd* found = nullptr;
    int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
    // ERANGE means the entry did not fit. From 4096 the buffer doubles up to 1048576 bytes; if
    // that is still too small, the lookup gives nullopt.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    // getpwuid_r returns 0 with a null result when the user has no entry, so rc alone is not
    // enough.
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr) return std::nullopt;
    return std::string(found->pw_dir);
  }
}

Result<std::string, UserDirError> xdg_or_home(const UserDirSources& src, std::string_view var,
                                              std::string_view fallback) {
  auto v = src.env(var);
  if (usable(v)) return *v;
  auto home = home_directory(src);
  if (!home.ok()) return err(std::move(home).error());
  return join_path(*home, fallback);
}

}  // namespace

UserDirSources UserDirSources::system() {
  UserDirSources s;
  s.env = [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  s.passwd_home = passwd_home_of_real_user;
  return s;
}

Result<std::string, UserDirError> home_directory(const UserDirSources& src) {
  auto home = src.env("HOME");
  if (usable(home)) return *home;
  // An unset passwd_home counts as no entry; calling an empty std::function would throw.
  auto pw = src.passwd_home ? src.passwd_home() : std::nullopt;
  if (usable(pw)) return *pw;
  return err(UserDirError{"cannot determine home directory"});
}

Result<std::string, UserDirError> user_config_directory(const UserDirSources& src) {
  return xdg_or_home(src, "XDG_CONFIG_HOME", ".config");
}

Result<std::string, UserDirError> user_data_directory(const UserDirSources& src) {
  return xdg_or_home(src, "XDG_DATA_HOME", ".local/share");
}

}  // namespace zev
