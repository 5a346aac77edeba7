// A test that runs zev-edev as a process in a home of its own: HOME and the
// XDG directories point into a scratch directory, never at the real user's.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "cli/process_support.h"
#include "core/capabilities/strict_json.h"
#include "platform/bytes.h"
#include "support/temp_dir.h"
#include "support/build_paths.h"

namespace zev::test {

class CommandProcessTest : public ::testing::Test {
 protected:
  zev::testing::TempDir home_;
  std::map<std::string, std::optional<std::string>> env_ = scratch_user_env(home_.path());

  ProcessResult run(const std::vector<std::string>& args, const std::string& input = {}) {
    // Built whole rather than inserted at the front: g++ 12 sees a false
    // out-of-bounds copy in the inserted form.
    std::vector<std::string> argv;
    argv.reserve(args.size() + 1);
    argv.emplace_back(ZEV_EDEV_BINARY);
    for (const std::string& a : args) argv.push_back(a);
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

  // `zev-edev up ARGS` (on 127.0.0.1:0 unless ARGS bind), its first line
  // read as JSON.
  nlohmann::json start_up(std::unique_ptr<ChildProcess>& child, std::vector<std::string> args,
                          ChildOptions options = {}) {
    if (std::find(args.begin(), args.end(), "--bind") == args.end()) {
      args.insert(args.begin(), {"--bind", "127.0.0.1:0"});
    }
    args.insert(args.begin(), {ZEV_EDEV_BINARY, "up"});
    child = std::make_unique<ChildProcess>(args, env_, options);
    auto line = child->read_line();
    EXPECT_TRUE(line.has_value());
    return line ? nlohmann::json::parse(*line) : nlohmann::json();
  }
  // `relay serve` on loopback; its address.
  std::string start_relay(std::unique_ptr<ChildProcess>& child) {
    child = std::make_unique<ChildProcess>(
        std::vector<std::string>{ZEV_EDEV_BINARY, "relay", "serve", "--bind", "127.0.0.1:0"}, env_);
    auto line = child->read_line();
    EXPECT_TRUE(line.has_value());
    return line ? nlohmann::json::parse(*line)["relay"].get<std::string>() : std::string();
  }
  // A file in the scratch home readable by its owner only, as key files
  // must be.
  std::string write_owner_only(const std::string& name, ByteSpan bytes) {
    const std::string path = home_ / name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    return path;
  }
  // A clean stop: SIGTERM, exit 0.
  void stop(std::unique_ptr<ChildProcess>& child) {
    child->send_signal(SIGTERM);
    EXPECT_EQ(child->wait_exit(std::chrono::seconds(20)), 0);
    child.reset();
  }

  std::string last_out_;  // what the last run_json printed
};

// Commands that go through a node: a node of `state_` (the child's "node"
// mode) answering from a script, and the requests it logged.
class ScriptedNodeTest : public CommandProcessTest {
 protected:
  zev::testing::TempDir state_;

  // Answers each op from `script` in turn (see the child's usage).
  std::unique_ptr<ChildProcess> node(const nlohmann::json& script) {
    const std::string file = home_ / "script.json";
    std::ofstream(file) << script.dump();
    std::filesystem::remove(state_ / "node/requests.log");
    auto child = std::make_unique<ChildProcess>(
        std::vector<std::string>{ZEV_CLI_CHILD, "node", state_ / "node", "script", file}, env_);
    EXPECT_TRUE(child->wait_for_line("ready"));
    return child;
  }
  std::vector<nlohmann::json> requests() {
    std::vector<nlohmann::json> out;
    std::ifstream in(state_ / "node/requests.log");
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }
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
