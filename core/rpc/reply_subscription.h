// Before a call's request goes out, the calling node must subscribe, at the
// target, to its own reply channel for the service and hold a local handler
// that folds what arrives there. Done once per (target, service) for the
// life of the node; a target that does not trust this node's identity yet
// is sent a corrective announcement, at most 8 a 10-second window.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/identity/entity.h"
#include "core/rpc/pending_calls.h"
#include "core/rpc/rpc_call_error.h"
#include "platform/clock.h"
#include "platform/result.h"
#include "platform/sharded_map.h"

namespace zev {

class ZoriNode;

struct ReplySubscriptionKey {
  NodeId target = 0;
  uint64_t service_hash = 0;  // XXH3-64 of the service name
  friend bool operator==(const ReplySubscriptionKey&, const ReplySubscriptionKey&) = default;
};

struct ReplySubscriptionKeyHash {
  size_t operator()(const ReplySubscriptionKey& k) const {
    return static_cast<size_t>(k.target * 0x9E3779B97F4A7C15ULL ^ k.service_hash);
  }
};

struct ReplySubscription {
  std::shared_ptr<const std::string> service;  // guards against hash collisions
  uint64_t roster_generation = 0;              // the target's, before subscribing
};

class ReplySubscriptionRegistry {
 public:
  static constexpr size_t kCap = 1024;

  bool contains(NodeId target, uint64_t service_hash, std::string_view service) const;
  void insert(NodeId target, uint64_t service_hash, ReplySubscription s);
  // Removes the entry when it still holds `generation`.
  void remove_if_generation(NodeId target, uint64_t service_hash, uint64_t generation);
  // Every entry of a failed target.
  size_t remove_target(NodeId target);
  size_t size() const { return entries_.size(); }

 private:
  ShardedMap<ReplySubscriptionKey, ReplySubscription, ReplySubscriptionKeyHash> entries_;
};

class CorrectiveAnnounceClaims {
 public:
  static constexpr Duration kWindow = std::chrono::seconds(10);
  static constexpr uint32_t kPerWindow = 8;

  explicit CorrectiveAnnounceClaims(const Clock& clock) : clock_(clock), window_start_(clock.now()) {}

  bool claim(NodeId target);
  // A failed announcement gives its claim and its share of the window back.
  void release(NodeId target);
  // A failed peer's claim goes; the window keeps its count.
  void forget(NodeId target) { claimed_.remove(target); }
  bool holds(NodeId target) const { return claimed_.contains(target); }

 private:
  const Clock& clock_;
  ShardedMap<NodeId, bool> claimed_;
  std::mutex mu_;
  Instant window_start_;
  uint32_t count_ = 0;
};

// NoRoute with its reason when the subscription cannot be put in place;
// Timeout (its time counted from `call_start`) when `deadline`, on the
// node's clock, passes first.
asio::awaitable<Status<RpcCallError>> ensure_reply_subscription(
    ZoriNode& node, NodeId target, const std::string& service,
    std::shared_ptr<const ServiceChannels> channels, std::optional<Instant> deadline = std::nullopt,
    std::optional<Instant> call_start = std::nullopt);

}  // namespace zev
