/*
 * Starts and connects two nodes on one runtime, then lets a test install scripted RPC answers on
 * the daemon and look at what arrived. SetUp has to succeed before serve is called, because serve
 * registers on the daemon's node.
 */
#include "core/aggregator/aggregator_mesh_support.h"

#include <mutex>

#include "core/channels/channel_config.h"

// GCC 12 pairs asio's coroutine-frame operator new and delete wrongly after
// inlining and warns about a mismatch that does not exist.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zev::aggregator_test {

using namespace inbound_test;

void AggregatorMesh::SetUp() {
  daemon = start_live_node(*rt, 0x5A, nullptr, {}, false);
  caller = start_live_node(*rt, 0x5A, caller_config, std::move(caller_environment), false);
  ASSERT_TRUE(daemon && caller);
  daemon->node->set_channel_configs(std::make_shared<ChannelConfigRegistry>());
  auto r = connect_live_node(*rt, *caller, *daemon);
  ASSERT_TRUE(r.ok()) << r.error().message();
  auto proven = prove_live_identity(*rt, *caller, *daemon);
  ASSERT_TRUE(proven.ok()) << proven.error().message();
}

// Handles go first, while the daemon they were obtained from still runs, and the runtime goes last
// because stopping a node needs it. The null checks cover a SetUp that failed before both nodes
// existed.
void AggregatorMesh::TearDown() {
  handles.clear();
  if (caller) stop_live_node(*rt, *caller);
  if (daemon) stop_live_node(*rt, *daemon);
  rt->stop();
}

void AggregatorMesh::serve(std::string service, std::function<Bytes(const Bytes&)> answer) {
  // The handler captures shared pointers rather than the fixture, so a late request can't reach
  // through a dangling this.
  auto seen = requests;
  auto count = calls;
  auto mu = std::make_shared<std::mutex>();
  auto handler = std::make_shared<FunctionRpcHandler>(
      [seen, count, mu, answer](RpcRequest req, RpcCallContext) -> asio::awaitable<RpcHandlerResult> {
        Bytes body(req.body.span().begin(), req.body.span().end());
        {
          std::lock_guard<std::mutex> hold(*mu);
          seen->push_back(body);
        }
        // Counted after the body is stored, so a counted call already has its entry in requests.
        count->fetch_add(1);
        RpcResponse r;
        r.body = SharedBytes::copy_of(answer(body));
        co_return r;
      });
  auto node = daemon->node;
  auto joined = rt->block_on([&]() -> asio::awaitable<Result<Result<ServeHandle, ServeError>, JoinError>> {
                    // Registration runs as a blocking job while block_on waits for it, which adds
                    // a join result around the serve result; both are checked below.
                    auto job = rt->spawn_blocking([node, handler, service] { return serve_rpc(node, service, handler); });
                    co_return co_await std::move(job);
                  }).value();
  ASSERT_TRUE(joined.ok());
  ASSERT_TRUE(joined->ok()) << joined->error().message();
  handles.push_back(std::move(*joined).value());
}

}  // namespace zev::aggregator_test
