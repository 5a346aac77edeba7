// Two live loopback nodes for the aggregator clients: a daemon serving
// scripted "aggregator.registry" / "fold.query" replies, and the caller.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "core/rpc/rpc_handler.h"
#include "core/rpc/serve_rpc.h"
#include "core/zori/inbound/live_node_support.h"
#include "platform/bytes.h"

namespace zev::aggregator_test {

class AggregatorMesh : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Serves `service` on the daemon: each request's body is kept, and the
  // reply body is what `answer` gives for it.
  void serve(std::string service, std::function<Bytes(const Bytes&)> answer);

  template <class T>
  T run(asio::awaitable<T> task) {
    return rt->block_on(std::move(task)).value();
  }

  // Set before SetUp by a fixture whose caller needs its own settings.
  std::function<void(ZoriNodeConfig&)> caller_config;
  NodeEnvironment caller_environment;

  std::unique_ptr<Runtime> rt = testing::make_runtime(4);
  std::unique_ptr<inbound_test::LiveNode> daemon;
  std::unique_ptr<inbound_test::LiveNode> caller;
  std::vector<ServeHandle> handles;
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::vector<Bytes>> requests = std::make_shared<std::vector<Bytes>>();
};

}  // namespace zev::aggregator_test
