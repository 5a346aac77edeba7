/*
 * Sends list, spawn and scale requests to a node's aggregator registry and unwraps the replies.
 * All three go through call(), which encodes the request, awaits the RPC under a deadline and
 * decodes the body. call() itself reports only transport and codec failures and hands back a
 * decoded service error as an ordinary reply. The public methods then take the one alternative
 * they expect, turn a service error into a server failure and treat anything else as a codec
 * failure.
 */
#include "core/aggregator/registry_client.h"

#include "core/rpc/call_rpc.h"
#include "core/zori/node.h"

// GCC 12 pairs asio's coroutine-frame operator new and delete wrongly after
// inlining and warns about a mismatch that does not exist.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zev {

RegistryClient::RegistryClient(std::shared_ptr<ZoriNode> node, Duration timeout)
    : node_(std::move(node)), timeout_(timeout) {}

asio::awaitable<Result<RegistryResponse, AggregatorClientError>> RegistryClient::call(NodeId target,
                                                                                  RegistryRequest request) {
  RpcCallOptions options;
  // Computed afresh for each call: with a timeout of 3 s, a call begun at 10 s must end by 13 s.
  options.deadline = saturating_add(node_->clock().now(), timeout_);
  const Bytes body = compact_encode(request);
  auto calling = call_rpc(node_, target, kAggregatorRegistryService, SharedBytes::copy_of(body), std::move(options));
  Result<RpcResponse, RpcCallError> reply = co_await std::move(calling);
  if (!reply.ok()) co_return err(AggregatorClientError::of_transport(std::move(reply).error()));
  auto decoded = compact_decode<RegistryResponse>(reply->body.span());
  if (!decoded.ok()) co_return err(AggregatorClientError::of_codec(decoded.error().message()));
  // A refusal by the service is still a success here, because its bytes decoded; the callers must
  // test for it.
  co_return std::move(decoded).value();
}

asio::awaitable<Result<std::vector<RegistryGroupSummary>, AggregatorClientError>> RegistryClient::list(NodeId target) {
  auto calling = call(target, RegistryRequest{RegistryRequest::List{}});
  Result<RegistryResponse, AggregatorClientError> reply = co_await std::move(calling);
  // The error already carries its kind, so it passes through unchanged.
  if (!reply.ok()) co_return err(std::move(reply).error());
  if (auto* g = std::get_if<RegistryResponse::Groups>(&reply->body)) co_return std::move(g->groups);
  if (auto* e = std::get_if<AggregatorRegistryError>(&reply->body)) {
    co_return err(AggregatorClientError::of_server(std::move(*e)));
  }
  // Reached when the bytes decode but hold the wrong alternative, such as Spawned in answer to
  // List; debug() puts what arrived into the message.
  co_return err(AggregatorClientError::of_codec("unexpected response for List: " + reply->debug()));
}

asio::awaitable<Result<RegistryGroupSummary, AggregatorClientError>> RegistryClient::spawn(NodeId target,
                                                                                        std::string template_name,
                                                                                        std::string name,
                                                                                        uint8_t replica_count) {
  // The braces fill the fields by position, template first and then name, while Scale takes name
  // first. Both are strings, so a swap would still compile.
  RegistryRequest request{RegistryRequest::Spawn{std::move(template_name), std::move(name), replica_count}};
  auto calling = call(target, std::move(request));
  Result<RegistryResponse, AggregatorClientError> reply = co_await std::move(calling);
  if (!reply.ok()) co_return err(std::move(reply).error());
  if (auto* s = std::get_if<RegistryResponse::Spawned>(&reply->body)) co_return std::move(s->group);
  if (auto* e = std::get_if<AggregatorRegistryError>(&reply->body)) {
    co_return err(AggregatorClientError::of_server(std::move(*e)));
  }
  co_return err(AggregatorClientError::of_codec("unexpected response for Spawn: " + reply->debug()));
}

asio::awaitable<Result<RegistryGroupSummary, AggregatorClientError>> RegistryClient::scale(NodeId target,
                                                                                        std::string name,
                                                                                        std::string template_name,
                                                                                        uint8_t replica_count) {
  RegistryRequest request{RegistryRequest::Scale{std::move(name), std::move(template_name), replica_count}};
  // Moved into call()'s by-value parameter, so the coroutine frame owns the strings while it is
  // suspended.
  auto calling = call(target, std::move(request));
  Result<RegistryResponse, AggregatorClientError> reply = co_await std::move(calling);
  if (!reply.ok()) co_return err(std::move(reply).error());
  if (auto* s = std::get_if<RegistryResponse::Scaled>(&reply->body)) co_return std::move(s->group);
  if (auto* e = std::get_if<AggregatorRegistryError>(&reply->body)) {
    co_return err(AggregatorClientError::of_server(std::move(*e)));
  }
  co_return err(AggregatorClientError::of_codec("unexpected response for Scale: " + reply->debug()));
}

}  // namespace zev

#pragma GCC diagnostic pop
