#include "cli/entry.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "cli/process_support.h"
#include "support/temp_dir.h"
#include "support/build_paths.h"

namespace zev {
namespace {

grammar::EnvLookup no_env() {
  return [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
}

// The commands the program offers run without the runtime's worker threads,
// whether they succeed or fail, and also when the profile pre-check runs.
TEST(Entry, InlineCommandsStartNoRuntime) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "loop/node");
  std::filesystem::create_symlink("up.lock", dir / "loop/node/up.lock");
  struct Case {
    std::vector<std::string> argv;
    uint8_t code;
  } cases[] = {
      {{"zev-edev", "down", "--state-dir", dir / "fresh", "--output", "ndjson"}, 0},
      {{"zev-edev", "node", "status", "--state-dir", dir / "loop"}, 1},
      {{"zev-edev", "--timeout", "1s", "node", "status"}, 2},
      {{"zev-edev", "--config", dir / "missing.toml", "version"}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv[1]);
    LazyRuntime rt;
    EXPECT_EQ(async_main(c.argv, no_env(), rt), c.code);
    EXPECT_FALSE(rt.started());
  }
}

// A command that needs no Unicode tables starts without loading ICU (and the
// shared C++ runtime it brings): the loader names every object it maps.
TEST(Entry, VersionLoadsNoUnicodeLibrary) {
  testing::TempDir dir;
  std::map<std::string, std::optional<std::string>> env = test::scratch_user_env(dir.path());
  env["LD_DEBUG"] = "files";
  const test::ProcessResult r = test::run_process({ZEV_EDEV_BINARY, "version"}, "", env);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("libc.so"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("libicu"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("libstdc++"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace zev
