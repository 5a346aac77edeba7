// The serving side of "aggregator.registry" on a node that runs no
// aggregator templates of its own: its groups are listed from its registry;
// spawning and scaling are not supported here, and no group can be
// unregistered over the mesh.
#pragma once

#include <asio/awaitable.hpp>

#include <memory>

#include "core/aggregator/aggregator_registry.h"
#include "core/aggregator/registry_protocol.h"
#include "core/rpc/serve_rpc.h"
#include "platform/bytes.h"

namespace zev {

class RpcHandler;
class ZoriNode;

// The answer to one request body: Groups for List; an Error reply for
// everything else (DecodeFailed with the decoder's text for a body that
// does not decode).
asio::awaitable<RegistryResponse> answer_aggregator_registry(std::shared_ptr<const AggregatorRegistry> registry,
                                                             ByteSpan body);

// Every answer is status 0 carrying an encoded RegistryResponse.
std::shared_ptr<RpcHandler> aggregator_registry_handler(std::shared_ptr<const AggregatorRegistry> registry);

// Registers "aggregator.registry" on the node. Blocks like serve_rpc: call
// it on the blocking pool.
Result<ServeHandle, ServeError> serve_aggregator_registry(const std::shared_ptr<ZoriNode>& node,
                                                          std::shared_ptr<const AggregatorRegistry> registry);

}  // namespace zev
