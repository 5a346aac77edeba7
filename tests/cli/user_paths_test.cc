/*
 * Checks which source decides the vuvor store path: a flag before a profile, a profile before
 * HOME, XDG_DATA_HOME before HOME, and the user database when HOME is empty. Environment and user
 * database are handed in as functions, so the result does not depend on the machine.
 */
#include "cli/user_paths.h"

#include <gtest/gtest.h>

#include <map>

namespace zev {
namespace {

UserDirSources sources(std::map<std::string, std::string> env, std::optional<std::string> passwd) {
  UserDirSources s;
  // A name that is not in the map gives nullopt, a name set to "" gives an empty string; the empty
  // HOME case needs that difference.
  s.env = [env](std::string_view n) -> std::optional<std::string> {
    auto it = env.find(std::string(n));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  s.passwd_home = [passwd] { return passwd; };
  return s;
}

TEST(VuvorStorePath, Rule) {
  struct Case {
    const char* name;
    std::optional<std::string> store, profile;
    std::map<std::string, std::string> env;
    std::optional<std::string> passwd;
    std::string expected;  // empty: refused
  };
  const Case cases[] = {
      {"flag wins over profile", "s", "p", {{"HOME", "/h"}}, "/pw", "s"},
      {"relative flag stays relative", "a/b", std::nullopt, {}, std::nullopt, "a/b"},
      {"profile", std::nullopt, "p", {{"HOME", "/h"}}, "/pw", "p"},
      {"XDG_DATA_HOME", std::nullopt, std::nullopt, {{"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}}, "/pw",
       "/x/zev-edev/vuvor"},
      {"home", std::nullopt, std::nullopt, {{"HOME", "/h"}}, "/pw", "/h/.local/share/zev-edev/vuvor"},
      {"empty HOME falls to the user database", std::nullopt, std::nullopt, {{"HOME", ""}}, "/pw",
       "/pw/.local/share/zev-edev/vuvor"},
      {"no home at all", std::nullopt, std::nullopt, {}, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = resolve_vuvor_store_path(c.store, c.profile, sources(c.env, c.passwd));
    // A refusal is compared as a whole, message and exit code together.
    if (c.expected.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), cli_error("no $XDG_DATA_HOME / data dir available; pass --store <PATH>", kExitFailure));
    } else {
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(*r, c.expected);
    }
  }
}

}  // namespace
}  // namespace zev
