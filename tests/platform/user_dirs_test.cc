/*
 * Checks how the home, config and data directories are chosen from environment variables, with the
 * password database as the fallback for home. The table test passes in fake sources, so its
 * results do not depend on the machine. The last test uses the system sources and edits the real
 * process environment, under a guard that restores it on scope exit.
 */
#include "platform/user_dirs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>

namespace zev {
namespace {

// Both lambdas hold their own copies, so the sources stay usable after the arguments are gone. A
// name absent from the map gives nullopt and a name mapped to "" gives an empty string, which lets
// the table test unset and empty separately.
UserDirSources fake(std::map<std::string, std::string> env, std::optional<std::string> pw) {
  UserDirSources s;
  s.env = [env](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  s.passwd_home = [pw] { return pw; };
  return s;
}

TEST(UserDirs, XdgTable) {
  // The "!" matches what text() puts before an error message, so a path and an error can share one
  // expected string. Expected paths here start with '/', so the two cannot be confused.
  constexpr const char* kErr = "!cannot determine home directory";
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::optional<std::string> passwd;
    std::string home, config, data;  // "!" + message for an error
  };
  // Relative and empty values count as unset: XDG_CONFIG_HOME=cfg still yields /home/op/.config. A
  // trailing slash stays in the home result but is not doubled when a suffix is joined. In "xdg
  // without home" the config lookup succeeds with /cfg while home and data fail, so an absolute
  // XDG value must be accepted before home is needed.
  const Case cases[] = {
      {"home only", {{"HOME", "/home/op"}}, "/pw", "/home/op", "/home/op/.config",
       "/home/op/.local/share"},
      {"xdg set",
       {{"HOME", "/home/op"}, {"XDG_CONFIG_HOME", "/cfg"}, {"XDG_DATA_HOME", "/data"}},
       std::nullopt, "/home/op", "/cfg", "/data"},
      {"xdg empty", {{"HOME", "/home/op"}, {"XDG_CONFIG_HOME", ""}, {"XDG_DATA_HOME", ""}},
       std::nullopt, "/home/op", "/home/op/.config", "/home/op/.local/share"},
      {"xdg relative ignored",
       {{"HOME", "/home/op"}, {"XDG_CONFIG_HOME", "cfg"}, {"XDG_DATA_HOME", "./data"}},
       std::nullopt, "/home/op", "/home/op/.config", "/home/op/.local/share"},
      {"home trailing slash", {{"HOME", "/home/op/"}}, std::nullopt, "/home/op/",
       "/home/op/.config", "/home/op/.local/share"},
      {"home unset", {}, "/var/lib/op", "/var/lib/op", "/var/lib/op/.config",
       "/var/lib/op/.local/share"},
      {"home empty", {{"HOME", ""}}, "/pw", "/pw", "/pw/.config", "/pw/.local/share"},
      {"home relative", {{"HOME", "op"}}, "/pw", "/pw", "/pw/.config", "/pw/.local/share"},
      {"no home at all", {}, std::nullopt, kErr, kErr, kErr},
      {"passwd entry relative", {}, std::string("nowhere"), kErr, kErr, kErr},
      {"xdg without home", {{"XDG_CONFIG_HOME", "/cfg"}}, std::nullopt, kErr, "/cfg", kErr},
  };
  auto text = [](const Result<std::string, UserDirError>& r) {
    return r.ok() ? *r : "!" + r.error().message;
  };
  for (const auto& c : cases) {
    auto src = fake(c.env, c.passwd);
    EXPECT_EQ(text(home_directory(src)), c.home) << c.name;
    EXPECT_EQ(text(user_config_directory(src)), c.config) << c.name;
    EXPECT_EQ(text(user_data_directory(src)), c.data) << c.name;
  }
}

// Puts variables back as they were when the test ends.
class SavedEnv {
 public:
  explicit SavedEnv(std::initializer_list<const char*> names) {
    for (const char* n : names) {
      // The value is copied into a string at once, because a later setenv may invalidate the
      // pointer from getenv. A null result is kept as nullopt so the destructor unsets the
      // variable instead of setting it to "".
      const char* v = std::getenv(n);
      saved_.emplace(n, v ? std::optional<std::string>(v) : std::nullopt);
    }
  }
  // Runs on an early return from a failed ASSERT too, so later tests in the process see the old
  // environment.
  ~SavedEnv() {
    for (const auto& [n, v] : saved_) {
      if (v) {
        ::setenv(n.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(n.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(UserDirs, SystemSourcesReadTheProcessEnvironment) {
  SavedEnv saved{"XDG_DATA_HOME", "HOME"};
  // Made before the variables change, so the expectations hold only if each lookup reads the
  // environment when it is called.
  auto src = UserDirSources::system();
  ::setenv("XDG_DATA_HOME", "/xdg-data-for-test", 1);
  EXPECT_EQ(*user_data_directory(src), "/xdg-data-for-test");
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
  // Falls back to the password database, which knows the real user.
  auto home = home_directory(src);
  // Must stop the test on failure, since the next line dereferences the result.
  ASSERT_TRUE(home.ok());
  EXPECT_EQ(home->front(), '/');
}

}  // namespace
}  // namespace zev
