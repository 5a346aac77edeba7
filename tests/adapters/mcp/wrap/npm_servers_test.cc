// The bridge against real MCP servers from npm, installed by scripts/setup
// into tests/mcp/node_modules (pinned by its lock).
#include <gtest/gtest.h>
#include <unistd.h>

#include "adapters/mcp/describe_wire.h"
#include "adapters/mcp/json_text.h"
#include "adapters/mcp/wrap/wrap_session.h"
#include "support/runtime_support.h"
#include "support/temp_dir.h"
#include "support/build_paths.h"

// GCC 12 pairs asio's coroutine-frame operator new and delete wrongly after
// inlining and warns about a mismatch that does not exist.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zev::mcp {
namespace {

const std::string kMcpDir = std::string(ZEV_SOURCE_DIR) + "/tests/mcp";

// Tests only that package.json exists, so neither the version nor the entry script is checked. A
// scoped name works as it stands, its slash being one more directory level.
bool installed(const std::string& package) {
  return ::access((kMcpDir + "/node_modules/" + package + "/package.json").c_str(), F_OK) == 0;
}

// Serves nothing itself: keeps each service's handler so the test calls it
// as the RPC layer would.
class RecordingMesh final : public WrapMesh {
 public:
  // Guards the two members below: the session's coroutines change them on the runtime while call()
  // reads from the test thread.
  std::mutex mu;
  std::map<std::string, std::shared_ptr<RpcHandler>> live;
  size_t announcements = 0;

  asio::awaitable<Status<std::string>> announce(CapabilitySet) override {
    std::lock_guard lock(mu);
    ++announcements;
    co_return Status<std::string>();
  }
  // The lease carries no data: the int is there so that the deleter runs when the lease goes, and
  // that takes the service out of live. The deleter holds a bare pointer to the mesh, so the mesh
  // must outlive the leases.
  asio::awaitable<Result<Lease, ServeError>> serve(std::string service, std::shared_ptr<RpcHandler> handler) override {
    std::lock_guard lock(mu);
    live[service] = std::move(handler);
    co_return Lease(new int(0), [this, service](int* p) {
      delete p;
      // Locks afresh, since this runs after serve() has let go of mu. A lease must therefore not
      // be dropped by code that holds mu.
      std::lock_guard lock(mu);
      live.erase(service);
    });
  }
  void set_tools(const std::vector<ToolDescriptor>&) override {}
  CallerOrigin caller_origin() const override {
    return [](const RpcCallContext& ctx) -> std::optional<OriginHash> { return ctx.caller_origin; };
  }
};

class NpmServersTest : public ::testing::Test {
 protected:
  // Members are destroyed in reverse order: the session goes before the runtime it ran on, and the
  // mesh, which the leases point back to, goes last.
  std::shared_ptr<RecordingMesh> mesh_ = std::make_shared<RecordingMesh>();
  std::unique_ptr<Runtime> rt_ = zev::testing::make_runtime(2);
  std::shared_ptr<WrapSession> session_ = std::make_shared<WrapSession>(mesh_);
  zev::testing::TempDir dir_;

  // A skip here also keeps the test body from running. All three packages are asked for whichever
  // test runs, so one missing package skips the whole fixture.
  void SetUp() override {
    for (const char* p : {"@modelcontextprotocol/server-memory", "@modelcontextprotocol/server-everything",
                          "@modelcontextprotocol/sdk"}) {
      if (!installed(p)) GTEST_SKIP() << p << " is not installed; run scripts/setup";
    }
  }

  // Two results are nested: the outer says whether the runtime finished the coroutine, the inner
  // whether the server was wrapped. ASSERT macros need a function returning void, so a failure to
  // wrap is recorded with EXPECT and handed back as null, which callers must check before use.
  std::unique_ptr<WrappedServer> wrap(ChildCommand command) {
    WrapConfig config = WrapConfig::make("zez-wrap/npm", "0.43.0", 1);
    auto started = rt_->block_on(WrapSession::run_wrapped_server(std::move(config), session_, std::move(command)));
    EXPECT_TRUE(started.ok());
    EXPECT_TRUE(started->ok()) << started->error().message();
    return started->ok() ? std::move(started->value()) : nullptr;
  }
  // Copies the handler under the lock and releases the lock before running it, so serve() and
  // announce() are not blocked meanwhile. at() throws for a service that is not live, so a call
  // also proves that the tool was served.
  RpcHandlerResult call(const std::string& service, const std::string& body) {
    std::shared_ptr<RpcHandler> handler;
    {
      std::lock_guard lock(mesh_->mu);
      handler = mesh_->live.at(service);
    }
    RpcRequest req;
    req.service = service;
    req.body = SharedBytes::copy_of(as_bytes(body));
    RpcCallContext ctx;
    ctx.caller_origin = 1;
    return rt_->block_on(handler->handle(std::move(req), ctx)).value();
  }
  static std::string text(const RpcHandlerResult& r) {
    return r.ok() ? std::string(as_chars(r->body.span())) : r.error().text;
  }
  // Describing is itself a served call. The id is pasted into the JSON unescaped, so it must hold
  // no quote or backslash.
  DescribeResponse describe(const std::string& tool_id) {
    auto r = call("mcp.bridge.describe", R"({"tool_id":")" + tool_id + R"("})");
    EXPECT_TRUE(r.ok()) << text(r);
    return decode_describe_response(text(r)).value();
  }
};

TEST_F(NpmServersTest, MemoryServerStoresAndReadsBackThroughTheBridge) {
  const std::string memory = dir_ / "memory.jsonl";
  auto server = wrap(ChildCommand{"node",
                                  {kMcpDir + "/node_modules/@modelcontextprotocol/server-memory/dist/index.js"},
                                  {{"MEMORY_FILE_PATH", memory}}});
  ASSERT_TRUE(server);
  const auto& served = server->served();
  EXPECT_NE(std::find(served.begin(), served.end(), "create_entities"), served.end());
  // The tool's title is the name callers see.
  const auto described = describe("create_entities");
  ASSERT_EQ(described.tools.size(), 1u);
  EXPECT_EQ(described.tools[0].name, "Create Entities");
  EXPECT_EQ(described.tools[0].compat_tier, "mcp_bridge");
  EXPECT_EQ(described.tools[0].credential_status, "unknown");

  auto created = call("create_entities",
                      R"({"entities":[{"name":"zev","entityType":"project","observations":["wraps servers"]}]})");
  ASSERT_TRUE(created.ok()) << text(created);
  auto graph = call("read_graph", "{}");
  ASSERT_TRUE(graph.ok()) << text(graph);
  EXPECT_NE(text(graph).find("wraps servers"), std::string::npos) << text(graph);
  // Read from disk as well as through read_graph, which shows that MEMORY_FILE_PATH reached the
  // child and that it did not write to some other file.
  EXPECT_NE(zev::testing::read_text(memory).find("wraps servers"), std::string::npos);
}

TEST_F(NpmServersTest, EverythingServerEchoesAndDescribesItsOutputSchema) {
  auto server = wrap(ChildCommand{
      "node", {kMcpDir + "/node_modules/@modelcontextprotocol/server-everything/dist/index.js", "stdio"}, {}});
  ASSERT_TRUE(server);
  auto echoed = call("echo", R"({"message":"over the mesh"})");
  ASSERT_TRUE(echoed.ok()) << text(echoed);
  EXPECT_NE(text(echoed).find("over the mesh"), std::string::npos) << text(echoed);

  const auto structured = describe("get-structured-content");
  ASSERT_EQ(structured.tools.size(), 1u);
  ASSERT_TRUE(structured.tools[0].output_schema.has_value());
  EXPECT_EQ(structured.tools[0].output_schema->kind, JsonValue::Kind::Object);
  EXPECT_EQ(structured.tools[0].schema_hash.size(), 32u);

  // A call that does not fit the tool's schema comes back as the tool's error.
  auto wrong = call("echo", R"({"message":7})");
  ASSERT_FALSE(wrong.ok());
  EXPECT_TRUE(wrong.error().code == kStatusToolError || wrong.error().code == kStatusChildUnreachable)
      << wrong.error().code << " " << wrong.error().text;
}

TEST_F(NpmServersTest, AnSdkServerThatAddsAToolIsRefreshedOnce) {
  auto server = wrap(ChildCommand{"node", {kMcpDir + "/adding_server.mjs"}, {}});
  ASSERT_TRUE(server);
  EXPECT_EQ(server->served(), std::vector<std::string>{"first"});
  // Subscribed before the call that makes the server add its tool; a later receiver could miss the
  // signal.
  auto changes = server->child()->subscribe_tools_changed();
  auto first = call("first", "{}");
  ASSERT_TRUE(first.ok()) << text(first);
  // The SDK's own list_changed, then one refresh.
  auto signal = rt_->block_on(changes.recv()).value();
  ASSERT_TRUE(signal.ok());
  auto changed = rt_->block_on(session_->refresh(*server)).value();
  ASSERT_TRUE(changed.ok()) << changed.error().message();
  EXPECT_EQ(changed->added, std::vector<std::string>{"second"});
  EXPECT_TRUE(changed->removed.empty());
  // Only works once refresh() has served the new tool, or at() in call() would throw. The empty
  // body stands for a call without arguments.
  auto second = call("second", "");
  ASSERT_TRUE(second.ok()) << text(second);
  EXPECT_NE(text(second).find("second ran"), std::string::npos);
}

}  // namespace
}  // namespace zev::mcp
