// A test that runs zev-edev as a process in a home of its own: HOME and the
// XDG directories point into a scratch directory, never at the real user's.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "cli/process_support.h"
#include "core/capabilities/strict_json.h"
#include "support/temp_dir.h"

namespace zev::test {

class CommandProcessTest : public ::testing::Test {
 protected:
  zev::testing::TempDir home_;
  std::map<std::string, std::optional<std::string>> env_ = scratch_user_env(home_.path());

  ProcessResult run(std::vector<std::string> args, const std::string& input = {}) {
    std::vector<std::string> argv;
    argv.reserve(args.size() + 1);
    argv.emplace_back(ZEV_EDEV_BINARY);
    argv.insert(argv.end(), std::make_move_iterator(args.begin()),
                std::make_move_iterator(args.end()));
    return run_process(argv, input, env_);
  }
  // With `--output json`; a failed run fails the test and reads as null.
  nlohmann::json run_json(std::vector<std::string> args) {
    args.insert(args.end(), {"--output", "json"});
    ProcessResult r = run(std::move(args));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    last_out_ = r.out;
    return r.exit_code == 0 ? nlohmann::json::parse(r.out) : nlohmann::json();
  }

  std::string last_out_;  // what the last run_json printed
};

// The top-level keys of a printed JSON object, in printed order (nlohmann
// sorts them; this reads them as written).
inline std::vector<std::string> printed_keys(const std::string& printed) {
  std::vector<std::string> keys;
  auto tree = read_strict_json(printed);
  EXPECT_TRUE(tree.ok());
  if (tree.ok()) {
    for (const JsonMember& m : tree->members) keys.push_back(m.key);
  }
  return keys;
}

}  // namespace zev::test
