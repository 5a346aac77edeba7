// The caller of "aggregator.registry": one RPC per call to the target node,
// bounded by the client's timeout, the reply decoded; and the typed list,
// spawn and scale calls that expect one reply variant each.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/aggregator/aggregator_client_error.h"
#include "core/aggregator/registry_protocol.h"
#include "core/identity/entity.h"
#include "platform/clock.h"
#include "platform/result.h"

namespace zev {

class ZoriNode;

inline constexpr Duration kAggregatorCallTimeout = std::chrono::seconds(3);

class RegistryClient {
 public:
  explicit RegistryClient(std::shared_ptr<ZoriNode> node, Duration timeout = kAggregatorCallTimeout);

  // One call; nothing is retried. Interpreting the reply is the caller's.
  asio::awaitable<Result<RegistryResponse, AggregatorClientError>> call(NodeId target, RegistryRequest request);

  // The groups of a Groups reply; an Error reply is Server, any other reply
  // Codec "unexpected response for List: {debug}".
  asio::awaitable<Result<std::vector<RegistryGroupSummary>, AggregatorClientError>> list(NodeId target);
  // The group of a Spawned (Scaled) reply, as list() otherwise.
  asio::awaitable<Result<RegistryGroupSummary, AggregatorClientError>> spawn(NodeId target, std::string template_name,
                                                                          std::string name, uint8_t replica_count);
  asio::awaitable<Result<RegistryGroupSummary, AggregatorClientError>> scale(NodeId target, std::string name,
                                                                          std::string template_name,
                                                                          uint8_t replica_count);

 private:
  std::shared_ptr<ZoriNode> node_;
  Duration timeout_;
};

}  // namespace zev
