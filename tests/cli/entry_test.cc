#include "cli/entry.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.h"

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

}  // namespace
}  // namespace zev
