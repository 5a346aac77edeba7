#include "cli/entry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>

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

// The error line is one line that drives nothing in the terminal, whatever
// the failure's text holds (here a state directory's name).
TEST(Entry, TheErrorLineEscapesWhatItCarries) {
  testing::TempDir dir;
  const std::string state = dir / "s\x1b]0;owned\x07\nzev-edev: forged \xe2\x80\xae";
  std::filesystem::create_directories(state + "/node");
  std::filesystem::create_symlink("up.lock", state + "/node/up.lock");
  const test::ProcessResult r = test::run_process({ZEV_EDEV_BINARY, "node", "status", "--state-dir", state}, "",
                                                  test::scratch_user_env(dir.path()));
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(r.err.rfind("zev-edev: ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find(R"(s\u{1b}]0;owned\u{7}\nzev-edev: forged \u{202e})"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
}

// A command that needs no Unicode tables starts without loading ICU (and the
// shared C++ runtime it brings): the loader names every object it maps and
// what needed it. A build that links the C++ runtime shared (the sanitizer
// builds) names it for the program itself, which is no fault.
TEST(Entry, VersionLoadsNoUnicodeLibrary) {
  testing::TempDir dir;
  std::map<std::string, std::optional<std::string>> env = test::scratch_user_env(dir.path());
  env["LD_DEBUG"] = "files";
  const test::ProcessResult r = test::run_process({ZEV_EDEV_BINARY, "version"}, "", env);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("libc.so"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("libicu"), std::string::npos) << r.err;
  const std::string by_program = std::string("needed by ") + ZEV_EDEV_BINARY + " ";
  std::istringstream lines(r.err);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("file=libstdc++") == std::string::npos) continue;
    if (line.find("generating link map") != std::string::npos) continue;
    EXPECT_NE(line.find(by_program), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace zev
