/*
 * Answers registry requests from the registry handed to it. serve_aggregator_registry registers a
 * handler under the service name; for each call the handler runs answer_aggregator_registry on the
 * request body and wraps the encoded answer in an RpcResponse. Refusals travel the same way as
 * results, so a caller has to look at the reply's variant to tell them apart.
 */
#include "core/aggregator/registry_server.h"

#include "core/rpc/rpc_handler.h"
#include "platform/compact_codec.h"

// g++ 12 pairs asio's aligned coroutine-frame new with the sized delete
// wrongly once inlining reaches this frame.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zev {

namespace {

RegistryResponse refusal(AggregatorRegistryError::Kind kind, std::string text = {}) {
  RegistryResponse r;
  r.body = AggregatorRegistryError{kind, std::move(text)};
  return r;
}

}  // namespace

asio::awaitable<RegistryResponse> answer_aggregator_registry(std::shared_ptr<const AggregatorRegistry> registry,
                                                             ByteSpan body) {
  Result<RegistryRequest, CodecError> request = compact_decode<RegistryRequest>(body);
  if (!request.ok()) co_return refusal(AggregatorRegistryError::Kind::DecodeFailed, request.error().message());
  // The case numbers are positions in RegistryRequest::body and must follow its order. Unregister,
  // index 2, has no case and gets Unauthorized from the default.
  switch (request.value().body.index()) {
    case 0: {
      RegistryResponse::Groups groups;
      // Without a registry the reply is an empty Groups, not an error.
      if (registry) {
        for (const std::shared_ptr<AggregatorGroup>& g : registry->list()) {
          // Summaries are awaited one after another, so a slow group delays the whole reply and
          // the entries may stem from different moments.
          groups.groups.push_back(co_await g->summary());
        }
      }
      RegistryResponse r;
      r.body = std::move(groups);
      co_return r;
    }
    case 1:
      co_return refusal(AggregatorRegistryError::Kind::SpawnNotSupported);
    case 3:
      co_return refusal(AggregatorRegistryError::Kind::ScaleNotSupported);
    default:
      co_return refusal(AggregatorRegistryError::Kind::Unauthorized);
  }
}

std::shared_ptr<RpcHandler> aggregator_registry_handler(std::shared_ptr<const AggregatorRegistry> registry) {
  return std::make_shared<FunctionRpcHandler>(
      [registry](RpcRequest request, RpcCallContext) -> asio::awaitable<RpcHandlerResult> {
        // The span points into request, which lives in this coroutine's frame and so outlasts the
        // await.
        RegistryResponse answer = co_await answer_aggregator_registry(registry, request.body.span());
        RpcResponse response;
        response.body = SharedBytes::copy_of(compact_encode(answer));
        co_return response;
      });
}

Result<ServeHandle, ServeError> serve_aggregator_registry(const std::shared_ptr<ZoriNode>& node,
                                                          std::shared_ptr<const AggregatorRegistry> registry) {
  return serve_rpc(node, kAggregatorRegistryService, aggregator_registry_handler(std::move(registry)));
}

}  // namespace zev

#pragma GCC diagnostic pop
