/*
 * Checks how key directories are found and how file arguments are kept from colliding. Environment
 * lookups are passed in through UserDirSources, so results do not depend on the variables of
 * whoever runs the tests. Relative paths are compared with the working directory put in front,
 * which is why those tests run in a scratch directory.
 */
#include "cli/key_paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "support/temp_dir.h"

namespace zev {
namespace key_paths_test {
namespace {

// The lambda outlives this call, so it copies both values. passwd_home finds nothing, which keeps
// the real account's home out of the results.
UserDirSources key_path_sources(std::optional<std::string> xdg_config, std::optional<std::string> home) {
  UserDirSources s;
  s.env = [=](std::string_view name) -> std::optional<std::string> {
    if (name == "XDG_CONFIG_HOME") return xdg_config;
    if (name == "HOME") return home;
    return std::nullopt;
  };
  s.passwd_home = [] { return std::optional<std::string>(); };
  return s;
}

TEST(KeyPaths, DirectoriesUnderTheConfigDirectory) {
  const auto home_only = key_path_sources(std::nullopt, "/h");
  EXPECT_EQ(orgs_dir(home_only), "/h/.config/zev-edev/orgs");
  EXPECT_EQ(subnets_dir(home_only), "/h/.config/zev-edev/subnets");
  EXPECT_EQ(identities_dir(home_only), "/h/.config/zev-edev/identities");
  EXPECT_EQ(orgs_dir(key_path_sources("/x", "/h")), "/x/zev-edev/orgs");
  // No home: nothing, never the working directory.
  EXPECT_EQ(orgs_dir(key_path_sources(std::nullopt, std::nullopt)), std::nullopt);
  // A relative HOME counts as no home; used as it is, it would tie the result to the working
  // directory.
  EXPECT_EQ(identities_dir(key_path_sources(std::nullopt, "relative")), std::nullopt);
}

// Runs with the working directory in a scratch directory, restored after.
class KeyPathsInDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char buf[4096];
    ASSERT_NE(::getcwd(buf, sizeof buf), nullptr);
    old_ = buf;
    ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
    // Read back rather than taken from dir_, because getcwd returns a path free of symlinks and
    // the two may differ.
    char real[4096];
    ASSERT_NE(::getcwd(real, sizeof real), nullptr);
    cwd_ = real;
  }
  // gtest calls this before destroying the fixture, so the process has left the directory by the
  // time dir_ goes away.
  void TearDown() override { ASSERT_EQ(::chdir(old_.c_str()), 0); }

  testing::TempDir dir_;
  std::string old_;
  std::string cwd_;
};

// A ".." is kept: if /x is a symlink, /x/../y need not be /y, and the text cannot tell.
TEST_F(KeyPathsInDir, NormalisesOnTheTextAlone) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {"name", cwd_ + "/name"},
      {"./a//b/", cwd_ + "/a/b"},
      {"/x/./y/", "/x/y"},
      {"//x", "/x"},
      {"/x/../y", "/x/../y"},
      {"/", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalize_path_lexically(c.in), c.out);
  }
}

// Both key.toml and cwd_/./key.toml normalise to cwd_/key.toml and clash. Names that differ in
// case, or by an unresolved "..", count as distinct.
TEST_F(KeyPathsInDir, AliasesAreRefusedByTheirFirstPair) {
  struct Case {
    std::vector<LabelledPath> paths;
    const char* error;  // nullptr: distinct
  } cases[] = {
      {{}, nullptr},
      {{{"--out", "x"}}, nullptr},
      {{{"--org-key", "key.toml"}, {"--out", cwd_ + "/./key.toml"}},
       "--org-key and --out resolve to the same path; refusing to alias them"},
      {{{"--org-key", cwd_ + "/a/../key.toml"}, {"--out", cwd_ + "/key.toml"}}, nullptr},
      {{{"--org-key", "Key.toml"}, {"--out", "key.toml"}}, nullptr},
      {{{"--org-key", "d/"}, {"--out", "d"}}, "--org-key and --out resolve to the same path; refusing to alias them"},
      {{{"--a", "one"}, {"--b", "two"}, {"--c", "./two"}}, "--b and --c resolve to the same path; refusing to alias them"},
      {{{"--a", "one"}, {"--b", "one"}, {"--c", "one"}}, "--a and --b resolve to the same path; refusing to alias them"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error == nullptr ? "distinct" : c.error);
    auto r = ensure_distinct_paths(c.paths);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.ok()) << r.error().message;
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), cli_error(c.error, kExitUsage));
    }
  }
}

TEST(KeyPaths, GrantAndDiscoverRules) {
  EXPECT_TRUE(refuse_force_for_grants(false).ok());
  auto forced = refuse_force_for_grants(true);
  ASSERT_FALSE(forced.ok());
  EXPECT_EQ(forced.error().code, kExitUsage);
  // 43 is the length of the expected text; change both together. The rest of the message is not
  // pinned.
  EXPECT_EQ(forced.error().message.substr(0, 43), "--force is refused for grant commands: publ");

  // Flag and path must come together; the four calls cover each combination.
  EXPECT_TRUE(check_discover_audience_out(true, "a.key").ok());
  EXPECT_TRUE(check_discover_audience_out(false, std::nullopt).ok());
  EXPECT_EQ(check_discover_audience_out(true, std::nullopt).error(),
            cli_error("--discover requires --audience-out <PATH> (where to write the minted audience secret)",
                      kExitUsage));
  EXPECT_EQ(check_discover_audience_out(false, "a.key").error(),
            cli_error("--audience-out is only valid with --discover (no secret is minted otherwise)", kExitUsage));
}

}  // namespace
}  // namespace key_paths_test
}  // namespace zev
