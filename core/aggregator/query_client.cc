/*
 * Asks a node for the summaries of one fold kind and keeps successful replies for a while.
 * latest() tries the cache, then calls query() and stores the result; summarize_now() goes
 * straight to query() with fresh set. query() does the RPC and sorts a failure into transport,
 * codec or server.
 */
#include "core/aggregator/query_client.h"

#include <mutex>

#include "core/rpc/call_rpc.h"
#include "core/zori/node.h"

// GCC 12 pairs asio's coroutine-frame operator new and delete wrongly after
// inlining and warns about a mismatch that does not exist.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zev {

QueryClient::QueryClient(std::shared_ptr<ZoriNode> node, Clock& clock, Duration ttl, Duration timeout)
    : node_(std::move(node)), clock_(clock), ttl_(ttl), timeout_(timeout) {}

// node is copied, not moved, because the second argument reads it too and the evaluation order of
// arguments is unspecified.
QueryClient::QueryClient(std::shared_ptr<ZoriNode> node) : QueryClient(node, node->clock()) {}

asio::awaitable<Result<std::vector<SummaryAnnouncement>, AggregatorClientError>> QueryClient::query(NodeId target,
                                                                                               uint16_t kind,
                                                                                               bool fresh) {
  RpcCallOptions options;
  options.deadline = saturating_add(node_->clock().now(), timeout_);
  const Bytes body = compact_encode(FoldQueryRequest{kind, fresh});
  auto calling = call_rpc(node_, target, kFoldQueryService, SharedBytes::copy_of(body), std::move(options));
  Result<RpcResponse, RpcCallError> reply = co_await std::move(calling);
  if (!reply.ok()) co_return err(AggregatorClientError::of_transport(std::move(reply).error()));
  auto decoded = compact_decode<FoldQueryResponse>(reply->body.span());
  if (!decoded.ok()) co_return err(AggregatorClientError::of_codec(decoded.error().message()));
  if (auto* e = std::get_if<FoldQueryError>(&decoded->body)) co_return err(AggregatorClientError::of_server(std::move(*e)));
  co_return std::move(std::get<FoldQueryResponse::Summaries>(decoded->body).summaries);
}

asio::awaitable<Result<std::vector<SummaryAnnouncement>, AggregatorClientError>> QueryClient::latest(NodeId target,
                                                                                                uint16_t kind) {
  Key key{kFoldQueryService, target, kind};
  if (ttl_ > Duration::zero()) {
    // The lock ends with this block, so it is not held across the co_await below. Two callers that
    // both miss each send a query, and the later store replaces the earlier.
    std::shared_lock hold(cache_lock_);
    auto it = cache_.find(key);
    // With a ttl of 5 s, an entry 4.9 s old is served and one exactly 5 s old is not, the same
    // boundary as the erase below.
    if (it != cache_.end() && clock_.now() - it->second.fetched < ttl_) co_return it->second.summaries;
  }
  auto asking = query(target, kind, false);
  Result<std::vector<SummaryAnnouncement>, AggregatorClientError> got = co_await std::move(asking);
  // Errors are not stored, so the next call asks again.
  if (!got.ok() || ttl_ <= Duration::zero()) co_return got;
  {
    std::unique_lock hold(cache_lock_);
    const Instant now = clock_.now();
    // Each store sweeps out expired entries of all keys, which keeps targets no longer asked about
    // from piling up.
    std::erase_if(cache_, [&](const auto& kv) { return now - kv.second.fetched >= ttl_; });
    cache_[key] = Entry{got.value(), now};
  }
  co_return got;
}

asio::awaitable<Result<std::vector<SummaryAnnouncement>, AggregatorClientError>> QueryClient::summarize_now(
    NodeId target, uint16_t kind) {
  auto asking = query(target, kind, true);
  co_return co_await std::move(asking);
}

}  // namespace zev

#pragma GCC diagnostic pop
