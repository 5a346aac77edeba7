// GCC 12 pairs asio's coroutine-frame operator new and delete wrongly after
// inlining and warns about a mismatch that does not exist.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "adapters/mcp/wrap/wrap_session.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <fstream>

#include "adapters/mcp/json_text.h"
#include "platform/timeout.h"
#include "support/runtime_support.h"
#include "support/build_paths.h"
#include "support/temp_dir.h"

namespace zev::mcp {
namespace {

// A node as the session sees it: announcements recorded (chosen ones fail),
// services refused when already served, handlers kept for calls.
class FakeWrapMesh final : public WrapMesh {
 public:
  // Taken by announce, serve, the lease deleter and the accessors below, because session work may
  // run on the runtime's threads while the test thread looks on.
  std::mutex mu;
  std::vector<CapabilitySet> announced;
  // Counts refused attempts as well, unlike announced.size(), so a test can refuse the next one by
  // naming announce_attempts + 1.
  int announce_attempts = 0;
  std::set<int> failing_announces;  // by attempt number, from 1
  // A key alone marks a service as taken, even with a null handler.
  std::map<std::string, std::shared_ptr<RpcHandler>> live;
  std::vector<std::string> log;  // "+name" served, "-name" withdrawn
  std::vector<ToolDescriptor> tools;

  asio::awaitable<Status<std::string>> announce(CapabilitySet set) override {
    // Nothing is awaited while the lock is held, so the coroutine cannot be suspended with the
    // mutex locked.
    std::lock_guard lock(mu);
    // The counter rises before the lookup, so the first announcement is attempt 1. A refused set
    // is not recorded, and last_tags() goes on showing the one before it.
    if (failing_announces.contains(++announce_attempts)) co_return err(std::string("announce: refused"));
    announced.push_back(std::move(set));
    co_return Status<std::string>();
  }
  asio::awaitable<Result<Lease, ServeError>> serve(std::string service, std::shared_ptr<RpcHandler> handler) override {
    std::lock_guard lock(mu);
    if (live.contains(service)) co_return err(ServeError{ServeError::Kind::AlreadyServing, service});
    live[service] = std::move(handler);
    log.push_back("+" + service);
    // The int is a dummy; its deleter does the withdrawal when the lease is released. It takes mu,
    // so no lease may be released with mu held, and it keeps a raw pointer to the mesh, which must
    // outlive the lease.
    co_return Lease(new int(0), [this, service](int* p) {
      delete p;
      std::lock_guard lock(mu);
      live.erase(service);
      log.push_back("-" + service);
    });
  }
  void set_tools(const std::vector<ToolDescriptor>& t) override { tools = t; }
  CallerOrigin caller_origin() const override {
    // Takes the origin straight from the call context, which lets call() pose as any caller.
    return [](const RpcCallContext& ctx) -> std::optional<OriginHash> { return ctx.caller_origin; };
  }

  // Empty both when nothing was announced and when the last announcement had no tags; a test that
  // must tell these apart looks at announced itself.
  std::vector<std::string> last_tags() {
    std::lock_guard lock(mu);
    return announced.empty() ? std::vector<std::string>{} : announced.back().sorted_tag_texts();
  }
  // The map keeps its keys sorted, so expected lists are written in alphabetical order, whatever
  // the order of serving.
  std::vector<std::string> services() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& [k, v] : live) out.push_back(k);
    return out;
  }
};

using ServerStart = Result<std::unique_ptr<WrappedServer>, WrapError>;

class WrapSessionTest : public ::testing::Test {
 protected:
  // Declared first and so destroyed last, after the session and the runtime that may still hold
  // leases pointing back to it.
  std::shared_ptr<FakeWrapMesh> mesh_ = std::make_shared<FakeWrapMesh>();
  std::unique_ptr<Runtime> rt_ = zev::testing::make_runtime(2);
  std::shared_ptr<WrapSession> session_ = std::make_shared<WrapSession>(mesh_);

  // The session ends first, while the runtime and the mesh still exist.
  ~WrapSessionTest() override { session_.reset(); }

  // Runs the scripted child as the wrapped server, with origin 1 as owner, and blocks until the
  // start has succeeded or failed. Without tools_json the script offers its own list, seen in the
  // first test as echo, plain and a blank name.
  ServerStart start(std::optional<std::string> tools_json = std::nullopt) {
    ChildCommand cmd{"node", {std::string(ZEV_SOURCE_DIR) + "/tests/mcp/scripted_child.js"}, {}};
    if (tools_json) cmd.env.emplace_back("ZEV_CHILD_TOOLS", *tools_json);
    WrapConfig config = WrapConfig::make("zez-wrap/test", "0.43.0", 1);
    return rt_->block_on(WrapSession::run_wrapped_server(std::move(config), session_, std::move(cmd))).value();
  }
  // Works in two steps: a request makes the child replace its list, then refresh lets the session
  // apply the difference. tools_json must be a whole JSON array, as it is pasted into the
  // request's parameters.
  Result<ToolsChange, WrapError> set_tools(WrappedServer& server, const std::string& tools_json) {
    auto params = read_strict_json(R"({"tools":)" + tools_json + "}").value();
    EXPECT_TRUE(rt_->block_on(server.child()->request("set_tools", params)).value().ok());
    return rt_->block_on(session_->refresh(server)).value();
  }
  // Calls the served handler directly, with no network between. The default origin 1 is the owner
  // that start() configures.
  RpcHandlerResult call(const std::string& service, std::string body, OriginHash origin = 1) {
    std::shared_ptr<RpcHandler> handler;
    {
      // The handler is copied out and the lock released before it runs, so mu is not held during
      // the call. at() throws if the service is not served.
      std::lock_guard lock(mesh_->mu);
      handler = mesh_->live.at(service);
    }
    RpcRequest req;
    req.service = service;
    req.body = SharedBytes::copy_of(as_bytes(body));
    RpcCallContext ctx;
    ctx.caller_origin = origin;
    return rt_->block_on(handler->handle(std::move(req), ctx)).value();
  }
  // Gives the body or the error text, so a failed assertion can print either outcome.
  static std::string text(const RpcHandlerResult& r) {
    return r.ok() ? std::string(as_chars(r->body.span())) : r.error().text;
  }
};

TEST_F(WrapSessionTest, ServersShareOneDescribeServiceAndWithdrawInTurn) {
  ServerStart first = start();
  ASSERT_TRUE(first.ok()) << first.error().message();
  ServerStart second = start(R"([{"name":"other","description":"d"}])");
  ASSERT_TRUE(second.ok()) << second.error().message();
  WrappedServer& a = **first;
  EXPECT_EQ(a.served(), (std::vector<std::string>{"echo", "plain"}));
  // The blank name is reported as skipped and does not fail the start.
  EXPECT_EQ(a.skipped(), std::vector<std::string>{"   "});
  // Both servers need describe and the metadata service, yet each is served once for the session.
  EXPECT_EQ(std::count(mesh_->log.begin(), mesh_->log.end(), "+mcp.bridge.describe"), 1);
  EXPECT_EQ(std::count(mesh_->log.begin(), mesh_->log.end(), "+tool.metadata.fetch"), 1);
  // One announcement carries the tools of both servers, with a single mcp-bridge tag for them
  // together.
  EXPECT_EQ(mesh_->last_tags(), (std::vector<std::string>{"echo", "mcp-bridge", "other", "plain"}));
  const auto& meta = mesh_->announced.back().metadata;
  EXPECT_EQ(meta.at("tool::other::description"), "d");
  // The descriptor's entries are told by describe, not announced per tool.
  EXPECT_FALSE(meta.contains("tool::echo::compat_tier"));
  EXPECT_TRUE(meta.contains("tool::echo::schema_hash"));
  // Three are echo, plain and other; the skipped blank name has no descriptor.
  EXPECT_EQ(mesh_->tools.size(), 3u);

  // Describe sees both registrations; invoke reaches the child by its name.
  auto described = call("mcp.bridge.describe", "");
  ASSERT_TRUE(described.ok()) << text(described);
  EXPECT_NE(text(described).find(R"("tool_id":"other")"), std::string::npos);
  EXPECT_NE(text(described).find(R"("compat_tier":"mcp_bridge")"), std::string::npos);
  auto echoed = call("echo", R"({"x":1})");
  ASSERT_TRUE(echoed.ok()) << text(echoed);
  EXPECT_EQ(text(echoed),
            R"({"content":[{"text":"{\"arguments\":{\"x\":1},\"name\":\"echo\"}","type":"text"}],"isError":false})");
  // Origin 2 is not in the allowed set, which holds 1 alone, so the handler that just answered the
  // owner refuses this caller.
  EXPECT_EQ(call("echo", "{}", 2).error().code, kStatusOwnerScope);

  // The first server's child ends: its tools leave; describe stays.
  ASSERT_TRUE(rt_->block_on(session_->withdraw(a)).value().ok());
  first->reset();
  EXPECT_EQ(mesh_->last_tags(), (std::vector<std::string>{"mcp-bridge", "other"}));
  EXPECT_EQ(mesh_->services(), (std::vector<std::string>{"mcp.bridge.describe", "other", "tool.metadata.fetch"}));

  ASSERT_TRUE(rt_->block_on(session_->withdraw(**second)).value().ok());
  // Withdrawing the last registration already ends describe and publishes a set without tags,
  // before the server object is released.
  EXPECT_FALSE(session_->describe_served());
  EXPECT_TRUE(mesh_->last_tags().empty());
  second->reset();
  EXPECT_TRUE(mesh_->services().empty());
}

TEST_F(WrapSessionTest, AServerWithoutToolsIsRegisteredWithoutTheBridgeTag) {
  ServerStart s = start("[]");
  ASSERT_TRUE(s.ok()) << s.error().message();
  // An empty list is no failure: the server is registered and describe is served, but with no tool
  // to offer even mcp-bridge stays out of the tags.
  EXPECT_EQ(session_->registration_count(), 1u);
  EXPECT_TRUE(session_->describe_served());
  EXPECT_TRUE(mesh_->last_tags().empty());
  // Released without withdrawal: the registration and describe go, nothing is published.
  const size_t announcements = mesh_->announced.size();
  s->reset();
  EXPECT_EQ(session_->registration_count(), 0u);
  EXPECT_FALSE(session_->describe_served());
  EXPECT_EQ(mesh_->announced.size(), announcements);
}

TEST_F(WrapSessionTest, FailuresAfterRegistrationAreRolledBack) {
  struct Case {
    const char* what;
    std::string tools;
    // Numbers of the announce attempts to refuse. With two tools named a, attempt 1 passes, the
    // first a is served and the second finds its service taken. Attempt 2 is then the rollback's
    // announcement, and refusing it gives the error that names both failures.
    std::set<int> failing;
    std::string error;
  } cases[] = {
      {"announce refused", "[{\"name\":\"a\"}]", {1}, "capability announce failed: announce: refused"},
      {"duplicate tool id", "[{\"name\":\"a\"},{\"name\":\"a\"}]", {},
       "serving tool a failed: already serving service `a` on this node"},
      {"rollback refused too", "[{\"name\":\"a\"},{\"name\":\"a\"}]", {2},
       "serving tool a failed: already serving service `a` on this node; ALSO failed to roll back the "
       "announcement (the mesh may still advertise stale tools): capability announce failed: announce: refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // All cases share one mesh and session, so attempts are counted afresh for each, and the
    // recorded sets are cleared to keep an earlier case out of last_tags().
    mesh_->announce_attempts = 0;
    mesh_->failing_announces = c.failing;
    mesh_->announced.clear();
    ServerStart s = start(c.tools);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), c.error);
    EXPECT_EQ(session_->registration_count(), 0u);
    EXPECT_FALSE(session_->describe_served());
    EXPECT_TRUE(mesh_->services().empty());
    // When attempt 2 is refused, the last recorded set is still the one offering a, so the tags
    // are checked only where no announcement fails.
    if (c.failing.empty()) {
      EXPECT_TRUE(mesh_->last_tags().empty());  // the rollback's announcement
    }
  }
}

TEST_F(WrapSessionTest, RefreshAppliesAToolListChangeAsAWhole) {
  ServerStart s = start(R"([{"name":"a"}])");
  ASSERT_TRUE(s.ok()) << s.error().message();
  WrappedServer& server = **s;

  // Drops the entries from the start, leaving only the steps of the refresh in the log.
  mesh_->log.clear();
  auto changed = set_tools(server, R"([{"name":"b"}])");
  ASSERT_TRUE(changed.ok()) << changed.error().message();
  EXPECT_EQ(changed->added, std::vector<std::string>{"b"});
  EXPECT_EQ(changed->removed, std::vector<std::string>{"a"});
  EXPECT_EQ(mesh_->log, (std::vector<std::string>{"+b", "-a"}));  // served before withdrawn
  EXPECT_EQ(server.served(), std::vector<std::string>{"b"});
  EXPECT_EQ(mesh_->last_tags(), (std::vector<std::string>{"b", "mcp-bridge"}));

  // The same list again: published, nothing added or removed.
  const size_t announcements = mesh_->announced.size();
  auto same = set_tools(server, R"([{"name":"b"}])");
  ASSERT_TRUE(same.ok());
  EXPECT_TRUE(same->added.empty() && same->removed.empty());
  EXPECT_EQ(mesh_->announced.size(), announcements + 1);

  // A refused announcement leaves everything as it was.
  mesh_->failing_announces = {mesh_->announce_attempts + 1};
  auto refused = set_tools(server, R"([{"name":"c"}])");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "capability announce failed: announce: refused");
  EXPECT_EQ(server.served(), std::vector<std::string>{"b"});
  EXPECT_EQ(mesh_->services(), (std::vector<std::string>{"b", "mcp.bridge.describe", "tool.metadata.fetch"}));
  EXPECT_EQ(mesh_->last_tags(), (std::vector<std::string>{"b", "mcp-bridge"}));

  // A new tool whose service cannot be served: nothing changes either.
  mesh_->live["taken"] = nullptr;
  // The name c is free and comes before taken, so this also shows that c does not stay served once
  // taken fails.
  auto clash = set_tools(server, R"([{"name":"b"},{"name":"c"},{"name":"taken"}])");
  ASSERT_FALSE(clash.ok());
  EXPECT_EQ(clash.error().message(), "serving tool taken failed: already serving service `taken` on this node");
  EXPECT_EQ(server.served(), std::vector<std::string>{"b"});
  EXPECT_EQ(mesh_->services(),
            (std::vector<std::string>{"b", "mcp.bridge.describe", "taken", "tool.metadata.fetch"}));
  EXPECT_EQ(mesh_->last_tags(), (std::vector<std::string>{"b", "mcp-bridge"}));
  // This entry was put in by hand and has no lease, so nothing else would remove it.
  mesh_->live.erase("taken");
}

// `wrap` prints its wrapped event, then starts waiting for changes; a host
// may make the child change its tools in between. The change is kept from
// the server's start on, whenever the waiting begins.
TEST_F(WrapSessionTest, AChangeSignalledBeforeAnyoneWaitsIsKept) {
  ServerStart s = start(R"([{"name":"a"}])");
  ASSERT_TRUE(s.ok()) << s.error().message();
  WrappedServer& server = **s;
  auto params = read_strict_json(R"({"tools":[{"name":"b"}]})").value();
  ASSERT_TRUE(rt_->block_on(server.child()->request("set_tools", params)).value().ok());
  // The child signals the change after that answer: once a later request is
  // answered, the signal has been read.
  ASSERT_TRUE(rt_->block_on(server.child()->request("echo", std::nullopt)).value().ok());
  // The timeout turns a lost signal into a failure instead of a hang. The result is checked in
  // layers: in time, received, and the received value itself ok.
  auto signalled = rt_->block_on(with_timeout(server.tools_changed().recv(), std::chrono::seconds(60)));
  ASSERT_TRUE(signalled.ok());
  ASSERT_TRUE(signalled->ok()) << "the change signalled before the wait was lost";
  EXPECT_TRUE(signalled->value().ok());
  // The signal only says that something changed; refresh is what applies the new list.
  auto changed = rt_->block_on(session_->refresh(server)).value();
  ASSERT_TRUE(changed.ok()) << changed.error().message();
  EXPECT_EQ(changed->added, std::vector<std::string>{"b"});
}

// A child that never finishes starting: the start ends at its bound on the
// session's clock, naming the child, the request left unanswered and the
// lines dropped, and the child is stopped.
TEST_F(WrapSessionTest, AChildThatNeverFinishesStartingEndsAtTheStartBound) {
  const std::string script = std::string(ZEV_SOURCE_DIR) + "/tests/mcp/scripted_child.js";
  struct Case {
    // Passed to the script as its argument, and so also part of the command line the error quotes.
    const char* mode;
    // In the child's log once the start stalls there: the refusal of the
    // request the child sends after what is dropped shows that the reader
    // has passed it.
    const char* seen;
    // The request left unanswered: with no_listing the child gets past initialize and stalls at
    // tools/list.
    const char* phase;
    const char* dropped;
  } cases[] = {
      {"silent", R"("method":"initialize")", "initialize", "0 lines"},
      {"garbage", "-32601", "initialize", "3 lines"},
      {"huge_line", "-32601", "initialize", "1 line"},
      {"no_listing", R"("method":"tools/list")", "tools/list", "0 lines"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    zev::testing::TempDir dir;
    const std::string log = dir / "log";
    const std::string pidfile = dir / "pid";
    ChildCommand cmd{"node", {script, c.mode}, {{"ZEV_CHILD_LOG", log}, {"ZEV_CHILD_PIDFILE", pidfile}}};
    ManualClock clock;
    WrapConfig config = WrapConfig::make("zez-wrap/test", "0.43.0", 1);
    // The config keeps only the address, so the clock must outlive the start it times.
    config.clock = &clock;
    config.start_timeout = std::chrono::seconds(30);
    // Spawned rather than blocked on, because this thread has to move the clock while the start
    // waits.
    auto starting = spawn(*rt_, WrapSession::run_wrapped_server(std::move(config), session_, std::move(cmd)));
    // Reads the whole log again on each poll, as the child is still writing it; a file not yet
    // there reads as empty.
    auto logged = [&] {
      std::ifstream in(log);
      std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      return all.find(c.seen) != std::string::npos;
    };
    // The clock moves only after the child has reached its stall and the start is asleep on the
    // clock. Moved earlier, it could end the start in another phase, or pass before the sleep
    // begins and leave it waiting.
    ASSERT_TRUE(zev::testing::eventually(logged, std::chrono::seconds(60)));
    ASSERT_TRUE(clock.wait_for_sleepers(1, std::chrono::milliseconds(60'000)));
    clock.advance(std::chrono::seconds(30));
    ServerStart s = rt_->block_on(starting.join()).value().value();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().kind, WrapError::Kind::StartTimeout);
    EXPECT_EQ(s.error().message(), "the wrapped MCP server `node " + script + " " + c.mode + "` did not answer " +
                                       c.phase + " within 30s; it wrote " + c.dropped +
                                       " that were dropped (not JSON-RPC, not UTF-8 or over 32 MiB). It was "
                                       "stopped; pass --timeout for a longer start");
    std::ifstream pid_in(pidfile);
    pid_t pid = 0;
    pid_in >> pid;
    // An absent or unreadable pid file leaves 0, and kill with pid 0 would address the test's own
    // process group and succeed.
    ASSERT_GT(pid, 0);
    // Signal 0 delivers nothing and only checks that the process exists. A child that ended but
    // was not yet reaped would still be found, so -1 shows it was reaped too.
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(session_->registration_count(), 0u);
    EXPECT_TRUE(mesh_->announced.empty());
  }
}

// A listing longer than any announcement can carry is refused as a whole
// before any of it is bridged or published.
TEST_F(WrapSessionTest, AListingLongerThanAnAnnouncementHoldsIsRefusedAtOnce) {
  // Builds n tools with distinct names: 2 gives t0 and t1.
  auto listing = [](size_t n) {
    std::string tools = "[";
    for (size_t i = 0; i < n; ++i) tools += (i == 0 ? "" : ",") + std::string(R"({"name":"t)") + std::to_string(i) + "\"}";
    return tools + "]";
  };
  // One tool over the limit, 1014 against 1013, so the message pins the boundary as well as the
  // wording.
  ServerStart refused = start(listing(kMaxBridgedTools + 1));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "the wrapped MCP server lists 1014 tools; one announcement holds at most 1013, "
                                       "so none was published");
  EXPECT_TRUE(mesh_->announced.empty());
  EXPECT_TRUE(mesh_->services().empty());

  ServerStart s = start(listing(2));
  ASSERT_TRUE(s.ok()) << s.error().message();
  // The same limit holds for a refresh: the longer list is refused whole and the two tools served
  // before stay.
  auto grown = set_tools(**s, listing(kMaxBridgedTools + 1));
  ASSERT_FALSE(grown.ok());
  EXPECT_EQ(grown.error().kind, WrapError::Kind::TooManyTools);
  EXPECT_EQ((*s)->served(), (std::vector<std::string>{"t0", "t1"}));
}

}  // namespace
}  // namespace zev::mcp
