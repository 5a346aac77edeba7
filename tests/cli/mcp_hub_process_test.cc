// The bridge behind a hub node, as processes on loopback: `up` is the hub,
// `wrap` publishes a scripted MCP server's tools through it, and `mcp serve`
// (started by the SDK's client) finds them by searching, describes and calls
// them through the same hub.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>
#include <functional>
#include <map>
#include <fstream>
#include <sstream>
#include <nlohmann/json.hpp>

#include "cli/bridge_process_support.h"
#include "cli/command_process.h"
#include "cli/identity_file.h"
#include "cli/process_support.h"
#include "cli/typegen/binding_check_support.h"
#include "adapters/mcp/zori_gateway.h"
#include "core/zori/egress/failure_detector.h"
#include "sdk/link_upkeep.h"
#include "sdk/provider_session.h"
#include "sdk/zori.h"
#include "support/runtime_support.h"

namespace zev {
namespace {

namespace fs = std::filesystem;

const std::string kHubMcpDir = std::string(ZEV_SOURCE_DIR) + "/tests/mcp";
const std::string kHubPsk(64, 'c');

using test::origin_of;
using test::text_of;

class McpHubProcess : public test::CommandProcessTest {
 protected:
  std::string operator_, other_, config_, pins_;
  std::unique_ptr<test::ChildProcess> hub_;
  std::vector<std::string> target_;  // how `wrap` and `mcp serve` reach the hub
  std::vector<std::unique_ptr<test::ChildProcess>> wraps_;
  // With the plan's `again`: runs between the first invokes and the second,
  // and once the second have been asked for.
  std::function<void()> after_invoked_ = [] {};
  std::function<void()> after_go_ = [] {};
  // More of the wrapped child's environment.
  std::map<std::string, std::string> child_env_;

  void SetUp() override {
    for (const std::string& f : {kHubMcpDir + "/node_modules/@modelcontextprotocol/sdk/package.json"}) {
      if (::access(f.c_str(), F_OK) != 0) GTEST_SKIP() << f << " is not installed; run scripts/setup";
    }
    operator_ = home_ / "operator.toml";
    other_ = home_ / "other.toml";
    for (const std::string& id : {operator_, other_}) {
      ASSERT_EQ(run({"identity", "generate", "--out", id}).exit_code, 0);
    }
    config_ = home_ / "config.toml";
    std::ofstream(config_) << "[default]\npsk_hex = \"" << kHubPsk << "\"\n";
    fs::permissions(config_, fs::perms::owner_read | fs::perms::owner_write);
    pins_ = home_ / "pins.json";
    start_hub();
  }
  // The hub, its PSK read from a file as a user starts it; what it prints
  // when ready is what the others attach with.
  void start_hub() {
    const std::string psk_file = write_owner_only("hub.psk", as_bytes(kHubPsk));
    nlohmann::json ready = start_up(hub_, {"--psk-from", "file:" + psk_file});
    ASSERT_EQ(ready.value("event", ""), "ready") << ready.dump();
    target_ = {"--node-addr", ready["bind"].get<std::string>(), "--node-pubkey",
               ready["public_key"].get<std::string>(), "--node-id", ready["node_id"].get<std::string>(),
               "--bind", "127.0.0.1:0"};
  }
  void stop_wraps() {
    for (auto& w : wraps_) {
      w->send_signal(SIGTERM);
      EXPECT_EQ(w->wait_exit(std::chrono::seconds(60)), 0);
    }
    wraps_.clear();
  }
  // A hub that never heard of earlier wrappers: their announcements outlive
  // them there, and a search waits on each provider it cannot reach.
  void restart_hub() {
    stop_wraps();
    stop(hub_);
    start_hub();
  }
  void TearDown() override {
    stop_wraps();
    if (hub_) stop(hub_);
  }

  // `wrap NAME` of the scripted server listing `tool`, attached to the hub;
  // its `wrapped` event.
  nlohmann::json start_wrap(const std::string& name, const std::string& identity, const std::string& tool,
                            std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {ZEV_EDEV_BINARY, "--config", config_, "wrap", name, "--identity", identity};
    argv.insert(argv.end(), target_.begin(), target_.end());
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.insert(argv.end(), test::kWrapStartGuard.begin(), test::kWrapStartGuard.end());
    argv.insert(argv.end(), {"--", "node", kHubMcpDir + "/scripted_child.js"});
    auto env = env_;
    for (const auto& [key, value] : child_env_) env[key] = value;
    env["ZEV_CHILD_TOOLS"] = nlohmann::json::array({{{"name", tool},
                                                     {"description", "says back " + tool},
                                                     {"inputSchema",
                                                      {{"type", "object"},
                                                       {"properties", {{"text", {{"type", "string"}}}}}}}}})
                                 .dump();
    wraps_.push_back(std::make_unique<test::ChildProcess>(argv, env));
    auto line = wraps_.back()->read_line();
    EXPECT_TRUE(line) << "wrap printed nothing";
    if (!line) return nlohmann::json();
    auto event = nlohmann::json::parse(*line, nullptr, false);
    EXPECT_EQ(event.value("event", ""), "wrapped") << *line;
    return event;
  }
  // The SDK host on `mcp serve` under `identity`; `between` runs once the
  // server answers and before the first search. With `errors`, what the
  // host and its server wrote to standard error is kept there, `log` the
  // server's log filter.
  nlohmann::json host(const std::string& identity, const nlohmann::json& plan_in,
                      const std::function<void()>& between, std::string* errors = nullptr,
                      const std::string& log = "") {
    std::vector<std::string> serve = {ZEV_EDEV_BINARY, "--config", config_,  "mcp", "serve",
                                      "--identity",    identity,  "--pin-store", pins_};
    serve.insert(serve.end(), target_.begin(), target_.end());
    nlohmann::json plan = plan_in;
    plan["serve"] = serve;
    plan["approve"] = {ZEV_EDEV_BINARY, "mcp", "pin", "approve", "--pin-store", pins_};
    plan["arguments"] = {{"text", "through the hub"}};
    // Each host its own plan: one may run while another waits.
    const std::string file = home_ / ("plan" + std::to_string(++plans_) + ".json");
    std::ofstream(file) << plan.dump();
    auto env = env_;
    if (!log.empty()) {
      env["ZEZ_ZORI_LOG"] = log;
      env["NO_COLOR"] = "1";
    }
    test::ChildProcess client({"/bin/sh", "-c", "cd \"$0\" && exec node \"$@\"", kHubMcpDir,
                               kHubMcpDir + "/hub_client.mjs", file},
                              env, test::ChildOptions{.keep_errors = errors != nullptr});
    auto first = client.read_line();
    EXPECT_TRUE(first);
    if (!first) return nlohmann::json();
    if (*first != "connected") return nlohmann::json::parse(*first, nullptr, false);
    between();
    client.write_input("go\n");
    if (plan.value("again", false)) {
      auto invoked = client.read_line();
      EXPECT_EQ(invoked.value_or(""), "invoked");
      if (invoked && *invoked == "invoked") {
        after_invoked_();
        client.write_input("go\n");
        after_go_();
      }
    }
    auto last = client.read_line();
    EXPECT_TRUE(last);
    EXPECT_EQ(client.wait_exit(std::chrono::seconds(60)), 0);
    if (errors) *errors = client.kept_errors();
    return last ? nlohmann::json::parse(*last, nullptr, false) : nlohmann::json();
  }
  int plans_ = 0;
};

std::string provider_of(const nlohmann::json& wrapped) {
  const std::string hex = wrapped.value("connection", nlohmann::json::object()).value("node_id", "0");
  return std::to_string(std::stoull(hex, nullptr, 16));
}

// Each row: search lists the wrapped tool under the wrapper's node, describe
// gives its schema at once (an owner-only wrapper does not refuse its own
// operator's first describe), and invoke runs it, whichever process comes
// first and whichever identity calls.
TEST_F(McpHubProcess, ServeFindsDescribesAndCallsWrappedToolsThroughTheHub) {
  struct Case {
    const char* label;
    bool wrapper_first;
    bool other_identity;  // the host under another identity, admitted with --allow
  } cases[] = {
      {"wrapper first, the operator's identity", true, false},
      {"serve first, the operator's identity", false, false},
      {"wrapper first, another identity", true, true},
      {"serve first, another identity", false, true},
  };
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string tool = "echo" + std::to_string(row);
    const std::string name = "row" + std::to_string(row++);
    const std::string caller = c.other_identity ? other_ : operator_;
    std::vector<std::string> allow;
    if (c.other_identity) allow = {"--allow", origin_of(other_)};
    nlohmann::json wrapped;
    auto wrap = [&] { wrapped = start_wrap(name, operator_, tool, allow); };
    if (c.wrapper_first) wrap();
    nlohmann::json report = host(caller, {{"tools", {tool}}}, [&] {
      if (!c.wrapper_first) wrap();
    });
    ASSERT_FALSE(report.is_discarded());
    ASSERT_FALSE(report.contains("error")) << report.dump();
    const std::string cap = provider_of(wrapped) + "/" + tool;
    EXPECT_EQ(report["caps"][tool], cap) << report.dump();
    auto& described = report["described"][tool];
    EXPECT_FALSE(described.value("isError", false)) << described.dump();
    EXPECT_NE(text_of(described).find("says back " + tool), std::string::npos) << described.dump();
    EXPECT_NE(text_of(described).find("\"text\""), std::string::npos) << described.dump();
    auto& invoked = report["invoked"][tool];
    EXPECT_FALSE(invoked.value("isError", false)) << invoked.dump();
    EXPECT_NE(text_of(invoked).find("through the hub"), std::string::npos) << invoked.dump();
    restart_hub();
  }
}

// Two wrappers under one identity run on nodes of their own, stable per
// name, and one `mcp serve` under that identity reaches both.
TEST_F(McpHubProcess, TwoWrappersUnderOneIdentityBothServe) {
  const nlohmann::json alpha = start_wrap("alpha", operator_, "alpha_tool");
  const nlohmann::json beta = start_wrap("beta", operator_, "beta_tool");
  ASSERT_NE(provider_of(alpha), provider_of(beta));
  // Neither runs on the node id the identity's own key gives.
  auto loaded = load_operator_identity(operator_);
  ASSERT_TRUE(loaded.ok());
  const std::string own = std::to_string(loaded->keypair->node_id());
  EXPECT_NE(provider_of(alpha), own);
  EXPECT_NE(provider_of(beta), own);

  nlohmann::json report = host(operator_, {{"tools", {"alpha_tool", "beta_tool"}}}, [] {});
  ASSERT_FALSE(report.contains("error")) << report.dump();
  for (const auto& [tool, wrapped] : {std::pair{"alpha_tool", alpha}, std::pair{"beta_tool", beta}}) {
    SCOPED_TRACE(tool);
    EXPECT_EQ(report["caps"][tool], provider_of(wrapped) + "/" + tool);
    EXPECT_NE(text_of(report["invoked"][tool]).find("through the hub"), std::string::npos) << report.dump();
  }

  // Restarted under the same name, a wrapper comes back on the same node.
  stop_wraps();
  EXPECT_EQ(provider_of(start_wrap("alpha", operator_, "alpha_tool")), provider_of(alpha));
}

// A wrapper that crashed and was started again is reached by the running
// host on its next call: the same node and Noise key as before, and the
// host does not keep calling into the session the crash left behind.
TEST_F(McpHubProcess, ARestartedWrapperIsReachedByTheRunningHost) {
  // Well above what the held session's check and a new handshake cost.
  constexpr int64_t kRestartedCallBoundMs = 5000;
  const nlohmann::json before = start_wrap("restarts", operator_, "restart_tool");
  nlohmann::json after;
  after_invoked_ = [&] {
    wraps_.back()->send_signal(SIGKILL);
    (void)wraps_.back()->wait_exit(std::chrono::seconds(30));
    wraps_.pop_back();
    after = start_wrap("restarts", operator_, "restart_tool");
  };
  nlohmann::json report = host(operator_, {{"tools", {"restart_tool"}}, {"again", true}}, [] {});
  ASSERT_FALSE(report.is_discarded());
  ASSERT_FALSE(report.contains("error")) << report.dump();
  EXPECT_NE(text_of(report["invoked"]["restart_tool"]).find("through the hub"), std::string::npos) << report.dump();
  EXPECT_EQ(provider_of(after), provider_of(before));
  EXPECT_EQ(after.value("connection", nlohmann::json::object()).value("node_pubkey", ""),
            before.value("connection", nlohmann::json::object()).value("node_pubkey", "?"))
      << before.dump() << after.dump();
  auto& again = report["again"]["restart_tool"];
  EXPECT_FALSE(again.value("isError", true)) << again.dump();
  EXPECT_NE(text_of(again).find("through the hub"), std::string::npos) << again.dump();
  EXPECT_LT(report["again_ms"]["restart_tool"].get<int64_t>(), kRestartedCallBoundMs) << report.dump();
}

// Calls a host makes while its wrapper is down wait for the wrapper to come
// back and are served by it: none is told that the tool is not served in
// the moment the restarted wrapper is attached but not yet serving.
TEST_F(McpHubProcess, CallsMadeWhileTheWrapperIsDownAreServedOnceItIsBack) {
  constexpr int kCallsInFlight = 10;
  constexpr auto kWrapperDown = 4 * kHeldSessionQuietBound;
  const nlohmann::json before = start_wrap("comes_back", operator_, "back_tool");
  nlohmann::json after;
  after_invoked_ = [&] {
    wraps_.back()->send_signal(SIGKILL);
    (void)wraps_.back()->wait_exit(std::chrono::seconds(30));
    wraps_.pop_back();
    // Down for a while, as a crashed wrapper is: a call made at once would
    // go out on the session the crash left behind and end as gone, which
    // is another row's matter. Past the held session's quiet bound a call
    // checks the session first and reaches for the provider anew.
    std::this_thread::sleep_for(kWrapperDown);
  };
  // The host's calls are out once it was told to go; the wrapper starts
  // again under them.
  // Its server slow to start: the wrapper's node is attached, and found by
  // the waiting calls, well before it serves the tool.
  after_go_ = [&] {
    child_env_["ZEV_CHILD_INIT_DELAY_MS"] = "3000";
    after = start_wrap("comes_back", operator_, "back_tool");
  };
  nlohmann::json report =
      host(operator_, {{"tools", {"back_tool"}}, {"again", true}, {"again_parallel", kCallsInFlight}}, [] {});
  ASSERT_FALSE(report.is_discarded());
  ASSERT_FALSE(report.contains("error")) << report.dump();
  EXPECT_EQ(provider_of(after), provider_of(before));
  const nlohmann::json& answers = report["again_all"]["back_tool"];
  ASSERT_EQ(answers.size(), static_cast<size_t>(kCallsInFlight)) << report.dump();
  // Never "not served"; served, but for calls a loaded machine ends
  // otherwise on the session the return replaced (not this row's matter).
  for (const nlohmann::json& a : answers) {
    EXPECT_EQ(text_of(a).find("is served on this node"), std::string::npos) << a.dump();
    if (text_of(a).find("was replaced while the call waited") != std::string::npos) continue;
    EXPECT_FALSE(a.value("isError", true)) << a.dump();
    EXPECT_NE(text_of(a).find("through the hub"), std::string::npos) << a.dump();
  }
}

// A caller the wrapper does not admit learns from the search that it was
// refused, and which origin the wrapper's operator would have to allow.
TEST_F(McpHubProcess, ARefusedCallerIsToldItsOrigin) {
  const nlohmann::json wrapped = start_wrap("owner-only", operator_, "private_tool");
  nlohmann::json report = host(other_, {{"refused", true}}, [] {});
  ASSERT_FALSE(report.contains("error")) << report.dump();
  const std::string text = text_of(report["search"]);
  EXPECT_NE(text.find("node " + provider_of(wrapped) + " refused this caller by owner scope"), std::string::npos)
      << text;
  EXPECT_NE(text.find("zev-edev wrap --allow " + origin_of(other_)), std::string::npos) << text;
}

// A JavaScript host reads JSON numbers as doubles; every id in a search's
// structured answer also comes as decimal text, which the SDK's client reads
// back exactly, both for a listed provider and for one that refused.
TEST_F(McpHubProcess, TheSdkHostReadsProviderIdsExactly) {
  constexpr uint64_t kExactInDouble = uint64_t{1} << 53;
  std::string name;
  for (int i = 0; name.empty(); ++i) {
    const std::string candidate = "exact" + std::to_string(i);
    auto w = load_wrap_identity(operator_, candidate);
    ASSERT_TRUE(w.ok());
    if (w->node.keypair->node_id() > kExactInDouble) name = candidate;
  }
  const nlohmann::json wrapped = start_wrap(name, operator_, "exact_tool");
  const std::string id = provider_of(wrapped);
  ASSERT_GT(std::stoull(id), kExactInDouble);

  nlohmann::json refused = host(other_, {{"refused", true}}, [] {});
  ASSERT_FALSE(refused.contains("error")) << refused.dump();
  const auto& missed = refused["search"]["structuredContent"]["unanswered_providers"];
  ASSERT_EQ(missed["providers"].size(), 1u) << refused.dump();
  EXPECT_EQ(missed["providers"][0].value("provider_id", ""), id) << refused.dump();
  EXPECT_EQ(missed.value("caller_origin_id", ""), origin_of(other_)) << refused.dump();

  nlohmann::json report = host(operator_, {{"tools", {"exact_tool"}}}, [] {});
  ASSERT_FALSE(report.contains("error")) << report.dump();
  const auto& rows = report["search"]["structuredContent"]["capabilities"];
  ASSERT_EQ(rows.size(), 1u) << report.dump();
  EXPECT_EQ(rows[0]["provider_ids"], nlohmann::json::array({id})) << report.dump();
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A wrapper that dies under a call: the host is answered, long before the
// call's own limit, that the provider is gone. Killed, it sends no word and
// is taken for gone once silent for the bound a lost link is judged by;
// stopped, it says its sessions end.
TEST_F(McpHubProcess, AWrapperKilledUnderACallEndsTheCallAsGone) {
  const Duration silence = kLinkStaleHeartbeats * ZoriNodeConfig{}.heartbeat_interval.to_runtime();
  // Generous: the heartbeat pass, the liveness tick and two loaded cores.
  constexpr Duration kMargin = std::chrono::seconds(15);
  ASSERT_LT(silence + kMargin, mcp::kDefaultCallTimeout);
  struct Case {
    const char* name;
    int signal;
    const char* why;
  } cases[] = {
      {"killed", SIGKILL, "while waiting for its answer: nothing heard from it for"},
      {"stopped", SIGTERM, "while waiting for its answer: its session ended"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path marks = home_ / (std::string(c.name) + ".marks");
    child_env_["ZEV_CHILD_MARKS"] = marks.string();
    const nlohmann::json wrapped = start_wrap(c.name, operator_, "block");
    after_go_ = [&] {
      // The call waits in the child: then the wrapper goes.
      EXPECT_TRUE(testing::eventually([&] { return read_file(marks).find("blocked") != std::string::npos; }));
      wraps_.back()->send_signal(c.signal);
      (void)wraps_.back()->wait_exit(std::chrono::seconds(30));
      wraps_.pop_back();
    };
    nlohmann::json report = host(operator_, {{"tools", {"block"}}, {"invoke", false}, {"again", true}}, [] {});
    ASSERT_FALSE(report.is_discarded());
    ASSERT_FALSE(report.contains("error")) << report.dump();
    const auto& again = report["again"]["block"];
    EXPECT_TRUE(again.value("isError", false)) << again.dump();
    const std::string text = text_of(again);
    EXPECT_NE(text.find("all providers for `" + provider_of(wrapped) + "/block` are gone"), std::string::npos) << text;
    EXPECT_NE(text.find(c.why), std::string::npos) << text;
    const auto bound = std::chrono::duration_cast<std::chrono::milliseconds>(silence + kMargin).count();
    EXPECT_LT(report["again_ms"]["block"].get<int64_t>(), bound) << report.dump();
    restart_hub();
  }
}

// Ctrl-C'd, a wrapper withdraws its tools before it goes: a host that holds
// its announcement (passed on by the hub) but never reached it, and so
// hears no end of a session from it, lists none of its tools on its next
// search and makes no describe attempt on it (a failed one would be named
// among the providers that did not answer).
TEST_F(McpHubProcess, AnInterruptedWrapperIsLeftOutOfTheNextSearch) {
  nlohmann::json wrapped, first;
  nlohmann::json later = host(other_, {{"tools", nlohmann::json::array()}}, [&] {
    // Started once this host is attached, the wrapper's announcement is
    // passed on to it; the operator's host finds and calls its tool.
    wrapped = start_wrap("quits", operator_, "quit_tool", {"--allow", origin_of(other_)});
    first = host(operator_, {{"tools", {"quit_tool"}}}, [] {});
    wraps_.back()->send_signal(SIGINT);
    EXPECT_EQ(wraps_.back()->wait_exit(std::chrono::seconds(60)), 0);
    wraps_.pop_back();
  });
  ASSERT_FALSE(first.contains("error")) << first.dump();
  EXPECT_NE(text_of(first["invoked"]["quit_tool"]).find("through the hub"), std::string::npos) << first.dump();
  ASSERT_FALSE(later.is_discarded());
  ASSERT_FALSE(later.contains("error")) << later.dump();
  const nlohmann::json& search = later["search"];
  const std::string text = text_of(search);
  EXPECT_EQ(text.find("quit_tool"), std::string::npos) << text;
  EXPECT_EQ(text.find(provider_of(wrapped)), std::string::npos) << text;
  EXPECT_FALSE(search.contains("structuredContent")) << search.dump();
}

// A wrapper killed between calls says nothing: once it has been silent past
// the bound a lost link is judged by, with no announcement of it since, the
// running host's search names it as gone, without a describe attempt on it
// (whose failure would read "is unreachable"), and lists none of its tools.
//
// A host started after the kill, to which the hub passes on the wrapper's
// announcement, asks it once: its first search spends the describe's
// attempts, the searches after it name the wrapper unreachable, as one that
// did not answer, without asking it again.
TEST_F(McpHubProcess, AKilledWrapperIsNamedGoneBySearch) {
  const nlohmann::json wrapped = start_wrap("vanishes", operator_, "vanish_tool");
  const std::string provider = provider_of(wrapped);
  constexpr int kSearches = 5;
  nlohmann::json later;
  std::string later_errors;
  after_invoked_ = [&] {
    wraps_.back()->send_signal(SIGKILL);
    (void)wraps_.back()->wait_exit(std::chrono::seconds(30));
    wraps_.pop_back();
    later = host(other_, {{"tools", nlohmann::json::array()}, {"searches", kSearches}}, [] {}, &later_errors,
                 "zez=warn,zez_sdk=warn,zez::adapter::mcp::gateway=debug");
  };
  nlohmann::json report = host(operator_,
                               {{"tools", {"vanish_tool"}},
                                {"again", true},
                                {"again_search", true},
                                {"again_search_until", "node " + provider + " is gone"},
                                {"within_ms", 45000}},
                               [] {});
  ASSERT_FALSE(report.is_discarded());
  ASSERT_FALSE(report.contains("error")) << report.dump();
  const auto& search = report["again_search"];
  const std::string text = text_of(search);
  EXPECT_NE(text.find("node " + provider + " is gone: nothing heard from it for "), std::string::npos) << text;
  EXPECT_EQ(text.find("vanish_tool"), std::string::npos) << text;
  const auto& missed = search["structuredContent"]["unanswered_providers"]["providers"];
  ASSERT_EQ(missed.size(), 1u) << search.dump();
  EXPECT_EQ(missed[0].value("provider_id", ""), provider);
  EXPECT_EQ(missed[0].value("reason", ""), "gone");

  // The later host: one describe's attempts on the wrapper in all.
  ASSERT_FALSE(later.is_discarded());
  ASSERT_FALSE(later.contains("error")) << later.dump();
  size_t attempts = 0;
  std::istringstream lines(later_errors);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("provider call attempt") == std::string::npos) continue;
    if (line.find("provider=" + provider) == std::string::npos) continue;
    if (line.find(std::string(mcp::kDescribeService)) != std::string::npos) ++attempts;
  }
  EXPECT_GE(attempts, 1u) << later_errors;
  EXPECT_LE(attempts, static_cast<size_t>(mcp::kCallAttempts)) << later_errors;
  const auto& texts = later["search_texts"];
  const auto& took = later["search_ms"];
  ASSERT_EQ(texts.size(), static_cast<size_t>(kSearches)) << later.dump();
  ASSERT_EQ(took.size(), static_cast<size_t>(kSearches)) << later.dump();
  // Its first describe of the wrapper may come with its tool list (the
  // wrapper's tool is pinned) or with its first search; every search after
  // the first asks nothing and answers at once: a second check, wide (two
  // loaded cores), as a search that asks nothing is far quicker than one
  // describe attempt.
  const std::string unreachable = "node " + provider + " is unreachable: ";
  const std::string first_text = texts[0].get<std::string>();
  EXPECT_TRUE(first_text.find(unreachable + "node " + provider + " did not answer a describe") != std::string::npos ||
              first_text.find(unreachable + "describe on node " + provider + " timed out after") != std::string::npos)
      << first_text;
  const auto quick = std::chrono::duration_cast<std::chrono::milliseconds>(mcp::kDescribeTimeout).count();
  for (int i = 1; i < kSearches; ++i) {
    SCOPED_TRACE(i);
    const std::string text = texts[i].get<std::string>();
    EXPECT_NE(text.find(unreachable + "node " + provider + " did not answer a describe "), std::string::npos) << text;
    EXPECT_NE(text.find("ms); it is not asked again until it announces again"), std::string::npos) << text;
    EXPECT_LT(took[i].get<int64_t>(), quick) << later.dump();
  }
}

// A wrapper killed while a host held its announcement (passed on by the
// hub) but had never reached it: the host has no session of its own to see
// fall silent. The hub's failure detector gives the wrapper up and withdraws
// its route; from then on the host's search names it gone, without a
// describe attempt on it, and lists none of its tools.
TEST_F(McpHubProcess, AKilledWrapperTheHostNeverReachedIsNamedGoneBySearch) {
  // The hub gives a silent peer up once it missed dead_threshold session
  // timeouts, at its next liveness pass; a search already under way when
  // the withdrawal lands may still spend its describe attempts.
  const ZoriNodeConfig defaults;
  const Duration given_up =
      FailureDetector::Config{}.dead_threshold * defaults.session_timeout.to_runtime() +
      defaults.heartbeat_interval.to_runtime();
  // Generous: the passes and two loaded cores.
  constexpr Duration kMargin = std::chrono::seconds(15);
  const auto bound = std::chrono::duration_cast<std::chrono::milliseconds>(
      given_up + mcp::kCallAttempts * mcp::kDescribeTimeout + kMargin);
  auto identity = load_wrap_identity(operator_, "dies");
  ASSERT_TRUE(identity.ok());
  const std::string provider = std::to_string(identity->node.keypair->node_id());

  nlohmann::json wrapped, first;
  std::chrono::steady_clock::time_point killed;
  nlohmann::json later = host(other_,
                              {{"tools", nlohmann::json::array()},
                               {"again", true},
                               {"again_search", true},
                               {"again_search_until", "node " + provider + " is gone"},
                               {"within_ms", bound.count()}},
                              [&] {
                                // Started once this host is attached, the wrapper's
                                // announcement is passed on to it; the operator's host
                                // finds and calls its tool.
                                wrapped = start_wrap("dies", operator_, "die_tool", {"--allow", origin_of(other_)});
                                first = host(operator_, {{"tools", {"die_tool"}}}, [] {});
                                wraps_.back()->send_signal(SIGKILL);
                                (void)wraps_.back()->wait_exit(std::chrono::seconds(30));
                                wraps_.pop_back();
                                killed = std::chrono::steady_clock::now();
                              });
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed);
  ASSERT_EQ(provider_of(wrapped), provider);
  ASSERT_FALSE(first.contains("error")) << first.dump();
  EXPECT_NE(text_of(first["invoked"]["die_tool"]).find("through the hub"), std::string::npos) << first.dump();
  ASSERT_FALSE(later.is_discarded());
  ASSERT_FALSE(later.contains("error")) << later.dump();
  const auto& search = later["again_search"];
  const std::string text = text_of(search);
  EXPECT_NE(text.find("node " + provider + " is gone: no route left to it: node "), std::string::npos) << text;
  EXPECT_EQ(text.find("die_tool"), std::string::npos) << text;
  const auto& missed = search["structuredContent"]["unanswered_providers"]["providers"];
  ASSERT_EQ(missed.size(), 1u) << search.dump();
  EXPECT_EQ(missed[0].value("provider_id", ""), provider);
  EXPECT_EQ(missed[0].value("reason", ""), "gone");
  EXPECT_LT(took.count(), bound.count());
}

// A reply line the bridge cannot read is answered at once with why, instead
// of leaving the host to wait out the call's limit.
TEST_F(McpHubProcess, AnUnreadableReplyIsAnsweredAtOnce) {
  start_wrap("unreadable", operator_, "unreadable");
  struct Case {
    const char* kind;
    const char* why;
  } cases[] = {
      {"huge", "its line is longer than 33554432 bytes"},
      {"overflow", "it cannot be read: number overflow parsing '1e400'"},
      {"not_json", "it cannot be read: "},
  };
  nlohmann::json calls = nlohmann::json::array();
  for (const Case& c : cases) calls.push_back({{"tool", "unreadable"}, {"arguments", {{"kind", c.kind}}}});
  nlohmann::json report = host(operator_, {{"tools", {"unreadable"}}, {"calls", calls}}, [] {});
  ASSERT_FALSE(report.is_discarded());
  ASSERT_FALSE(report.contains("error")) << report.dump();
  ASSERT_EQ(report["calls"].size(), std::size(cases)) << report.dump();
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].kind);
    const auto& answer = report["calls"][i];
    EXPECT_TRUE(answer.value("isError", false)) << answer.dump();
    EXPECT_NE(text_of(answer).find(cases[i].why), std::string::npos) << answer.dump();
  }
}

// Typed bindings of a wrapped tool, through the hub: the wrapper gives its
// schemas to a caller it admits, and a caller it refuses fails the run.
TEST_F(McpHubProcess, TypegenBindsWrappedToolsThroughTheHub) {
  const nlohmann::json wrapped = start_wrap("typed", operator_, "typed_tool");
  auto typegen = [&](const std::string& identity, std::vector<std::string> args) {
    std::vector<std::string> all = {"--config", config_, "typegen"};
    all.insert(all.end(), args.begin(), args.end());
    all.insert(all.end(), {"--tool", "typed_tool", "--identity", identity});
    all.insert(all.end(), target_.begin(), target_.end());
    return run(all);
  };
  const fs::path snap = fs::path(home_.path()) / "snap.json";
  auto r = typegen(operator_, {"snapshot", "--out", snap.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto doc = nlohmann::json::parse(read_file(snap));
  ASSERT_EQ(doc["descriptors"].size(), 1u) << doc.dump();
  auto& d = doc["descriptors"][0];
  EXPECT_EQ(d["tool_id"], "typed_tool");
  // The bridge's one canonical text, keys in byte order: typegen compares
  // schema texts between an advertisement and its providers.
  EXPECT_EQ(d["input_schema"], R"({"properties":{"text":{"type":"string"}},"type":"object"})");

  ToolDescriptor tool;
  tool.tool_id = "typed_tool";
  tool.name = d["name"].get<std::string>();
  tool.version = d["version"].get<std::string>();
  tool.description = d["description"].get<std::string>();
  tool.input_schema = d["input_schema"].get<std::string>();
  const std::vector<test::BindingCheckCase> cases = {{tool, R"({"text":"typed"})", R"({"content":[]})"}};
  for (const char* language : {"ts", "python"}) {
    SCOPED_TRACE(language);
    const fs::path dir = fs::path(home_.path()) / (std::string("bound-") + language);
    auto g = run({"typegen", "generate", "--language", language, "--from-snapshot", snap.string(), "--out",
                  (dir / "gen").string()});
    ASSERT_EQ(g.exit_code, 0) << g.err;
    if (std::string(language) == "ts") {
      test::expect_ts_tree_works(dir.string(), cases);
      // The same tree as the modules of an ES module package.
      const std::string tsc = std::string(ZEV_SOURCE_DIR) + "/tests/typegen_tools/node_modules/typescript/bin/tsc";
      std::ofstream(dir / "gen/package.json") << R"({"type":"module"})";
      auto esm = test::run_process({"node", tsc, "--strict", "--target", "es2022", "--module", "nodenext",
                                    "--moduleResolution", "nodenext", "--outDir", (dir / "esm").string(), "--rootDir",
                                    (dir / "gen").string(), (dir / "gen/index.ts").string()});
      EXPECT_EQ(esm.exit_code, 0) << esm.out << esm.err;
      std::ofstream(dir / "esm/package.json") << R"({"type":"module"})";
      auto loaded = test::run_process({"node", "-e", "import(process.argv[1]).then((m) => console.log(typeof "
                                       "m.callTypedTool))", (dir / "esm/index.js").string()});
      EXPECT_EQ(loaded.out, "function\n") << loaded.err;
    } else {
      const std::string python = test::pydantic_python();
      if (!python.empty()) test::expect_python_tree_works(python, dir.string(), cases);
    }
  }

  const fs::path refused = fs::path(home_.path()) / "refused.json";
  auto denied = typegen(other_, {"snapshot", "--out", refused.string()});
  EXPECT_EQ(denied.exit_code, 1) << denied.err;
  EXPECT_NE(denied.err.find("metadata fetch for `typed_tool` at provider " + provider_of(wrapped)), std::string::npos)
      << denied.err;
  EXPECT_NE(denied.err.find("caller root identity does not match owner scope"), std::string::npos) << denied.err;
  EXPECT_FALSE(fs::exists(refused));
}

}  // namespace
}  // namespace zev
