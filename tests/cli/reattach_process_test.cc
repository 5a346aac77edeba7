// Long-running attached commands as processes on loopback: `wrap` and
// `mcp serve` attached to a hub keep serving across a restart of the hub,
// and say on standard error once that the link was lost and once that it
// is back, and calls waiting on the link meanwhile are answered; a joined
// wrapper whose direct path to its enroller stops answering attaches again
// through the enroller's relay, and calls between the devices follow it
// there; so does a plain wrapper or server, through the relay its profile
// names, to a hub registered there.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>
#include <nlohmann/json.hpp>

#include "cli/bridge_process_support.h"
#include "cli/command_process.h"
#include "cli/process_support.h"
#include "core/identity/entity.h"
#include "core/nat/upgrade_states.h"
#include "core/zori/config.h"
#include "platform/hex.h"
#include "sdk/enrollment/connect_enroller.h"
#include "sdk/link_upkeep.h"
#include "support/netns.h"
#include "support/own_ports.h"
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
// How soon after a joined device's direct path is cut a call routed to it
// through its enroller must succeed: the silence that makes the link lost,
// a pass of the watch, the direct attempt's share before the relay is
// tried, one back-off, with room for the relayed handshake, the call and a
// loaded machine.
constexpr auto kRelayedWithin =
    kLinkStaleHeartbeats * kHeartbeat + kLinkWatchPause + kEnrollerDirectShare + kFirstAttachBackoff + 15s;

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
    return answer(send(method, params));
  }
  // One request written without waiting for its answer: its id.
  int send(const std::string& method, const nlohmann::json& params) {
    const int id = ++next_id_;
    nlohmann::json line = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}};
    serve_->write_input(line.dump() + "\n");
    return id;
  }
  // The answer to request `id`; answers to others read on the way are kept.
  nlohmann::json answer(int id) {
    for (;;) {
      if (auto kept = answers_.find(id); kept != answers_.end()) {
        nlohmann::json found = std::move(kept->second);
        answers_.erase(kept);
        return found;
      }
      std::optional<std::string> got = serve_->read_line();
      if (!got) return nlohmann::json();
      nlohmann::json answer = nlohmann::json::parse(*got, nullptr, false);
      if (answer.is_object() && answer.contains("id") && answer["id"].is_number_integer()) {
        const int got_id = answer["id"].get<int>();
        answers_[got_id] = std::move(answer);
      }
    }
  }
  nlohmann::json call(const std::string& tool, const nlohmann::json& arguments) {
    return request("tools/call", {{"name", tool}, {"arguments", arguments}});
  }
  // The capability ids a search lists; none when it failed (an error
  // result has no structured content, and reading a key it lacks is
  // undefined).
  std::vector<std::string> search() {
    const nlohmann::json answer = call("zez_search_capabilities", {{"query", ""}});
    std::vector<std::string> ids;
    const nlohmann::json::json_pointer at("/result/structuredContent/capabilities");
    if (!answer.is_object() || !answer.contains(at)) return ids;
    const nlohmann::json& rows = answer.at(at);
    if (!rows.is_array()) return ids;
    for (const auto& row : rows) ids.push_back(row.value("cap_id", ""));
    return ids;
  }
  // The text of an invoke's result; empty when it failed.
  std::string invoke(const std::string& cap, const std::string& text) {
    const nlohmann::json answer = call("zez_invoke_capability", {{"cap_id", cap}, {"arguments", {{"text", text}}}});
    const nlohmann::json result = answer.is_object() ? answer.value("result", nlohmann::json()) : nlohmann::json();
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
  std::map<int, nlohmann::json> answers_;
  std::string last_failure_;
};

// Whether a search lists `cap` before the bound.
bool listed(Host& host, const std::string& cap) {
  return testing::eventually(
      [&] {
        const std::vector<std::string> ids = host.search();
        return std::find(ids.begin(), ids.end(), cap) != ids.end();
      },
      60s);
}

// Each log says its link is back (`back` is how the line starts), then a
// call carrying `text` is answered within `within` of `since`.
void expect_back_then_answered(Host& host, const std::string& cap, const std::vector<std::string>& logs,
                               const std::string& back, std::chrono::seconds wait, const std::string& text,
                               std::chrono::steady_clock::time_point since, std::chrono::nanoseconds within) {
  for (const std::string& log : logs) {
    SCOPED_TRACE(log);
    EXPECT_TRUE(testing::eventually([&] { return read_file(log).find(back) != std::string::npos; }, wait))
        << read_file(log);
  }
  const std::string answer = host.invoke(cap, text);
  const auto answered_at = std::chrono::steady_clock::now();
  EXPECT_NE(answer.find(text), std::string::npos) << host.last_failure();
  EXPECT_LE(answered_at - since, within);
}

// Each log said once that its link was lost and once that it is back.
void expect_lost_and_back_once(const std::vector<std::string>& logs) {
  for (const std::string& log : logs) {
    SCOPED_TRACE(log);
    const std::string said = read_file(log);
    EXPECT_EQ(count_of(said, "was lost"), 1u) << said;
    EXPECT_EQ(count_of(said, "is back"), 1u) << said;
  }
}

// Stops the relay; the counters it prints show it carried traffic.
void expect_relay_forwarded(test::ChildProcess& relay) {
  relay.send_signal(SIGTERM);
  auto stopped = relay.read_line();
  ASSERT_TRUE(stopped);
  const nlohmann::json counters = nlohmann::json::parse(*stopped, nullptr, false);
  EXPECT_GT(counters.value("forwarded_packets", 0), 0) << *stopped;
  EXPECT_EQ(relay.wait_exit(20s), 0);
}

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

std::string provider_of(const nlohmann::json& wrapped) {
  const std::string hex = wrapped.value("connection", nlohmann::json::object()).value("node_id", "0");
  return std::to_string(std::stoull(hex, nullptr, 16));
}

class HubRestart : public ReattachProcess {
 protected:
  std::string identity_, config_, psk_file_, hub_dir_, hub_bind_, hub_key_, hub_id_;
  std::unique_ptr<test::ChildProcess> hub_;
  // More of the hub's `up` flags and of the profile's lines.
  std::vector<std::string> hub_flags_;
  std::string profile_lines_;

  void SetUp() override {
    ReattachProcess::SetUp();
    if (IsSkipped()) return;
    prepare();
    identity_ = home_ / "operator.toml";
    ASSERT_EQ(run({"identity", "generate", "--out", identity_}).exit_code, 0);
    config_ = home_ / "config.toml";
    std::ofstream(config_) << "[default]\npsk_hex = \"" << kPsk << "\"\n" << profile_lines_;
    fs::permissions(config_, fs::perms::owner_read | fs::perms::owner_write);
    psk_file_ = write_owner_only("hub.psk", as_bytes(kPsk));
    hub_dir_ = home_ / "hub";
    hub_bind_ = "127.0.0.1:0";
    start_hub();
  }
  void TearDown() override {
    if (hub_) stop(hub_);
  }
  // What a fixture sets up before the profile and the hub.
  virtual void prepare() {}
  // The hub on its address of the first start: those attached reach it
  // there again.
  void start_hub() {
    std::vector<std::string> args = {"--state-dir", hub_dir_, "--bind", hub_bind_, "--psk-from", "file:" + psk_file_};
    args.insert(args.end(), hub_flags_.begin(), hub_flags_.end());
    hub_ready_ = start_up(hub_, args);
    ASSERT_EQ(hub_ready_.value("event", ""), "ready") << hub_ready_.dump();
    hub_bind_ = hub_ready_["bind"].get<std::string>();
    hub_key_ = hub_ready_["public_key"].get<std::string>();
    hub_id_ = hub_ready_["node_id"].get<std::string>();
  }
  // The target flags naming the hub, reached at `addr` (its own address
  // unless given).
  std::vector<std::string> target(const std::string& addr = "") const {
    return {"--node-addr", addr.empty() ? hub_bind_ : addr, "--node-pubkey", hub_key_, "--node-id", hub_id_,
            "--bind", "127.0.0.1:0"};
  }
  std::unique_ptr<test::ChildProcess> start_wrap(const std::string& log, const std::string& tool,
                                                 nlohmann::json* wrapped, const std::string& addr = "") {
    std::vector<std::string> argv = {ZEV_EDEV_BINARY, "--config", config_, "wrap", "hubbed", "--identity",
                                     identity_};
    const std::vector<std::string> to = target(addr);
    argv.insert(argv.end(), to.begin(), to.end());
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
  Host start_serve(const std::string& log, const std::string& cap, const std::string& addr = "") {
    std::vector<std::string> argv = {ZEV_EDEV_BINARY, "--config", config_, "mcp", "serve", "--identity", identity_,
                                     "--pin-store", home_ / "pins.json", "--allow-capability", cap};
    const std::vector<std::string> to = target(addr);
    argv.insert(argv.end(), to.begin(), to.end());
    return Host(std::make_unique<test::ChildProcess>(logged(log, argv), env_));
  }

  // A wrapper serving one tool and a server allowed to call it, both
  // attached to the hub, their standard error in wrap.log and serve.log.
  struct Attached {
    std::string wrap_log;
    std::string serve_log;
    std::string cap;
    std::unique_ptr<test::ChildProcess> wrap;
    std::optional<Host> host;
  };
  // Starts the wrapper of `tool` and the server, each through its address
  // when given; returns once the server's search lists the tool.
  void attach_both(Attached& a, const std::string& tool, const std::string& wrap_addr = "",
                   const std::string& serve_addr = "") {
    a.wrap_log = home_ / "wrap.log";
    a.serve_log = home_ / "serve.log";
    nlohmann::json wrapped;
    a.wrap = start_wrap(a.wrap_log, tool, &wrapped, wrap_addr);
    ASSERT_EQ(wrapped.value("event", ""), "wrapped") << wrapped.dump() << read_file(a.wrap_log);
    a.cap = provider_of(wrapped) + "/" + tool;
    a.host.emplace(start_serve(a.serve_log, a.cap, serve_addr));
    ASSERT_TRUE(listed(*a.host, a.cap));
  }
  // The server's input closed and the wrapper stopped: both end cleanly.
  static void stop_both(Attached& a) {
    a.host->process().close_input();
    EXPECT_EQ(a.host->process().wait_exit(60s), 0);
    a.wrap->send_signal(SIGTERM);
    EXPECT_EQ(a.wrap->wait_exit(60s), 0);
  }

  nlohmann::json hub_ready_;
};

// The hub stopped and started again on the same address and key: both the
// wrapper and the server attach again by themselves, the wrapper's tools
// are published there again, and a call through the hub succeeds soon
// after the hub's ready line.
TEST_F(HubRestart, WrapAndServeAttachAgainAndACallSucceedsSoonAfter) {
  Attached a;
  ASSERT_NO_FATAL_FAILURE(attach_both(a, "shout"));
  Host& host = *a.host;
  EXPECT_NE(host.invoke(a.cap, "before").find("before"), std::string::npos) << host.last_failure();

  stop(hub_);
  start_hub();
  const auto ready_at = std::chrono::steady_clock::now();
  // Each says once that its link is back, after saying once it was lost.
  expect_back_then_answered(host, a.cap, {a.wrap_log, a.serve_log}, "is back", 60s, "after", ready_at, kBackWithin);
  static_assert(kLinkStaleHeartbeats * kHeartbeat < kBackWithin);
  expect_lost_and_back_once({a.wrap_log, a.serve_log});
  stop_both(a);
}

// Calls that wait while the hub restarts: some written to the host's session
// to the wrapper once both ends found their link to the hub lost, more sent
// just after the hub is back, while the links still come back. Each is
// answered, or, when its session was replaced under it after its request
// went out, says so; none fails in the words of the node's own bookkeeping.
TEST_F(HubRestart, CallsWaitingAcrossARestartAreAnsweredOrSayTheirSessionWasReplaced) {
  Attached a;
  ASSERT_NO_FATAL_FAILURE(attach_both(a, "echo"));
  Host& host = *a.host;
  const std::string& cap = a.cap;
  EXPECT_NE(host.invoke(cap, "before").find("before"), std::string::npos) << host.last_failure();

  // As many as each host of a busy mesh had waiting.
  constexpr int kWaiting = 11;
  std::vector<std::pair<int, std::string>> calls;  // request id, the text it carries
  auto send_calls = [&](const std::string& batch) {
    for (int i = 0; i < kWaiting; ++i) {
      const std::string text = batch + " " + std::to_string(i);
      calls.emplace_back(host.send("tools/call", {{"name", "zez_invoke_capability"},
                                                  {"arguments", {{"cap_id", cap}, {"arguments", {{"text", text}}}}}}),
                         text);
    }
  };
  stop(hub_);
  // Both ends found the link lost before the calls go out.
  for (const std::string& log : {a.wrap_log, a.serve_log}) {
    ASSERT_TRUE(testing::eventually([&] { return read_file(log).find("was lost") != std::string::npos; }, 60s))
        << read_file(log);
  }
  send_calls("while down");
  start_hub();
  const auto ready_at = std::chrono::steady_clock::now();
  send_calls("once back");
  const std::string replaced = "was replaced while the call waited; the tool may or may not have run";
  for (const auto& [id, text] : calls) {
    SCOPED_TRACE(text);
    const nlohmann::json reply = host.answer(id);
    const nlohmann::json result = reply.is_object() ? reply.value("result", nlohmann::json()) : nlohmann::json();
    ASSERT_TRUE(result.is_object()) << reply.dump();
    const std::string said = test::text_of(result);
    EXPECT_EQ(said.find("pending sender dropped"), std::string::npos) << said;
    if (!result.value("isError", false)) {
      EXPECT_NE(said.find(text), std::string::npos) << said;
    } else {
      EXPECT_NE(said.find(replaced), std::string::npos) << said;
    }
  }
  // The last answer came within the bound of one call after the hub's
  // return.
  EXPECT_LE(std::chrono::steady_clock::now() - ready_at, kBackWithin);
  expect_lost_and_back_once({a.wrap_log, a.serve_log});
  stop_both(a);
}

// Two `mcp serve` under one identity on one hub: the hub keeps one session
// per identity, so each attach of one takes the session from the other,
// which goes silent and takes it back at once. Each says so once, within
// the first cycles of that, and from then on waits the longest back-off
// after each such loss: the first to warn takes the session back at most
// once more before the test ends, only after that back-off.
TEST_F(HubRestart, TwoServesUnderOneIdentityWarnOnceAndBackOff) {
  const std::string warning = "went silent 2 times within";
  const std::string held_off = "; attaching again in 30.0 s";
  std::vector<std::string> logs;
  std::vector<Host> hosts;
  for (const char* name : {"a", "b"}) {
    const std::string log = home_ / (std::string("serve_") + name + ".log");
    std::vector<std::string> argv = {ZEV_EDEV_BINARY, "--config", config_, "mcp", "serve", "--identity", identity_,
                                     "--pin-store", home_ / (std::string("pins_") + name + ".json")};
    const std::vector<std::string> to = target();
    argv.insert(argv.end(), to.begin(), to.end());
    hosts.emplace_back(std::make_unique<test::ChildProcess>(logged(log, argv), env_));
    logs.push_back(log);
  }
  // One cycle of the two: each goes silent past the silence bound, is seen
  // at the next look, and takes the session back. The warnings come at the
  // second return of each, within three cycles; room for a loaded machine.
  constexpr auto kCycle = 2 * (kLinkStaleHeartbeats * kHeartbeat + kLinkWatchPause);
  constexpr auto kWarnedWithin = 3 * kCycle + 30s;
  static_assert(kWarnedWithin < kLinkTakeoverPeriod + 30s);
  size_t first = logs.size();
  ASSERT_TRUE(testing::eventually(
      [&] {
        for (size_t i = 0; i < logs.size(); ++i) {
          if (count_of(read_file(logs[i]), warning) > 0) first = i;
        }
        return first < logs.size();
      },
      std::chrono::duration_cast<std::chrono::milliseconds>(kWarnedWithin)))
      << read_file(logs[0]) << "\n---\n" << read_file(logs[1]);
  const std::string& log = logs[first];
  const size_t back_at_warning = count_of(read_file(log), "is back");
  // Its next silence holds off before attaching again, then it is back.
  ASSERT_TRUE(testing::eventually([&] { return count_of(read_file(log), held_off) == 1; },
                                  std::chrono::duration_cast<std::chrono::milliseconds>(kCycle + 30s)))
      << read_file(log);
  const auto held_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(testing::eventually([&] { return count_of(read_file(log), "is back") > back_at_warning; },
                                  std::chrono::duration_cast<std::chrono::milliseconds>(kMaxAttachBackoff + 30s)))
      << read_file(log);
  // Seen late at most by the margin a loaded machine takes.
  EXPECT_GE(std::chrono::steady_clock::now() - held_at, kMaxAttachBackoff - 10s);
  for (size_t i = 0; i < logs.size(); ++i) {
    SCOPED_TRACE(logs[i]);
    const std::string said = read_file(logs[i]);
    EXPECT_LE(count_of(said, warning), 1u) << said;
    const size_t warned_at = said.find(warning);
    if (warned_at == std::string::npos) continue;
    // The take-over that warned, and at most one after it.
    EXPECT_LE(count_of(said.substr(warned_at), "is back"), 1u) << said;
  }
  for (Host& h : hosts) {
    h.process().close_input();
    EXPECT_EQ(h.process().wait_exit(60s), 0);
  }
}

// A plain hub killed and started again at once, three times in a row, under
// a wrapper and a server: each time both are back soon after the hub's
// ready line, and neither takes the restarts for another process under its
// identity: the hub's announcements on the new sessions are each of a new
// run. Nothing is warned, nothing held off.
TEST_F(HubRestart, AHubKilledThreeTimesIsARestartEachTime) {
  // The silence that makes a link lost, a pass of the watch and the
  // handshake, with room for a loaded machine; a link held off would take
  // 30 s more.
  constexpr auto kBackWithin = 20s;
  static_assert(kLinkStaleHeartbeats * kHeartbeat + kLinkWatchPause < kBackWithin);
  // Between a return and the next kill: the hub announces itself on a new
  // session 0.25 s and 2 s after it.
  constexpr auto kServed = 3s;
  Attached a;
  ASSERT_NO_FATAL_FAILURE(attach_both(a, "again"));
  for (size_t kill = 1; kill <= 3; ++kill) {
    SCOPED_TRACE(kill);
    hub_->send_signal(SIGKILL);
    ASSERT_EQ(hub_->wait_exit(20s), 128 + SIGKILL);
    hub_.reset();
    start_hub();
    const auto ready_at = std::chrono::steady_clock::now();
    for (const std::string& log : {a.wrap_log, a.serve_log}) {
      SCOPED_TRACE(log);
      ASSERT_TRUE(testing::eventually([&] { return count_of(read_file(log), "is back") == kill; }, 60s))
          << read_file(log);
      EXPECT_LE(std::chrono::steady_clock::now() - ready_at, kBackWithin) << read_file(log);
    }
    std::this_thread::sleep_for(kServed);
  }
  EXPECT_NE(a.host->invoke(a.cap, "after three").find("after three"), std::string::npos) << a.host->last_failure();
  for (const std::string& log : {a.wrap_log, a.serve_log}) {
    SCOPED_TRACE(log);
    const std::string said = read_file(log);
    EXPECT_EQ(count_of(said, "warning"), 0u) << said;
    EXPECT_EQ(count_of(said, "attaching again in"), 0u) << said;
  }
  stop_both(a);
}

// A UDP forwarder on loopback standing for a device's direct path: what one
// client sends to it goes on to `upstream`, the answers come back. Closed,
// the path stops answering. It also holds the TCP port of the same number,
// bound and not listening, so an enrollment connection to it is refused:
// another test's listener on that port would answer the join instead.
class UdpProxy {
 public:
  explicit UdpProxy(uint16_t upstream) {
    back_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in up{};
    up.sin_family = AF_INET;
    up.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    up.sin_port = htons(upstream);
    if (back_ < 0 || ::connect(back_, reinterpret_cast<sockaddr*>(&up), sizeof up) != 0) {
      ADD_FAILURE() << "no loopback proxy";
      return;
    }
    for (int tries = 0; tries < 64 && port_ == 0; ++tries) bind_front();
    if (port_ == 0) {
      ADD_FAILURE() << "no loopback proxy with its TCP port free";
      return;
    }
    thread_ = std::thread([this] { run(); });
  }
  ~UdpProxy() { close(); }
  UdpProxy(const UdpProxy&) = delete;
  UdpProxy& operator=(const UdpProxy&) = delete;

  std::string text() const { return "127.0.0.1:" + std::to_string(port_); }
  void close() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    for (int* fd : {&front_, &back_, &tcp_hold_}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
  }

 private:
  // A UDP port whose TCP twin is free too; sets port_ when both are bound.
  void bind_front() {
    for (int* fd : {&front_, &tcp_hold_}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
    front_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    tcp_hold_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (front_ < 0 || tcp_hold_ < 0 || ::bind(front_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::getsockname(front_, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
        ::bind(tcp_hold_, reinterpret_cast<sockaddr*>(&a), len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
  }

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
  int tcp_hold_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

uint16_t port_of(const std::string& addr) {
  return static_cast<uint16_t>(std::stoul(addr.substr(addr.rfind(':') + 1)));
}

// Two network namespaces joined by a veth pair: the device's and the
// mesh's, where the enroller, its relay and the other device run. The test
// drops the device's UDP to the enroller's port with nftables inside the
// device's namespace, and lifts it again. The host's own network is never
// touched.
class SplitNetwork {
 public:
  static constexpr const char* kDeviceIp = "10.78.1.2";
  static constexpr const char* kMeshIp = "10.78.1.1";

  static std::optional<std::string> unavailable() {
    return testing::netns_unavailable({"/usr/sbin/ip", "/usr/sbin/nft"});
  }
  explicit SplitNetwork(const fs::path& scratch) : rules_(scratch / "cut.nft") {
    const std::string d = device(), m = mesh();
    const std::string script = "set -e\n"
                               "ip netns add " + d + "\nip netns add " + m + "\n"
                               "ip -n " + d + " link set lo up\nip -n " + m + " link set lo up\n"
                               "ip -n " + d + " link add v0 type veth peer name v1 netns " + m + "\n"
                               "ip -n " + d + " addr add " + kDeviceIp + "/24 dev v0\n"
                               "ip -n " + m + " addr add " + kMeshIp + "/24 dev v1\n"
                               "ip -n " + d + " link set v0 up\nip -n " + m + " link set v1 up\n";
    const std::string path = scratch / "split.sh";
    std::ofstream(path) << script;
    int status = 0;
    const std::string out = testing::capture_command("sh " + path + " 2>&1", &status);
    if (status != 0) error_ = "building the namespaces failed: " + out;
  }
  ~SplitNetwork() {
    for (const std::string& ns : {device(), mesh()}) testing::capture_command("ip netns del " + ns + " 2>/dev/null");
  }
  SplitNetwork(const SplitNetwork&) = delete;
  SplitNetwork& operator=(const SplitNetwork&) = delete;

  const std::string& error() const { return error_; }
  std::string device() const { return "zr" + std::to_string(::getpid()) + "d"; }
  std::string mesh() const { return "zr" + std::to_string(::getpid()) + "m"; }
  // Datagrams between the device and the mesh's `port` go nowhere, both
  // ways; true when the rules are in.
  bool drop_udp_to(uint16_t port) {
    std::ofstream(rules_) << "table inet zvcut {\n  chain out {\n    type filter hook output priority 0; policy accept;\n"
                          << "    ip daddr " << kMeshIp << " udp dport " << port << " drop\n  }\n"
                          << "  chain in {\n    type filter hook input priority 0; policy accept;\n"
                          << "    ip saddr " << kMeshIp << " udp sport " << port << " drop\n  }\n}\n";
    int status = 0;
    const std::string out = testing::run_in_netns(device(), "nft -f " + rules_.string(), &status);
    EXPECT_EQ(status, 0) << out;
    return status == 0;
  }
  bool lift() {
    int status = 0;
    const std::string out = testing::run_in_netns(device(), "nft delete table inet zvcut", &status);
    EXPECT_EQ(status, 0) << out;
    return status == 0;
  }

 private:
  fs::path rules_;
  std::string error_;
};

// How a row cuts a device's direct path to its enroller: a forwarder on
// loopback the test closes, or a namespace whose UDP to the enroller the
// test drops and later lets through again.
enum class CutBy : uint8_t { Forwarder, Namespace };

// Which of two devices of one enroller lose their direct path: the one
// that wraps a server, the one whose host calls it, or both.
struct CutRow {
  const char* name;
  bool wrapper;
  bool host;
  CutBy by;
};

class CutDirectPath : public ReattachProcess, public ::testing::WithParamInterface<CutRow> {
 protected:
  // argv run inside namespace `ns`, or as it is without one.
  static std::vector<std::string> in(const std::string& ns, std::vector<std::string> argv) {
    if (!ns.empty()) argv.insert(argv.begin(), {"/usr/sbin/ip", "netns", "exec", ns});
    return argv;
  }
  nlohmann::json run_json_in(const std::string& ns, std::vector<std::string> args) {
    args.insert(args.begin(), ZEV_EDEV_BINARY);
    args.insert(args.end(), {"--output", "json"});
    test::ProcessResult r = test::run_process(in(ns, std::move(args)), {}, env_);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    last_out_ = r.out;
    return r.exit_code == 0 ? nlohmann::json::parse(r.out, nullptr, false) : nlohmann::json();
  }
  // `wrap NAME --joined DIR --allow ALLOW` started in `ns`, its output in
  // `log`, serving one scripted tool `tool` that says back its text.
  std::unique_ptr<test::ChildProcess> start_joined_wrap(const std::string& ns, const std::string& log,
                                                        const std::string& name, const std::string& dir,
                                                        const std::string& bind, const std::string& allow,
                                                        const std::string& tool) {
    auto env = env_;
    env["ZEV_CHILD_TOOLS"] =
        nlohmann::json::array({{{"name", tool},
                                {"description", "says back " + tool},
                                {"inputSchema", {{"type", "object"}, {"properties", {{"text", {{"type", "string"}}}}}}}}})
            .dump();
    std::vector<std::string> argv = {ZEV_EDEV_BINARY, "wrap", name, "--joined", dir, "--bind", bind, "--allow", allow};
    argv.insert(argv.end(), test::kWrapStartGuard.begin(), test::kWrapStartGuard.end());
    argv.insert(argv.end(), {"--", "node", kMcpDir + "/scripted_child.js"});
    return std::make_unique<test::ChildProcess>(in(ns, logged(log, argv)), env);
  }
  // The first line of a process started in `ns`, read as JSON.
  nlohmann::json start_in(const std::string& ns, std::unique_ptr<test::ChildProcess>& child,
                          std::vector<std::string> args) {
    args.insert(args.begin(), ZEV_EDEV_BINARY);
    child = std::make_unique<test::ChildProcess>(in(ns, std::move(args)), env_);
    auto line = child->read_line();
    EXPECT_TRUE(line.has_value());
    return line ? nlohmann::json::parse(*line, nullptr, false) : nlohmann::json();
  }
};

// Once the direct paths stop answering, each device that lost its own says
// once its link was lost and once it is back through the enroller's relay,
// and a call from the host's device through the enroller reaches the
// wrapped server on the paths they took; the relay carried traffic. A path
// that answers again breaks nothing.
TEST_P(CutDirectPath, TheDevicesAttachAgainThroughTheRelayAndCallsReachTheWrapper) {
  const CutRow& row = GetParam();
  std::optional<SplitNetwork> split;
  if (row.by == CutBy::Namespace) {
    if (auto why = SplitNetwork::unavailable()) GTEST_SKIP() << "network namespaces: " << *why;
    split.emplace(home_.path());
    ASSERT_EQ(split->error(), "");
  }
  // Where each side runs, and the address the mesh side is reached at.
  const std::string mesh_ns = split ? split->mesh() : "";
  const std::string device_ns = split ? split->device() : "";
  const std::string mesh_ip = split ? SplitNetwork::kMeshIp : "127.0.0.1";

  std::unique_ptr<test::ChildProcess> relay;
  nlohmann::json relay_ready = start_in(mesh_ns, relay, {"relay", "serve", "--bind", mesh_ip + ":0"});
  const std::string relay_addr = relay_ready.value("relay", "");
  ASSERT_FALSE(relay_addr.empty()) << relay_ready.dump();
  const std::string owner_dir = home_ / "owner";
  std::unique_ptr<test::ChildProcess> owner;
  nlohmann::json ready = start_in(mesh_ns, owner, {"up", "--state-dir", owner_dir, "--bind", "0.0.0.0:0", "--enroll",
                                                   "--no-port-mapping", "--relay", relay_addr});
  ASSERT_EQ(ready["event"], "ready");
  ASSERT_EQ(ready["enrollment"]["relay_state"], "registered") << ready.dump();
  const uint16_t owner_port = port_of(ready["bind"].get<std::string>());
  const std::string owner_addr = mesh_ip + ":" + std::to_string(owner_port);
  std::optional<UdpProxy> wrapper_proxy;
  std::optional<UdpProxy> host_proxy;
  if (row.by == CutBy::Forwarder && row.wrapper) wrapper_proxy.emplace(owner_port);
  if (row.by == CutBy::Forwarder && row.host) host_proxy.emplace(owner_port);

  // A device behind a forwarder has a token naming it (the forwarder takes
  // no enrollment connection, so the join itself goes through the relay);
  // the others' name the enroller itself.
  auto join = [&](const std::string& ns, const std::string& dir, const std::optional<UdpProxy>& proxy) {
    nlohmann::json invite = run_json_in(
        mesh_ns, {"invite", "create", "--state-dir", owner_dir, "--ttl", "1h", "--addr", proxy ? proxy->text() : owner_addr});
    nlohmann::json joined = run_json_in(ns, {"join", invite.value("token", ""), "--state-dir", dir, "--yes"});
    EXPECT_EQ(joined.value("state", ""), "joined") << last_out_;
    return joined;
  };
  const std::string wrapper_dir = home_ / "wrapper";
  const std::string host_dir = home_ / "host";
  join(device_ns, wrapper_dir, wrapper_proxy);
  nlohmann::json host_joined = join(mesh_ns, host_dir, host_proxy);
  auto host_device = hex_decode_array<32>(host_joined.value("device", ""));
  ASSERT_TRUE(host_device.ok()) << host_joined.dump();
  const std::string host_origin = std::to_string(EntityId(*host_device).origin_hash());

  const std::string wrap_log = home_ / "wrap.log";
  std::unique_ptr<test::ChildProcess> wrap = start_joined_wrap(
      device_ns, wrap_log, "cut", wrapper_dir, split ? "0.0.0.0:0" : "127.0.0.1:0", host_origin, "relayed");
  auto line = wrap->read_line();
  ASSERT_TRUE(line) << read_file(wrap_log);
  const nlohmann::json wrapped = nlohmann::json::parse(*line, nullptr, false);
  ASSERT_EQ(wrapped.value("event", ""), "wrapped") << *line;
  EXPECT_NE(read_file(wrap_log).find("(direct attach)"), std::string::npos) << read_file(wrap_log);
  const std::string cap = provider_of(wrapped) + "/relayed";

  const std::string serve_log = home_ / "serve.log";
  Host host(std::make_unique<test::ChildProcess>(
      in(mesh_ns, logged(serve_log, {ZEV_EDEV_BINARY, "mcp", "serve", "--joined", host_dir, "--bind", split ? "0.0.0.0:0" : "127.0.0.1:0",
                                     "--pin-store", home_ / "pins.json", "--allow-capability", cap})),
      env_));
  ASSERT_TRUE(listed(host, cap));
  EXPECT_NE(host.invoke(cap, "direct").find("direct"), std::string::npos) << host.last_failure();

  std::vector<std::string> cut_logs;
  if (row.wrapper) cut_logs.push_back(wrap_log);
  if (row.host) cut_logs.push_back(serve_log);
  if (wrapper_proxy) wrapper_proxy->close();
  if (host_proxy) host_proxy->close();
  if (split) { ASSERT_TRUE(split->drop_udp_to(owner_port)); }
  const auto cut_at = std::chrono::steady_clock::now();
  // The host's device reaches the wrapper through the enroller on the
  // paths each took since.
  expect_back_then_answered(host, cap, cut_logs, "is back (relay", 90s, "through the relay", cut_at, kRelayedWithin);
  if (split) {
    ASSERT_TRUE(split->lift());
    EXPECT_NE(host.invoke(cap, "path open again").find("path open again"), std::string::npos) << host.last_failure();
  }
  expect_lost_and_back_once(cut_logs);

  host.process().close_input();
  EXPECT_EQ(host.process().wait_exit(60s), 0);
  wrap->send_signal(SIGTERM);
  EXPECT_EQ(wrap->wait_exit(60s), 0);
  stop(owner);
  expect_relay_forwarded(*relay);
}

const CutRow kCutRows[] = {
    {"Wrapper", true, false, CutBy::Forwarder},
    {"Host", false, true, CutBy::Forwarder},
    {"Both", true, true, CutBy::Forwarder},
    {"WrapperInANamespace", true, false, CutBy::Namespace},
};

INSTANTIATE_TEST_SUITE_P(Rows, CutDirectPath, ::testing::ValuesIn(kCutRows),
                         [](const ::testing::TestParamInfo<CutRow>& info) { return std::string(info.param.name); });

// How soon after a cut direct path answers again the link that fell back to
// the relay must be direct again: the upgrade's longest back-off, its
// once-a-second look, one attempt's handshakes each up to the handshake
// timeout, the identity proof and a pass of the link's watch, with room for
// a loaded machine.
// The node's default handshake timeout.
constexpr auto kHandshakeTimeout = 5s;
const auto kDirectAgainWithin = std::chrono::duration_cast<std::chrono::milliseconds>(
    kUpgradeBackOffMax + 1s + static_cast<int>(ZoriNodeConfig{}.upgrade_max_attempts) * kHandshakeTimeout +
    kLinkWatchPause + 20s);

class DirectPathBack : public CutDirectPath {};

// How often DirectPathBack cuts and restores the path in one run.
constexpr size_t kDirectPathCycles = 2;

// A wrapper whose direct path to its enroller was cut comes back through the
// relay; once the path answers again its link turns direct again by itself,
// says so once per fallback, and calls still reach the wrapper, however
// often the path is cut. The enroller is bound to
// its own address, so it announces one the wrapper can reach.
TEST_F(DirectPathBack, ALinkBackOnTheRelayTurnsDirectOnceThePathAnswers) {
  if (auto why = SplitNetwork::unavailable()) GTEST_SKIP() << "network namespaces: " << *why;
  SplitNetwork split(home_.path());
  ASSERT_EQ(split.error(), "");
  const std::string mesh_ip = SplitNetwork::kMeshIp;

  std::unique_ptr<test::ChildProcess> relay;
  nlohmann::json relay_ready = start_in(split.mesh(), relay, {"relay", "serve", "--bind", mesh_ip + ":0"});
  const std::string relay_addr = relay_ready.value("relay", "");
  ASSERT_FALSE(relay_addr.empty()) << relay_ready.dump();
  const std::string owner_dir = home_ / "owner";
  std::unique_ptr<test::ChildProcess> owner;
  nlohmann::json ready = start_in(split.mesh(), owner, {"up", "--state-dir", owner_dir, "--bind", mesh_ip + ":0",
                                                        "--enroll", "--no-port-mapping", "--relay", relay_addr});
  ASSERT_EQ(ready["event"], "ready");
  const uint16_t owner_port = port_of(ready["bind"].get<std::string>());
  const std::string owner_addr = mesh_ip + ":" + std::to_string(owner_port);

  auto join = [&](const std::string& ns, const std::string& dir) {
    nlohmann::json invite =
        run_json_in(split.mesh(), {"invite", "create", "--state-dir", owner_dir, "--ttl", "1h", "--addr", owner_addr});
    nlohmann::json joined = run_json_in(ns, {"join", invite.value("token", ""), "--state-dir", dir, "--yes"});
    EXPECT_EQ(joined.value("state", ""), "joined") << last_out_;
    return joined;
  };
  const std::string wrapper_dir = home_ / "wrapper";
  const std::string host_dir = home_ / "host";
  join(split.device(), wrapper_dir);
  nlohmann::json host_joined = join(split.mesh(), host_dir);
  auto host_device = hex_decode_array<32>(host_joined.value("device", ""));
  ASSERT_TRUE(host_device.ok()) << host_joined.dump();
  const std::string host_origin = std::to_string(EntityId(*host_device).origin_hash());

  const std::string wrap_log = home_ / "wrap.log";
  std::unique_ptr<test::ChildProcess> wrap =
      start_joined_wrap(split.device(), wrap_log, "back", wrapper_dir, "0.0.0.0:0", host_origin, "back");
  auto line = wrap->read_line();
  ASSERT_TRUE(line) << read_file(wrap_log);
  const nlohmann::json wrapped = nlohmann::json::parse(*line, nullptr, false);
  ASSERT_EQ(wrapped.value("event", ""), "wrapped") << *line;
  const std::string cap = provider_of(wrapped) + "/back";

  const std::string serve_log = home_ / "serve.log";
  Host host(std::make_unique<test::ChildProcess>(
      in(split.mesh(), logged(serve_log, {ZEV_EDEV_BINARY, "mcp", "serve", "--joined", host_dir, "--bind", "0.0.0.0:0",
                                          "--pin-store", home_ / "pins.json", "--allow-capability", cap})),
      env_));
  ASSERT_TRUE(listed(host, cap));
  EXPECT_NE(host.invoke(cap, "direct").find("direct"), std::string::npos) << host.last_failure();

  // The path is cut and restored twice: a link that fell back once before
  // turns direct again each time.
  for (size_t cycle = 1; cycle <= kDirectPathCycles; ++cycle) {
    SCOPED_TRACE("cut " + std::to_string(cycle));
    ASSERT_TRUE(split.drop_udp_to(owner_port));
    const auto cut_at = std::chrono::steady_clock::now();
    EXPECT_TRUE(testing::eventually([&] { return count_of(read_file(wrap_log), "is back (relay") == cycle; }, 90s))
        << read_file(wrap_log);
    EXPECT_NE(host.invoke(cap, "through the relay").find("through the relay"), std::string::npos)
        << host.last_failure();
    EXPECT_LE(std::chrono::steady_clock::now() - cut_at, kRelayedWithin);
    ASSERT_TRUE(split.lift());
    const auto lifted_at = std::chrono::steady_clock::now();
    // Calls go on while the path is open again: the streams they leave open
    // must not keep the link on the relay.
    EXPECT_NE(host.invoke(cap, "path open again").find("path open again"), std::string::npos) << host.last_failure();
    EXPECT_TRUE(testing::eventually([&] { return count_of(read_file(wrap_log), "is direct again") == cycle; },
                                    kDirectAgainWithin))
        << read_file(wrap_log);
    EXPECT_LE(std::chrono::steady_clock::now() - lifted_at, kDirectAgainWithin);
    EXPECT_NE(host.invoke(cap, "direct again").find("direct again"), std::string::npos) << host.last_failure();
    const std::string said = read_file(wrap_log);
    EXPECT_EQ(count_of(said, "is direct again"), cycle) << said;
    EXPECT_EQ(count_of(said, "was lost"), cycle) << said;
    EXPECT_EQ(count_of(said, "is back"), cycle) << said;
  }

  host.process().close_input();
  EXPECT_EQ(host.process().wait_exit(60s), 0);
  wrap->send_signal(SIGTERM);
  EXPECT_EQ(wrap->wait_exit(60s), 0);
  stop(owner);
  relay->send_signal(SIGTERM);
  (void)relay->wait_exit(20s);
}

// A hub that registers with a relay, named as `relay` in the profile of the
// plain wrapper and server attached to it.
class RelayedHub : public HubRestart {
 protected:
  std::unique_ptr<test::ChildProcess> relay_;

  void prepare() override {
    const std::string relay = start_relay(relay_);
    ASSERT_FALSE(relay.empty());
    hub_flags_ = {"--enroll", "--no-port-mapping", "--relay", relay};
    profile_lines_ = "relay = \"" + relay + "\"\n";
  }
  void TearDown() override {
    HubRestart::TearDown();
    if (relay_) {
      relay_->send_signal(SIGTERM);
      (void)relay_->wait_exit(20s);
    }
  }
};

class CutPlainPath : public RelayedHub, public ::testing::WithParamInterface<CutRow> {};

// The hub stopped and started again on another port: its old address no
// longer answers, so the plain wrapper and server come back through the
// profile's relay, and the host's session to the wrapper, which went
// through the hub's old address, follows the hub there; a call succeeds.
TEST_F(RelayedHub, HubOnAnotherPort) {
  ASSERT_EQ(hub_ready_["enrollment"].value("relay_state", ""), "registered") << hub_ready_.dump();
  Attached a;
  ASSERT_NO_FATAL_FAILURE(attach_both(a, "moved"));
  Host& host = *a.host;
  EXPECT_NE(host.invoke(a.cap, "before").find("before"), std::string::npos) << host.last_failure();

  const std::string old_bind = hub_bind_;
  stop(hub_);
  // The hub keeps its port across restarts unless told another.
  hub_bind_ = "127.0.0.1:" + std::to_string(testing::unused_loopback_port());
  start_hub();
  ASSERT_NE(hub_bind_, old_bind);
  ASSERT_EQ(hub_ready_["enrollment"].value("relay_state", ""), "registered") << hub_ready_.dump();
  const auto ready_at = std::chrono::steady_clock::now();
  expect_back_then_answered(host, a.cap, {a.wrap_log, a.serve_log}, "is back (relay", 90s, "after the move", ready_at,
                            kRelayedWithin);
  expect_lost_and_back_once({a.wrap_log, a.serve_log});
  // Each link turns direct again, to the hub's new address.
  for (const std::string& log : {a.wrap_log, a.serve_log}) {
    SCOPED_TRACE(log);
    EXPECT_TRUE(testing::eventually([&] { return read_file(log).find("is direct again") != std::string::npos; },
                                    kDirectAgainWithin))
        << read_file(log);
    const std::string said = read_file(log);
    const size_t at = std::min(said.find("is direct again"), said.size());
    const std::string line = said.substr(said.rfind('\n', at) + 1, said.find('\n', at) - said.rfind('\n', at) - 1);
    EXPECT_NE(line.find("is direct again at " + hub_bind_), std::string::npos) << said;
    EXPECT_EQ(line.find(old_bind), std::string::npos) << said;
  }
  stop_both(a);
}

// Once the direct path of a plain wrapper or server to its hub stops
// answering, each that lost its own says once its link was lost and once
// it is back through the profile's relay, and a call from the host reaches
// the wrapped server through the hub; the relay carried traffic.
TEST_P(CutPlainPath, TheWrapperAndServerAttachAgainThroughTheProfileRelay) {
  const CutRow& row = GetParam();
  ASSERT_EQ(hub_ready_["enrollment"].value("relay_state", ""), "registered") << hub_ready_.dump();
  const uint16_t hub_port = port_of(hub_bind_);
  std::optional<UdpProxy> wrapper_proxy;
  std::optional<UdpProxy> host_proxy;
  if (row.wrapper) wrapper_proxy.emplace(hub_port);
  if (row.host) host_proxy.emplace(hub_port);

  Attached a;
  ASSERT_NO_FATAL_FAILURE(attach_both(a, "relayed", wrapper_proxy ? wrapper_proxy->text() : "",
                                      host_proxy ? host_proxy->text() : ""));
  Host& host = *a.host;
  EXPECT_NE(host.invoke(a.cap, "direct").find("direct"), std::string::npos) << host.last_failure();

  std::vector<std::string> cut_logs;
  if (row.wrapper) cut_logs.push_back(a.wrap_log);
  if (row.host) cut_logs.push_back(a.serve_log);
  if (wrapper_proxy) wrapper_proxy->close();
  if (host_proxy) host_proxy->close();
  const auto cut_at = std::chrono::steady_clock::now();
  expect_back_then_answered(host, a.cap, cut_logs, "is back (relay", 90s, "through the relay", cut_at, kRelayedWithin);
  expect_lost_and_back_once(cut_logs);
  stop_both(a);
  stop(hub_);
  expect_relay_forwarded(*relay_);
  relay_.reset();
}

const CutRow kPlainCutRows[] = {
    {"Wrapper", true, false, CutBy::Forwarder},
    {"Both", true, true, CutBy::Forwarder},
};

INSTANTIATE_TEST_SUITE_P(Rows, CutPlainPath, ::testing::ValuesIn(kPlainCutRows),
                         [](const ::testing::TestParamInfo<CutRow>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace reattach_process_test
}  // namespace zev
