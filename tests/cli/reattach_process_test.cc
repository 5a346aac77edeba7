// Long-running attached commands as processes on loopback: `wrap` and
// `mcp serve` attached to a hub keep serving across a restart of the hub,
// and say on standard error once that the link was lost and once that it
// is back; a joined wrapper whose direct path to its enroller stops
// answering attaches again through the enroller's relay.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <nlohmann/json.hpp>

#include "cli/bridge_process_support.h"
#include "cli/command_process.h"
#include "cli/process_support.h"
#include "core/identity/entity.h"
#include "platform/hex.h"
#include "sdk/link_upkeep.h"
#include "support/runtime_support.h"

namespace zev {
namespace reattach_process_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kMcpDir = std::string(ZEV_SOURCE_DIR) + "/tests/mcp";
const std::string kPsk(64, 'e');
// The node's default heartbeat interval.
constexpr auto kHeartbeat = 5s;
// How soon after the hub is back a call must succeed: the silence that
// makes a link lost (two heartbeat intervals), a pass of the watch, the
// handshake and the call, with room for a loaded machine.
constexpr auto kBackWithin = 15s;

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// An MCP host on `mcp serve`'s standard streams.
class Host {
 public:
  explicit Host(std::unique_ptr<test::ChildProcess> serve) : serve_(std::move(serve)) {
    const nlohmann::json init = request(
        "initialize",
        {{"protocolVersion", "2025-06-18"}, {"capabilities", nlohmann::json::object()},
         {"clientInfo", {{"name", "t"}, {"version", "1"}}}});
    EXPECT_TRUE(init.contains("result")) << init.dump();
    serve_->write_input(R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n");
  }
  // One request; its answer (notifications in between are skipped).
  nlohmann::json request(const std::string& method, const nlohmann::json& params) {
    const int id = ++next_id_;
    nlohmann::json line = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}};
    serve_->write_input(line.dump() + "\n");
    for (;;) {
      std::optional<std::string> got = serve_->read_line();
      if (!got) return nlohmann::json();
      nlohmann::json answer = nlohmann::json::parse(*got, nullptr, false);
      if (answer.is_object() && answer.value("id", -1) == id) return answer;
    }
  }
  nlohmann::json call(const std::string& tool, const nlohmann::json& arguments) {
    return request("tools/call", {{"name", tool}, {"arguments", arguments}});
  }
  // The capability ids a search lists.
  std::vector<std::string> search() {
    const nlohmann::json answer = call("zez_search_capabilities", {{"query", ""}});
    std::vector<std::string> ids;
    const nlohmann::json& rows = answer["result"]["structuredContent"]["capabilities"];
    if (!rows.is_array()) return ids;
    for (const auto& row : rows) ids.push_back(row.value("cap_id", ""));
    return ids;
  }
  // The text of an invoke's result; empty when it failed.
  std::string invoke(const std::string& cap, const std::string& text) {
    const nlohmann::json answer = call("zez_invoke_capability", {{"cap_id", cap}, {"arguments", {{"text", text}}}});
    const nlohmann::json& result = answer["result"];
    if (!result.is_object() || result.value("isError", false)) {
      last_failure_ = answer.dump();
      return {};
    }
    std::string out;
    for (const auto& c : result.value("content", nlohmann::json::array())) out += c.value("text", "");
    return out;
  }
  const std::string& last_failure() const { return last_failure_; }
  test::ChildProcess& process() { return *serve_; }

 private:
  std::unique_ptr<test::ChildProcess> serve_;
  int next_id_ = 0;
  std::string last_failure_;
};

class ReattachProcess : public test::CommandProcessTest {
 protected:
  void SetUp() override {
    if (::access((kMcpDir + "/node_modules/@modelcontextprotocol/sdk/package.json").c_str(), F_OK) != 0) {
      GTEST_SKIP() << "the MCP packages are not installed; run scripts/setup";
    }
  }
  // argv run with its standard error appended to `log`.
  std::vector<std::string> logged(const std::string& log, std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"/bin/sh", "-c", "exec \"$@\" 2>>\"$0\"", log});
    return argv;
  }
};

class HubRestart : public ReattachProcess {
 protected:
  std::string identity_, config_, psk_file_, hub_dir_, hub_bind_;
  std::unique_ptr<test::ChildProcess> hub_;
  std::vector<std::string> target_;

  void SetUp() override {
    ReattachProcess::SetUp();
    if (IsSkipped()) return;
    identity_ = home_ / "operator.toml";
    ASSERT_EQ(run({"identity", "generate", "--out", identity_}).exit_code, 0);
    config_ = home_ / "config.toml";
    std::ofstream(config_) << "[default]\npsk_hex = \"" << kPsk << "\"\n";
    fs::permissions(config_, fs::perms::owner_read | fs::perms::owner_write);
    psk_file_ = write_owner_only("hub.psk", as_bytes(kPsk));
    hub_dir_ = home_ / "hub";
    hub_bind_ = "127.0.0.1:0";
    start_hub();
  }
  void TearDown() override {
    if (hub_) stop(hub_);
  }
  // The hub on its address of the first start: those attached reach it
  // there again.
  void start_hub() {
    nlohmann::json ready =
        start_up(hub_, {"--state-dir", hub_dir_, "--bind", hub_bind_, "--psk-from", "file:" + psk_file_});
    ASSERT_EQ(ready.value("event", ""), "ready") << ready.dump();
    hub_bind_ = ready["bind"].get<std::string>();
    target_ = {"--node-addr", hub_bind_, "--node-pubkey", ready["public_key"].get<std::string>(), "--node-id",
               ready["node_id"].get<std::string>(), "--bind", "127.0.0.1:0"};
  }
  std::unique_ptr<test::ChildProcess> start_wrap(const std::string& log, const std::string& tool,
                                                 nlohmann::json* wrapped) {
    std::vector<std::string> argv = {ZEV_EDEV_BINARY, "--config", config_, "wrap", "hubbed", "--identity",
                                     identity_};
    argv.insert(argv.end(), target_.begin(), target_.end());
    argv.insert(argv.end(), test::kWrapStartGuard.begin(), test::kWrapStartGuard.end());
    argv.insert(argv.end(), {"--", "node", kMcpDir + "/scripted_child.js"});
    auto env = env_;
    env["ZEV_CHILD_TOOLS"] =
        nlohmann::json::array({{{"name", tool},
                                {"description", "says back " + tool},
                                {"inputSchema", {{"type", "object"}, {"properties", {{"text", {{"type", "string"}}}}}}}}})
            .dump();
    auto child = std::make_unique<test::ChildProcess>(logged(log, argv), env);
    auto line = child->read_line();
    EXPECT_TRUE(line) << "wrap printed nothing: " << read_file(log);
    if (line) *wrapped = nlohmann::json::parse(*line, nullptr, false);
    return child;
  }
  Host start_serve(const std::string& log, const std::string& cap) {
    std::vector<std::string> argv = {ZEV_EDEV_BINARY, "--config", config_, "mcp", "serve", "--identity", identity_,
                                     "--pin-store", home_ / "pins.json", "--allow-capability", cap};
    argv.insert(argv.end(), target_.begin(), target_.end());
    return Host(std::make_unique<test::ChildProcess>(logged(log, argv), env_));
  }
};

std::string provider_of(const nlohmann::json& wrapped) {
  const std::string hex = wrapped.value("connection", nlohmann::json::object()).value("node_id", "0");
  return std::to_string(std::stoull(hex, nullptr, 16));
}

// The hub stopped and started again on the same address and key: both the
// wrapper and the server attach again by themselves, the wrapper's tools
// are published there again, and a call through the hub succeeds soon
// after the hub's ready line.
TEST_F(HubRestart, WrapAndServeAttachAgainAndACallSucceedsSoonAfter) {
  const std::string wrap_log = home_ / "wrap.log";
  const std::string serve_log = home_ / "serve.log";
  nlohmann::json wrapped;
  std::unique_ptr<test::ChildProcess> wrap = start_wrap(wrap_log, "shout", &wrapped);
  ASSERT_EQ(wrapped.value("event", ""), "wrapped") << wrapped.dump();
  const std::string cap = provider_of(wrapped) + "/shout";
  Host host = start_serve(serve_log, cap);
  ASSERT_TRUE(testing::eventually(
      [&] {
        const std::vector<std::string> ids = host.search();
        return std::find(ids.begin(), ids.end(), cap) != ids.end();
      },
      60s));
  EXPECT_NE(host.invoke(cap, "before").find("before"), std::string::npos) << host.last_failure();

  stop(hub_);
  start_hub();
  const auto ready_at = std::chrono::steady_clock::now();
  // Each says once that its link is back, after saying once it was lost.
  for (const std::string& log : {wrap_log, serve_log}) {
    SCOPED_TRACE(log);
    EXPECT_TRUE(testing::eventually([&] { return read_file(log).find("is back") != std::string::npos; }, 60s))
        << read_file(log);
  }
  const std::string answer = host.invoke(cap, "after");
  const auto answered_at = std::chrono::steady_clock::now();
  EXPECT_NE(answer.find("after"), std::string::npos) << host.last_failure();
  EXPECT_LE(answered_at - ready_at, kBackWithin);
  static_assert(kLinkStaleHeartbeats * kHeartbeat < kBackWithin);
  for (const std::string& log : {wrap_log, serve_log}) {
    SCOPED_TRACE(log);
    const std::string text = read_file(log);
    EXPECT_EQ(count_of(text, "was lost"), 1u) << text;
    EXPECT_EQ(count_of(text, "is back"), 1u) << text;
  }

  host.process().close_input();
  EXPECT_EQ(host.process().wait_exit(60s), 0);
  wrap->send_signal(SIGTERM);
  EXPECT_EQ(wrap->wait_exit(60s), 0);
}

// A UDP forwarder on loopback standing for a device's direct path: what one
// client sends to it goes on to `upstream`, the answers come back. Closed,
// the path stops answering.
class UdpProxy {
 public:
  explicit UdpProxy(uint16_t upstream) {
    front_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    back_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    sockaddr_in up = a;
    up.sin_port = htons(upstream);
    if (front_ < 0 || back_ < 0 || ::bind(front_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::getsockname(front_, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
        ::connect(back_, reinterpret_cast<sockaddr*>(&up), sizeof up) != 0) {
      ADD_FAILURE() << "no loopback proxy";
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~UdpProxy() { close(); }
  UdpProxy(const UdpProxy&) = delete;
  UdpProxy& operator=(const UdpProxy&) = delete;

  std::string text() const { return "127.0.0.1:" + std::to_string(port_); }
  void close() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    for (int* fd : {&front_, &back_}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
  }

 private:
  void run() {
    sockaddr_in client{};
    bool known = false;
    std::vector<uint8_t> buf(65536);
    while (!stop_.load()) {
      pollfd fds[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
      if (::poll(fds, 2, 50) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        socklen_t len = sizeof client;
        const ssize_t n = ::recvfrom(front_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&client), &len);
        if (n >= 0) {
          known = true;
          (void)::send(back_, buf.data(), static_cast<size_t>(n), 0);
        }
      }
      if (fds[1].revents & POLLIN) {
        const ssize_t n = ::recv(back_, buf.data(), buf.size(), 0);
        if (n >= 0 && known) {
          (void)::sendto(front_, buf.data(), static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&client),
                         sizeof client);
        }
      }
    }
  }

  int front_ = -1;
  int back_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

uint16_t port_of(const std::string& addr) {
  return static_cast<uint16_t>(std::stoul(addr.substr(addr.rfind(':') + 1)));
}

// Two devices of one enroller: one wraps a server, its direct path to the
// enroller through a forwarder; the other serves the mesh to a host and
// calls the wrapped tool. Once the forwarder closes, the wrapper's link is
// lost and comes back through the enroller's relay.
TEST_F(ReattachProcess, AJoinedWrapperWhoseDirectPathIsCutAttachesAgainThroughTheRelay) {
  std::unique_ptr<test::ChildProcess> relay;
  const std::string relay_addr = start_relay(relay);
  const std::string owner_dir = home_ / "owner";
  std::unique_ptr<test::ChildProcess> owner;
  nlohmann::json ready = start_up(owner, {"--state-dir", owner_dir, "--bind", "0.0.0.0:0", "--enroll",
                                          "--no-port-mapping", "--relay", relay_addr});
  ASSERT_EQ(ready["event"], "ready");
  ASSERT_EQ(ready["enrollment"]["relay_state"], "registered") << ready.dump();
  const uint16_t owner_port = port_of(ready["bind"].get<std::string>());
  UdpProxy proxy(owner_port);

  // The wrapper's token names the forwarder (which takes no enrollment
  // connection, so the join itself goes through the relay); the host's
  // names the enroller itself.
  const std::string wrapper_dir = home_ / "wrapper";
  const std::string host_dir = home_ / "host";
  nlohmann::json wrapper_invite =
      run_json({"invite", "create", "--state-dir", owner_dir, "--ttl", "1h", "--addr", proxy.text()});
  ASSERT_EQ(run_json({"join", wrapper_invite["token"], "--state-dir", wrapper_dir, "--yes"})["state"], "joined")
      << last_out_;
  nlohmann::json host_invite = run_json({"invite", "create", "--state-dir", owner_dir, "--ttl", "1h", "--addr",
                                         "127.0.0.1:" + std::to_string(owner_port)});
  nlohmann::json host_joined = run_json({"join", host_invite["token"], "--state-dir", host_dir, "--yes"});
  ASSERT_EQ(host_joined["state"], "joined") << last_out_;
  auto host_device = hex_decode_array<32>(host_joined["device"].get<std::string>());
  ASSERT_TRUE(host_device.ok());
  const std::string host_origin = std::to_string(EntityId(*host_device).origin_hash());

  const std::string wrap_log = home_ / "wrap.log";
  auto env = env_;
  env["ZEV_CHILD_TOOLS"] =
      nlohmann::json::array({{{"name", "relayed"},
                              {"description", "says back relayed"},
                              {"inputSchema", {{"type", "object"}, {"properties", {{"text", {{"type", "string"}}}}}}}}})
          .dump();
  std::vector<std::string> wrap_argv = {ZEV_EDEV_BINARY, "wrap", "cut", "--joined", wrapper_dir, "--bind",
                                        "127.0.0.1:0", "--allow", host_origin};
  wrap_argv.insert(wrap_argv.end(), test::kWrapStartGuard.begin(), test::kWrapStartGuard.end());
  wrap_argv.insert(wrap_argv.end(), {"--", "node", kMcpDir + "/scripted_child.js"});
  test::ChildProcess wrap(logged(wrap_log, wrap_argv), env);
  auto line = wrap.read_line();
  ASSERT_TRUE(line) << read_file(wrap_log);
  const nlohmann::json wrapped = nlohmann::json::parse(*line, nullptr, false);
  ASSERT_EQ(wrapped.value("event", ""), "wrapped") << *line;
  EXPECT_NE(read_file(wrap_log).find("(direct attach)"), std::string::npos) << read_file(wrap_log);
  const std::string cap = provider_of(wrapped) + "/relayed";

  const std::string serve_log = home_ / "serve.log";
  Host host(std::make_unique<test::ChildProcess>(
      logged(serve_log, {ZEV_EDEV_BINARY, "mcp", "serve", "--joined", host_dir, "--bind", "127.0.0.1:0",
                         "--pin-store", home_ / "pins.json", "--allow-capability", cap}),
      env_));
  ASSERT_TRUE(testing::eventually(
      [&] {
        const std::vector<std::string> ids = host.search();
        return std::find(ids.begin(), ids.end(), cap) != ids.end();
      },
      60s));
  EXPECT_NE(host.invoke(cap, "direct").find("direct"), std::string::npos) << host.last_failure();

  proxy.close();
  EXPECT_TRUE(testing::eventually([&] { return read_file(wrap_log).find("is back (relay") != std::string::npos; },
                                  90s))
      << read_file(wrap_log);
  const std::string said = read_file(wrap_log);
  EXPECT_EQ(count_of(said, "was lost"), 1u) << said;
  EXPECT_EQ(count_of(said, "is back"), 1u) << said;

  host.process().close_input();
  EXPECT_EQ(host.process().wait_exit(60s), 0);
  wrap.send_signal(SIGTERM);
  EXPECT_EQ(wrap.wait_exit(60s), 0);
  stop(owner);
  stop(relay);
}

}  // namespace
}  // namespace reattach_process_test
}  // namespace zev
