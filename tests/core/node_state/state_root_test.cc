/*
 * Checks where a node's state lives: which profile names may become a directory name, how the
 * state root is chosen, and which paths lie below it. An explicit directory comes first, then
 * XDG_DATA_HOME, then .local/share under the home directory.
 */
#include "core/node_state/state_root.h"

#include <gtest/gtest.h>

namespace zev {
namespace {

UserDirSources fake_dirs(std::optional<std::string> xdg_data, std::optional<std::string> home) {
  UserDirSources s;
  // Captures by copy, because the function outlives the parameters of fake_dirs.
  s.env = [=](std::string_view name) -> std::optional<std::string> {
    if (name == "XDG_DATA_HOME") return xdg_data;
    if (name == "HOME") return home;
    return std::nullopt;
  };
  // Without this, the real account's home could stand in for a missing HOME and the "homeless"
  // case would not be refused.
  s.passwd_home = [] { return std::nullopt; };
  return s;
}

TEST(StateRoot, ProfileNames) {
  // A leading dot, a slash, a space and a non-ASCII letter are refused, as is the empty name. A
  // dot further on is fine, so "a." passes while ".." does not.
  struct Case {
    std::string name;
    bool usable;
  } cases[] = {
      {"default", true}, {"a-b_c.d", true}, {"X9", true},     {"", false},
      {".hidden", false}, {"a/b", false},   {"a b", false},  {"é", false},
      {"..", false},      {"a.", true},
  };
  for (const auto& c : cases) EXPECT_EQ(profile_name_usable(c.name), c.usable) << c.name;
}

TEST(StateRoot, ChoosesTheRoot) {
  auto dirs = fake_dirs(std::nullopt, "/home/u");
  EXPECT_EQ(*default_nodes_dir(std::nullopt, "work", dirs),
            "/home/u/.local/share/zev-edev/nodes/work");
  EXPECT_EQ(*default_nodes_dir(std::nullopt, "work", fake_dirs("/x/data", "/home/u")),
            "/x/data/zev-edev/nodes/work");
  // --state-dir wins even over an unusable profile name.
  EXPECT_EQ(*default_nodes_dir(std::string("rel/dir"), ".bad", dirs), "rel/dir");
  EXPECT_EQ(node_dir_of("/s"), "/s/node");
  EXPECT_EQ(authority_dir_of("/s"), "/s/authority");
}

TEST(StateRoot, Refusals) {
  // HOME is set here, so the profile name is the only possible reason for the refusal.
  auto bad = default_nodes_dir(std::nullopt, "a/b", fake_dirs(std::nullopt, "/home/u"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(),
            (NodeStateError{"profile name is not usable as a directory name; pass --state-dir", 2}));
  auto homeless = default_nodes_dir(std::nullopt, "p", fake_dirs(std::nullopt, std::nullopt));
  ASSERT_FALSE(homeless.ok());
  EXPECT_EQ(homeless.error(),
            (NodeStateError{"no platform data directory is available; pass --state-dir", 2}));
}

}  // namespace
}  // namespace zev
