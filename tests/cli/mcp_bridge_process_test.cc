// The whole bridge as processes on loopback: `wrap` runs a reference MCP
// server from npm as its child and publishes its tools; `mcp serve`, started
// by a real MCP host (the SDK's client, the Inspector's CLI), attaches to
// that node and calls them.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <map>
#include <sstream>

#include "cli/bridge_process_support.h"
#include "cli/command_process.h"
#include "cli/identity_file.h"
#include "cli/process_support.h"
#include "sdk/zori.h"
#include "support/build_paths.h"
#include "support/runtime_support.h"

namespace zev {
namespace {

namespace fs = std::filesystem;

const std::string kMcpDir = std::string(ZEV_SOURCE_DIR) + "/tests/mcp";
const std::string kMemoryServer = kMcpDir + "/node_modules/@modelcontextprotocol/server-memory/dist/index.js";
const std::string kInspectorBuild = kMcpDir + "/node_modules/@modelcontextprotocol/inspector-cli/build";
const std::string kBridgePsk(64, 'e');

bool installed(const std::string& file) { return ::access(file.c_str(), F_OK) == 0; }

using test::origin_of;
using test::text_of;

class McpBridgeProcess : public test::CommandProcessTest {
 protected:
  std::string wrapper_, host_, stranger_, config_, pins_, memory_;
  std::unique_ptr<test::ChildProcess> wrap_;
  std::vector<std::string> target_;  // how `mcp serve` reaches the wrapping node
  std::string provider_;             // the wrapping node's id in capability ids

  void SetUp() override {
    for (const std::string& f : {kMemoryServer, kInspectorBuild + "/index.js", kMcpDir +
                                 "/node_modules/@modelcontextprotocol/sdk/package.json"}) {
      if (!installed(f)) GTEST_SKIP() << f << " is not installed; run scripts/setup";
    }
    wrapper_ = home_ / "wrapper.toml";
    host_ = home_ / "host.toml";
    stranger_ = home_ / "stranger.toml";
    for (const std::string& id : {wrapper_, host_, stranger_}) {
      ASSERT_EQ(run({"identity", "generate", "--out", id}).exit_code, 0);
    }
    config_ = home_ / "config.toml";
    std::ofstream(config_) << "[default]\npsk_hex = \"" << kBridgePsk << "\"\n";
    fs::permissions(config_, fs::perms::owner_read | fs::perms::owner_write);
    pins_ = home_ / "pins.json";
    memory_ = home_ / "memory.jsonl";
  }

  // `wrap` of `server` (server-memory unless named), admitting the host
  // identity's origin.
  void start_wrap(std::vector<std::string> server = {"node", kMemoryServer}) {
    std::vector<std::string> argv = {ZEV_EDEV_BINARY, "--config",  config_,  "wrap",    "memory",
                                     "--listen",      "--identity", wrapper_, "--allow", origin_of(host_),
                                     "--env",         "MEMORY_FILE_PATH=" + memory_};
    argv.insert(argv.end(), test::kWrapStartGuard.begin(), test::kWrapStartGuard.end());
    argv.push_back("--");
    argv.insert(argv.end(), server.begin(), server.end());
    wrap_ = std::make_unique<test::ChildProcess>(argv, env_);
    auto line = wrap_->read_line();
    ASSERT_TRUE(line) << "wrap printed nothing";
    auto event = nlohmann::json::parse(*line);
    ASSERT_EQ(event["event"], "wrapped") << *line;
    const auto& c = event["connection"];
    provider_ = std::to_string(std::stoull(c["node_id"].get<std::string>(), nullptr, 16));
    target_ = {"--node-addr",
               c["bind"].get<std::string>(),
               "--node-pubkey",
               c["node_pubkey"].get<std::string>(),
               "--node-id",
               c["node_id"].get<std::string>(),
               "--bind",
               "127.0.0.1:0"};
  }
  // One `mcp serve` run fed `lines`: its replies by id.
  std::map<int, nlohmann::json> serve_session(const std::string& identity, const std::vector<nlohmann::json>& lines) {
    std::string input;
    for (const auto& l : lines) input += l.dump() + "\n";
    auto r = run(serve_args(identity), input);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::map<int, nlohmann::json> replies;
    std::istringstream out(r.out);
    for (std::string line; std::getline(out, line);) {
      auto reply = nlohmann::json::parse(line, nullptr, false);
      if (!reply.is_discarded() && reply["id"].is_number()) replies[reply["id"].get<int>()] = reply;
    }
    return replies;
  }
  static nlohmann::json tool_call(int id, const std::string& name, const nlohmann::json& arguments) {
    return {{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"},
            {"params", {{"name", name}, {"arguments", arguments}}}};
  }
  // A wrapped tool's capability id. Search finds a wrapper only once its
  // announcement reached the attaching node, which a node attached after it
  // waits for; the tests name the capability instead.
  std::string cap_of(const std::string& tool) const { return provider_ + "/" + tool; }
  std::vector<std::string> serve_args(const std::string& identity) const {
    std::vector<std::string> args = {"--config", config_, "mcp", "serve", "--identity", identity, "--pin-store", pins_};
    args.insert(args.end(), target_.begin(), target_.end());
    return args;
  }
  std::vector<std::string> serve_argv(const std::string& identity) const {
    std::vector<std::string> argv = {ZEV_EDEV_BINARY};
    for (const std::string& a : serve_args(identity)) argv.push_back(a);
    return argv;
  }
  test::ProcessResult node_script(std::vector<std::string> args, const std::string& cwd = kMcpDir) {
    // node resolves the SDK from the script's own directory; the Inspector
    // reads its package.json relative to the working directory.
    std::vector<std::string> argv = {"/bin/sh", "-c", "cd \"$0\" && exec node \"$@\"", cwd};
    argv.insert(argv.end(), args.begin(), args.end());
    return test::run_process(argv, {}, env_);
  }
  nlohmann::json sdk_host(const nlohmann::json& plan) {
    const std::string file = home_ / "plan.json";
    std::ofstream(file) << plan.dump();
    auto r = node_script({kMcpDir + "/serve_client.mjs", file});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    auto report = nlohmann::json::parse(r.out, nullptr, false);
    EXPECT_FALSE(report.is_discarded()) << r.out << r.err;
    EXPECT_FALSE(report.contains("error")) << report.value("error", "") << "\n" << r.err;
    return report;
  }
  test::ProcessResult inspector(const std::string& identity, std::vector<std::string> method_args) {
    // The server's program comes first and its arguments after "--": the
    // Inspector reads options only before it.
    std::vector<std::string> args = {kInspectorBuild + "/index.js", ZEV_EDEV_BINARY};
    args.insert(args.end(), method_args.begin(), method_args.end());
    args.push_back("--");
    for (const std::string& a : serve_args(identity)) args.push_back(a);
    return node_script(args, kInspectorBuild);
  }
  // Ends `wrap` as an operator would and checks it ended cleanly.
  void stop_wrap() {
    if (!wrap_) return;
    wrap_->send_signal(SIGTERM);
    EXPECT_EQ(wrap_->wait_exit(std::chrono::seconds(60)), 0);
    wrap_.reset();
  }
  void TearDown() override { stop_wrap(); }
};

TEST_F(McpBridgeProcess, TheSdkClientCallsAWrappedServerThroughServe) {
  start_wrap();
  ASSERT_FALSE(target_.empty());
  const nlohmann::json arguments = {
      {"entities", {{{"name", "zev"}, {"entityType", "project"}, {"observations", {"crossed the mesh"}}}}}};
  std::vector<std::string> approve = {ZEV_EDEV_BINARY, "mcp", "pin", "approve", "--pin-store", pins_};
  const std::string cap = cap_of("create_entities");
  const nlohmann::json report = sdk_host({{"serve", serve_argv(host_)},
                                          {"approve", approve},
                                          {"query", "entities"},
                                          {"cap_id", cap},
                                          {"arguments", arguments}});
  ASSERT_TRUE(report.contains("steps"));
  const auto& s = report["steps"];

  EXPECT_EQ(s["list"], nlohmann::json({"zez_search_capabilities", "zez_describe_capability", "zez_invoke_capability",
                                       "zez_list_pinned_capabilities", "zez_request_pin"}));
  // The wrapper announced before `mcp serve` attached; the attaching node
  // hears it all the same.
  EXPECT_NE(text_of(s["search"]).find(cap), std::string::npos) << s["search"].dump();
  const auto& described = s["describe"];
  EXPECT_FALSE(described.value("isError", false)) << described.dump();
  EXPECT_NE(described.dump().find("entities"), std::string::npos) << described.dump();

  // Nothing runs before a human approves it.
  EXPECT_TRUE(s["invoke_unapproved"].value("isError", false));
  EXPECT_EQ(text_of(s["invoke_unapproved"]),
            "Capability requires local approval. Approve with: zev-edev mcp pin approve " + cap);
  EXPECT_FALSE(s["request_pin"].value("isError", false)) << s["request_pin"].dump();

  // After `mcp pin approve` the pin is listed as a tool of its own with an
  // object schema the host accepts, and both ways of calling it run the tool.
  const auto& listed = s["list_after_approval"];
  ASSERT_EQ(listed.size(), 6u) << listed.dump();
  EXPECT_EQ(listed[5]["title"], cap);
  EXPECT_EQ(listed[5]["inputSchema"]["type"], "object");
  EXPECT_FALSE(s["pinned_call"].value("isError", false)) << s["pinned_call"].dump();
  EXPECT_NE(text_of(s["pinned_call"]).find("crossed the mesh"), std::string::npos) << s["pinned_call"].dump();
  EXPECT_FALSE(s["invoke_approved"].value("isError", false)) << s["invoke_approved"].dump();
  EXPECT_EQ(s["ping"], nlohmann::json::object());
  EXPECT_EQ(report["exit"], nlohmann::json({{"code", 0}, {"signal", nullptr}}));

  // The child really stored what the call asked for.
  std::ifstream stored(memory_);
  std::stringstream text;
  text << stored.rdbuf();
  EXPECT_NE(text.str().find("crossed the mesh"), std::string::npos) << text.str();
}

TEST_F(McpBridgeProcess, TheInspectorCliListsAndCallsThroughServe) {
  start_wrap();
  ASSERT_FALSE(target_.empty());
  auto listed = inspector(host_, {"--method", "tools/list"});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  auto tools = nlohmann::json::parse(listed.out, nullptr, false);
  ASSERT_FALSE(tools.is_discarded()) << listed.out;
  ASSERT_EQ(tools["tools"].size(), 5u) << listed.out;

  struct Case {
    const char* label;
    std::vector<std::string> args;
    bool is_error;
    std::string contains;
  } cases[] = {
      {"describe", {"--tool-name", "zez_describe_capability", "--tool-arg", "cap_id=" + cap_of("read_graph")}, false,
       "Read the entire knowledge graph"},
      {"unapproved invoke", {"--tool-name", "zez_invoke_capability", "--tool-arg", "cap_id=" + cap_of("read_graph")},
       true, "Capability requires local approval. Approve with: zev-edev mcp pin approve " + cap_of("read_graph")},
      {"no such provider", {"--tool-name", "zez_describe_capability", "--tool-arg", "cap_id=nobody/none"}, true,
       "nobody"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> args = {"--method", "tools/call"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = inspector(host_, args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto result = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_FALSE(result.is_discarded()) << r.out;
    EXPECT_EQ(result.value("isError", false), c.is_error) << r.out;
    EXPECT_NE(r.out.find(c.contains), std::string::npos) << r.out;
  }
}

TEST_F(McpBridgeProcess, AnIdentityTheWrapperDoesNotAdmitIsRefused) {
  start_wrap();
  ASSERT_FALSE(target_.empty());
  const std::string cap = cap_of("read_graph");
  // Approved here, so only the wrapper's own gate stands in the way.
  ASSERT_EQ(run({"mcp", "pin", "approve", "--pin-store", pins_, cap}).exit_code, 0);

  const auto invoke = tool_call(2, "zez_invoke_capability", {{"cap_id", cap}, {"arguments", nlohmann::json::object()}});
  auto refused = serve_session(stranger_, {invoke})[2];
  EXPECT_TRUE(refused["result"].value("isError", false)) << refused.dump();
  EXPECT_NE(text_of(refused["result"]).find("caller root identity does not match owner scope"), std::string::npos)
      << refused.dump();

  auto admitted = serve_session(host_, {invoke})[2];
  EXPECT_FALSE(admitted["result"].value("isError", false)) << admitted.dump();
}

// The scripted child's tools: one answering with 2 MiB, one flooding its
// output with notifications, and a plain one.
TEST_F(McpBridgeProcess, LargeResultsAndFloodsLeaveTheChildServing) {
  env_["ZEV_CHILD_TOOLS"] = R"([{"name":"big","inputSchema":{"type":"object"}},)"
                            R"({"name":"flood","inputSchema":{"type":"object"}},)"
                            R"({"name":"echo","inputSchema":{"type":"object"}}])";
  test::bound_sanitizer_quarantine(env_);
  start_wrap({"node", kMcpDir + "/scripted_child.js"});
  ASSERT_FALSE(target_.empty());
  std::map<std::string, std::string> caps;
  for (const char* tool : {"big", "flood", "echo"}) caps[tool] = cap_of(tool);
  for (const auto& [name, cap] : caps) ASSERT_EQ(run({"mcp", "pin", "approve", "--pin-store", pins_, cap}).exit_code, 0);
  auto invoke = [&](int id, const std::string& name, nlohmann::json arguments) {
    return tool_call(id, "zez_invoke_capability", {{"cap_id", caps[name]}, {"arguments", std::move(arguments)}});
  };

  std::vector<nlohmann::json> lines = {invoke(1, "big", nlohmann::json::object()),
                                       invoke(2, "flood", {{"lines", 100000}})};
  for (int id = 3; id < 13; ++id) lines.push_back(invoke(id, "echo", {{"n", id}}));
  auto replies = serve_session(host_, lines);
  ASSERT_EQ(replies.size(), 12u);

  // The answer is too large for the RPC layer, which says so; the call is
  // not retried.
  EXPECT_TRUE(replies[1]["result"].value("isError", false)) << replies[1].dump().substr(0, 400);
  EXPECT_NE(text_of(replies[1]["result"]).find("large RPC response: encoded response exceeds 1048576-byte limit"),
            std::string::npos)
      << replies[1].dump().substr(0, 400);
  EXPECT_EQ(text_of(replies[2]["result"]), "flooded") << replies[2].dump();
  for (int id = 3; id < 13; ++id) {
    EXPECT_NE(text_of(replies[id]["result"]).find("\"n\":" + std::to_string(id)), std::string::npos)
        << replies[id].dump();
  }

  // The wrapper read 33,334 list changes and kept its size.
  std::ifstream status("/proc/" + std::to_string(wrap_->pid()) + "/status");
  uint64_t peak_kib = 0;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) peak_kib = std::stoull(line.substr(6));
  }
  EXPECT_GT(peak_kib, 0u);
  // Counted from what the program holds before any work (under the address
  // sanitizer its own tables alone pass 200 MiB).
  const long rise = static_cast<long>(peak_kib) - test::startup_peak_kib(env_);
  EXPECT_LT(rise, 256L * 1024) << "wrap's peak resident size above its start-up peak, in KiB";
  // And it still serves.
  auto again = serve_session(host_, {invoke(1, "echo", {{"n", 1}})})[1];
  EXPECT_FALSE(again["result"].value("isError", false)) << again.dump();
}

// The host cancels a tool call, through the invoke meta-tool and through
// its pin: the wrapped server hears the cancellation of its own request, and
// no answer for it reaches the host, even once the server could answer.
TEST_F(McpBridgeProcess, ACancelledCallEndsAtTheWrappedServerUnanswered) {
  const std::string marks = home_ / "marks";
  const std::string pidfile = home_ / "child.pid";
  env_["ZEV_CHILD_TOOLS"] = R"([{"name":"block","inputSchema":{"type":"object"}}])";
  env_["ZEV_CHILD_MARKS"] = marks;
  env_["ZEV_CHILD_PIDFILE"] = pidfile;
  start_wrap({"node", kMcpDir + "/scripted_child.js"});
  ASSERT_FALSE(target_.empty());
  const std::string cap = cap_of("block");
  ASSERT_EQ(run({"mcp", "pin", "approve", "--pin-store", pins_, cap}).exit_code, 0);

  test::ChildProcess serve(serve_argv(host_), env_);
  std::vector<nlohmann::json> out;  // every line serve wrote
  auto send = [&](const nlohmann::json& line) { serve.write_input(line.dump() + "\n"); };
  auto id_of = [](const nlohmann::json& line) {
    return line.is_object() && line.contains("id") && line["id"].is_number_integer() ? line["id"].get<int>() : -1;
  };
  auto reply_to = [&](int id) {
    for (std::optional<std::string> line; (line = serve.read_line());) {
      out.push_back(nlohmann::json::parse(*line, nullptr, false));
      if (id_of(out.back()) == id) return out.back();
    }
    return nlohmann::json();
  };
  auto marked = [&](const std::string& mark) {
    return testing::eventually(
        [&] {
          std::stringstream text;
          text << std::ifstream(marks).rdbuf();
          return text.str().find(mark + "\n") != std::string::npos;
        },
        std::chrono::seconds(60));
  };
  send({{"jsonrpc", "2.0"}, {"id", 0}, {"method", "initialize"},
        {"params", {{"protocolVersion", "2025-06-18"}, {"capabilities", nlohmann::json::object()},
                    {"clientInfo", {{"name", "t"}, {"version", "1"}}}}}});
  ASSERT_TRUE(reply_to(0).contains("result"));
  send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  send({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}});
  std::string pinned;
  // Held: a range over a member of the temporary reply would outlive it.
  const nlohmann::json listing = reply_to(1);
  for (const auto& tool : listing["result"]["tools"]) {
    if (tool.value("title", "") == cap) pinned = tool["name"];
  }
  ASSERT_FALSE(pinned.empty()) << "the pin is not listed";

  struct Case {
    const char* tag;
    int id;
    nlohmann::json call;
  };
  const Case cases[] = {
      {"meta", 2, tool_call(2, "zez_invoke_capability", {{"cap_id", cap}, {"arguments", {{"tag", "meta"}}}})},
      {"pinned", 3, tool_call(3, pinned, {{"tag", "pinned"}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    send(c.call);
    ASSERT_TRUE(marked(std::string("blocked ") + c.tag));
    send({{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"},
          {"params", {{"requestId", c.id}, {"reason", "the user gave up"}}}});
    ASSERT_TRUE(marked(std::string("saw cancel ") + c.tag));
  }
  // Whatever the server still holds may answer now; serve still works.
  std::ifstream pid_in(pidfile);
  pid_t child = 0;
  pid_in >> child;
  ASSERT_GT(child, 0);
  ASSERT_EQ(::kill(child, SIGUSR2), 0);
  send({{"jsonrpc", "2.0"}, {"id", 4}, {"method", "ping"}});
  EXPECT_EQ(reply_to(4)["result"], nlohmann::json::object());
  serve.close_input();
  for (std::optional<std::string> line; (line = serve.read_line());) {
    out.push_back(nlohmann::json::parse(*line, nullptr, false));
  }
  EXPECT_EQ(serve.wait_exit(std::chrono::seconds(60)), 0);
  for (const auto& line : out) {
    EXPECT_NE(id_of(line), 2) << line.dump();
    EXPECT_NE(id_of(line), 3) << line.dump();
  }
}

}  // namespace
}  // namespace zev
