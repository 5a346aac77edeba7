// A registration's answers: handler responses and server refusals become
// finished RESPONSE events on a bounded queue (full: dropped, never waited
// on), and one publisher task per registration hands them to delivery in
// order. Two small caches keep this cheap: the route hint of each call whose
// REQUEST came straight from its caller, and each caller's reply channel.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/channels/channel_name.h"
#include "core/identity/entity.h"
#include "core/rpc/rpc_handler.h"
#include "platform/channel.h"
#include "platform/lru_cache.h"
#include "wire/shared_bytes.h"

namespace zev {

class ZoriNode;

inline constexpr size_t kRpcQueueCapacity = 1024;
inline constexpr size_t kRpcCacheCapacity = 4096;

struct RouteHintKey {
  NodeId from_node = 0;
  OriginHash caller_origin = 0;
  uint64_t call_id = 0;
  friend bool operator==(const RouteHintKey&, const RouteHintKey&) = default;
};
struct RouteHintKeyHash {
  size_t operator()(const RouteHintKey& k) const;
};
struct RouteHint {
  NodeId node = 0;
  SessionId session = 0;
};

class RouteHintCache {
 public:
  RouteHintCache() : cache_(kRpcCacheCapacity) {}
  void put(const RouteHintKey& k, RouteHint v);
  std::optional<RouteHint> lookup(const RouteHintKey& k);
  void remove(const RouteHintKey& k);
  size_t size() const;

 private:
  mutable std::mutex mu_;
  LruCache<RouteHintKey, RouteHint, RouteHintKeyHash> cache_;
};

struct OriginKeyHash {
  size_t operator()(uint64_t v) const { return static_cast<size_t>(v * 0x9E3779B97F4A7C15ULL); }
};

class ReplyChannelCache {
 public:
  ReplyChannelCache() : cache_(kRpcCacheCapacity) {}
  std::optional<ChannelKey> lookup(OriginHash caller);
  void put(OriginHash caller, ChannelKey key);

 private:
  std::mutex mu_;
  LruCache<uint64_t, ChannelKey, OriginKeyHash> cache_;
};

struct ResponsePublishItem {
  std::optional<NodeId> target_node;
  ChannelName reply_channel;
  SharedBytes event;  // EventMeta and RpcResponse, no hash yet
  OriginHash caller_origin = 0;
  uint64_t call_id = 0;
  SessionId pinned_session = 0;
  ChannelHash reply_hash;
  uint64_t stream_id = 0;
};

using ResponseQueueSender = BoundedSender<ResponsePublishItem>;
using ResponseQueueReceiver = BoundedReceiver<ResponsePublishItem>;

// The response sink of a registration: called by its handler tasks and its
// fold, from any thread; never suspends.
class ResponseDrainer final : public RpcResponseSink {
 public:
  // `stats` (may be null) counts the answers a full queue drops.
  ResponseDrainer(std::string service, std::shared_ptr<RouteHintCache> hints,
                  std::shared_ptr<ReplyChannelCache> replies, ResponseQueueSender queue,
                  OriginHash own_origin, std::shared_ptr<ServiceStats> stats = nullptr)
      : service_(std::move(service)),
        hints_(std::move(hints)),
        replies_(std::move(replies)),
        queue_(std::move(queue)),
        own_origin_(own_origin),
        stats_(std::move(stats)) {}

  void send(NodeId from_node, SessionId session, OriginHash caller_origin, uint64_t call_id,
            RpcResponse response) override;

 private:
  std::string service_;
  std::shared_ptr<RouteHintCache> hints_;
  std::shared_ptr<ReplyChannelCache> replies_;
  ResponseQueueSender queue_;
  OriginHash own_origin_;
  std::shared_ptr<ServiceStats> stats_;
};

// Queues a status-9 refusal with the one-byte `reason`, addressed to the
// delivering peer's own reply channel (the fallback origin's when the peer
// has no pinned identity).
void drain_admission_denial(ZoriNode& node, ResponseQueueSender& queue, const std::string& service,
                            OriginHash fallback_origin, uint64_t call_id, NodeId from_node,
                            uint8_t reason);

// Delivers the queued items one at a time, in order, until the queue has
// closed and emptied.
asio::awaitable<void> serve_rpc_response_task(ResponseQueueReceiver queue,
                                              std::weak_ptr<ZoriNode> node);

// Starts a fragment transfer for a response too large for one event, after
// clearing the call's route hint.
class FragmentTransferSender final : public LargeResponseSender {
 public:
  FragmentTransferSender(std::string service, std::weak_ptr<ZoriNode> node,
                         std::shared_ptr<RouteHintCache> hints)
      : service_(std::move(service)), node_(std::move(node)), hints_(std::move(hints)) {}
  asio::awaitable<void> start(LargeResponseJob job) override;

 private:
  std::string service_;
  std::weak_ptr<ZoriNode> node_;
  std::shared_ptr<RouteHintCache> hints_;
};

}  // namespace zev
