// `mcp serve` as a process attached to a real node: an MCP host's lines on
// standard input, the replies on standard output, and the end of input
// ending the command with success.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "cli/process_support.h"
#include "cli/command_process.h"
#include "support/build_paths.h"

namespace zev {
namespace {

namespace fs = std::filesystem;

// Sixty-four hex digits, so 32 bytes once decoded. The node gets this string through --psk and the
// client through psk_hex in config.toml, and both must stay the same for the two to connect.
const std::string kServePsk(64, 'd');

// SetUp starts one node per test and writes the identity and config that the commands need;
// serve() then runs the client against that node. The node's address, key and id are known only at
// run time, so they are read from its first output line.
class McpServeProcess : public test::CommandProcessTest {
 protected:
  std::unique_ptr<test::ChildProcess> node_;
  // The flags that lead a command to node_, filled from its ready line and appended to each `mcp
  // serve` command line in these tests.
  std::vector<std::string> target_;
  std::string identity_;

  void SetUp() override {
    const fs::path tools = home_ / "none.json";
    std::ofstream(tools) << "[]";
    // The tool list is an empty JSON array, which is why the capability search further down
    // expects to find nothing.
    node_ = std::make_unique<test::ChildProcess>(
        std::vector<std::string>{ZEV_TOOL_PROVIDER, "--psk", kServePsk, "--tools", tools.string(), "--no-metadata"});
    // Reading this line also synchronises: no command runs until the node has reported the address
    // it listens on.
    auto line = node_->read_line();
    ASSERT_TRUE(line && line->starts_with("ready ")) << line.value_or("(no output)");
    std::istringstream words(*line);
    std::string ready, id, addr, key;
    // The line has the form "ready ID ADDR KEY", split on blanks. The order differs from that of
    // the flags below, so each word is matched to its flag by name.
    words >> ready >> id >> addr >> key;
    target_ = {"--node-addr", addr, "--node-pubkey", key, "--node-id", id, "--bind", "127.0.0.1:0"};
    identity_ = (home_ / "operator.toml");
    ASSERT_EQ(run({"identity", "generate", "--out", identity_}).exit_code, 0);
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // before its permissions change and before a command reads it.
    std::ofstream(home_ / "config.toml") << "[default]\npsk_hex = \"" << kServePsk << "\"\n";
    // The default option replaces the whole mode, leaving 0600 on a file that holds the shared
    // key.
    fs::permissions(home_ / "config.toml", fs::perms::owner_read | fs::perms::owner_write);
  }
  // Runs one whole session: `input` is all the host ever sends, and its end is what lets the
  // command finish. --config goes before the subcommand, and `extra` goes last, after the node's
  // flags.
  test::ProcessResult serve(const std::string& input, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--config", (home_ / "config.toml"), "mcp", "serve", "--identity",
                                     identity_, "--pin-store", (home_ / "pins.json")};
    args.insert(args.end(), target_.begin(), target_.end());
    args.insert(args.end(), extra.begin(), extra.end());
    return run(args, input);
  }
};

// Parses every output line as its own JSON document. A blank line or stray text makes parse throw,
// which fails the test, so this also checks that standard output carries nothing but replies.
std::vector<nlohmann::json> lines_of(const std::string& out) {
  std::vector<nlohmann::json> lines;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) lines.push_back(nlohmann::json::parse(line));
  return lines;
}

TEST_F(McpServeProcess, AHostSessionOverStandardInput) {
  const std::string input =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
      "\n"
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"zez_search_capabilities","arguments":{"query":"anything"}}})"
      "\n"
      "not json\n"
      R"({"jsonrpc":"2.0","id":4,"method":"nope"})"
      "\n";
  auto r = serve(input);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto replies = lines_of(r.out);
  // Six lines go in and five replies come out, because the initialized notification has no id and
  // gets no answer. From there on, replies sit one index lower than their input lines: "not json"
  // is replies[3] and "nope" is replies[4].
  ASSERT_EQ(replies.size(), 5u) << r.out;
  EXPECT_EQ(replies[0]["id"], 1);
  EXPECT_EQ(replies[0]["result"]["protocolVersion"], "2025-06-18");
  std::vector<std::string> names;
  for (const auto& t : replies[1]["result"]["tools"]) names.push_back(t["name"]);
  EXPECT_NE(std::find(names.begin(), names.end(), "zez_search_capabilities"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "zez_invoke_capability"), names.end());
  // The node it attached to announces nothing bridged.
  EXPECT_EQ(replies[2]["result"]["content"][0]["text"],
            "No remote capabilities found. Run 'zev-edev wrap ...' on another machine.");
  // JSON-RPC's parse error, followed by its method-not-found code. The second one also shows that
  // the session outlived the malformed line.
  EXPECT_EQ(replies[3]["error"]["code"], -32700);
  EXPECT_EQ(replies[4]["error"]["code"], -32601);
}

TEST_F(McpServeProcess, StartUpRefusals) {
  struct Case {
    const char* label;
    std::vector<std::string> extra;
    int code;
    // Only this prefix of standard error is compared, so the wording after it can change freely.
    std::string err_start;
  };
  const Case cases[] = {
      {"bad allow", {"--allow-capability", "x"}, 2, "zev-edev: --allow-capability x: "},
      {"timeout before the handshake", {"--timeout", "1ms"}, 7, "zev-edev: operation exceeded --timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> extra = c.extra;
    std::vector<std::string> args = {"--config", (home_ / "config.toml")};
    // --timeout has to stand before `mcp`, while the other flags belong after `serve`. Clearing
    // `extra` keeps it from being added a second time below. Reading extra[0] requires every case
    // to have at least one flag.
    if (extra[0] == "--timeout") {
      args.insert(args.end(), extra.begin(), extra.end());
      extra.clear();
    }
    args.insert(args.end(), {"mcp", "serve", "--identity", identity_});
    args.insert(args.end(), target_.begin(), target_.end());
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = run(args, "");
    EXPECT_EQ(r.exit_code, c.code) << r.err;
    EXPECT_EQ(r.err.substr(0, c.err_start.size()), c.err_start) << r.err;
    // Standard output belongs to the protocol, so a refusal must leave it empty.
    EXPECT_EQ(r.out, "");
  }
}

// A host's raw lines to the real process: each answered in order, or not
// at all, and none of them ends serving.
TEST_F(McpServeProcess, RawLinesAreAnsweredInOrder) {
  // Replies are compared byte for byte, key order included. The column in the trailing-characters
  // case is counted from one: the object fills columns 1 to 24, a blank is 25 and the x is 26.
  // Replies whose message ends in a parenthesis need the R"x( delimiter, since )" would close a
  // plain raw string early.
  struct Case {
    std::string line;
    std::string reply;  // empty: nothing goes back
  } cases[] = {
      {" \t ", ""},
      {R"({"jsonrpc":"2.0","id":7,"method":"nope"})",
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"method not found: nope"}})"},
      {R"({"id":"a","method":"ping"})", R"({"jsonrpc":"2.0","id":"a","result":{}})"},
      {R"({"jsonrpc":"2.0","id":null,"method":"tools/list"})", ""},
      {R"({"id":1.5,"method":"ping"})", R"({"jsonrpc":"2.0","id":1.5,"result":{}})"},
      {R"({"id":true,"method":"ping"})",
       R"x({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error: invalid JSON (data did not match any variant of untagged enum RequestId)"}})x"},
      {"{}", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"invalid request: missing `method`"}})"},
      {R"({"id":4})", ""},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])",
       R"x({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error: invalid JSON (invalid type: a map, expected a string)"}})x"},
      {R"({"id":1,"method":"ping"} x)",
       R"x({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error: invalid JSON (trailing characters at line 1 column 26)"}})x"},
      {"{\"id\":2,\"method\":\"ping\"}\r", R"({"jsonrpc":"2.0","id":2,"result":{}})"},
      {R"(["2.0",3,"ping",null])", R"({"jsonrpc":"2.0","id":3,"result":{}})"},
  };
  std::string input;
  std::string expected;
  // All cases share one process and one input, so a reply that is missing, extra or out of order
  // breaks the single comparison at the end. Silent cases add nothing to `expected`.
  for (const Case& c : cases) {
    input += c.line + "\n";
    if (!c.reply.empty()) expected += c.reply + "\n";
  }
  // The last line has no line feed and is still read.
  input += R"({"id":"last","method":"ping"})";
  // The reply ends in a line feed even though its request did not.
  expected += R"({"jsonrpc":"2.0","id":"last","result":{}})" "\n";
  auto r = serve(input);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, expected);
}

TEST_F(McpServeProcess, OverlongLineIsAnsweredAndServingGoesOn) {
  // One byte over 32 MiB (32 * 1024 * 1024 = 33554432). The text is not JSON either, so it is the
  // message, not the code, that shows the length limit was hit.
  const std::string overlong(33554432 + 1, 'x');
  auto r = serve(overlong + "\n" + R"({"jsonrpc":"2.0","id":1,"method":"ping"})" + "\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            R"x({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error: invalid JSON (line exceeds 33554432 bytes)"}})x"
            "\n"
            R"({"jsonrpc":"2.0","id":1,"result":{}})"
            "\n");
}

// What ends serving with a failure: input that is not UTF-8, and a host
// that stopped reading.
TEST_F(McpServeProcess, BrokenStreamsEndServingWithExitOne) {
  // The bad bytes sit in an ordinary literal because a raw string would not interpret the escapes.
  // The ping before them is answered and the one after them is not, which shows that serving stops
  // at that line.
  auto bad = serve(R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n" "\xff\xfe\n" R"({"id":2,"method":"ping"})" "\n");
  EXPECT_EQ(bad.exit_code, 1) << bad.err;
  EXPECT_EQ(bad.out, R"({"jsonrpc":"2.0","id":1,"result":{}})" "\n");
  EXPECT_NE(bad.err.find("mcp serve: stream did not contain valid UTF-8"), std::string::npos) << bad.err;

  // Standard output is a pipe nobody reads; the shell feeds one request.
  std::vector<std::string> argv = {"/bin/sh", "-c", R"(printf '%s\n' '{"id":1,"method":"ping"}' | exec "$0" "$@")",
                                   ZEV_EDEV_BINARY, "--config", (home_ / "config.toml"), "mcp", "serve",
                                   "--identity", identity_, "--pin-store", (home_ / "pins.json")};
  // The shell takes the binary as $0 and everything after it as "$@", so the node's flags can
  // simply be appended. A pipeline's status is that of its last command, so the exit code checked
  // below is the one from `mcp serve`.
  argv.insert(argv.end(), target_.begin(), target_.end());
  auto closed = test::run_with_closed_stdout(argv);
  EXPECT_EQ(closed.exit_code, 1) << closed.err;
  EXPECT_NE(closed.err.find("mcp serve: "), std::string::npos) << closed.err;
}

// `mcp serve --joined`: the device of an installed join serves as the
// member, attached to the node it enrolled with.
class McpServeJoined : public test::CommandProcessTest {};

// The steps depend on each other: the owner must be up before it can issue an invite, the invite's
// token lets the device join, and the joined state directory then takes the place of the identity,
// config and node flags used above.
TEST_F(McpServeJoined, AJoinedDeviceServesAsTheMember) {
  const std::string owner_dir = home_ / "owner";
  const std::string device_dir = home_ / "device";
  test::ChildProcess owner({ZEV_EDEV_BINARY, "up", "--bind", "127.0.0.1:0", "--state-dir", owner_dir, "--enroll",
                            "--no-port-mapping"},
                           env_);
  // Waits for the owner's ready event, so the invite is not requested too early.
  auto ready = owner.read_line();
  ASSERT_TRUE(ready);
  ASSERT_EQ(nlohmann::json::parse(*ready)["event"], "ready") << *ready;
  nlohmann::json invite = run_json({"invite", "create", "--state-dir", owner_dir, "--ttl", "1h"});
  ASSERT_TRUE(invite.contains("token"));
  nlohmann::json joined = run_json({"join", invite["token"], "--state-dir", device_dir, "--yes"});
  ASSERT_EQ(joined["state"], "joined");

  auto r = run({"mcp", "serve", "--joined", device_dir, "--bind", "127.0.0.1:0", "--pin-store", home_ / "pins.json"},
                 R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n"
                 R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"zez_search_capabilities","arguments":{"query":"x"}}})" "\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto replies = lines_of(r.out);
  ASSERT_EQ(replies.size(), 2u) << r.out;
  // A ping is answered with an empty object, not null.
  EXPECT_EQ(replies[0]["result"], nlohmann::json::object());
  EXPECT_EQ(replies[1]["result"]["content"][0]["text"],
            "No remote capabilities found. Run 'zev-edev wrap ...' on another machine.");
  // The owner is stopped only after the serving process has finished, as that process attaches to
  // it. It must then exit with 0 within a minute of SIGTERM.
  owner.send_signal(SIGTERM);
  EXPECT_EQ(owner.wait_exit(std::chrono::seconds(60)), 0);
}

}  // namespace
}  // namespace zev
