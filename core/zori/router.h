// The node's router: its loopback socket, its entry pool, the flag that says
// its dispatch loop runs, and its egress queues. Senders push sealed packets
// into bounded per-destination queues (and a shared one served first); the
// dispatch loop (egress path) pops them fairly across destinations, up to
// quantum x weight items per destination per fairness cycle, the start
// position rotating.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/identity/entity.h"
#include "platform/duration.h"
#include "core/zori/peer_addr.h"
#include "platform/mpmc_queue.h"
#include "platform/notify.h"
#include "platform/result.h"
#include "platform/sharded_map.h"
#include "wire/shared_bytes.h"

namespace zev {

class NodeTransport;

struct RouterItem {
  SharedBytes packet;
  PeerAddr destination;
};

class DestinationQueue {
 public:
  explicit DestinationQueue(size_t capacity, uint64_t weight)
      : queue(capacity), weight(weight) {}
  MpmcQueue<RouterItem> queue;
  std::atomic<uint64_t> served{0};
  std::atomic<uint64_t> weight;  // 0 counts as 1
};

class Router {
 public:
  static constexpr uint64_t kSweepEvery = 1024;

  // `socket` is already bound to 127.0.0.1 port 0 (null for a router built
  // without one). `quantum` is the configuration's router value. A zero
  // capacity is refused with "capacity must be non-zero".
  static Result<std::shared_ptr<Router>, std::string> create(std::shared_ptr<NodeTransport> socket,
                                                             NodeId node_id, uint64_t capacity,
                                                             uint64_t quantum,
                                                             WideDuration window, bool enabled);

  NodeId node_id() const { return node_id_; }
  const std::shared_ptr<NodeTransport>& socket() const { return socket_; }
  uint64_t capacity() const { return capacity_; }
  uint64_t quantum() const { return quantum_; }
  WideDuration window() const { return window_; }
  bool enabled() const { return enabled_; }

  // Owned here, set by node start, cleared by shutdown: the dispatch loop
  // ends once it reads false.
  std::atomic<bool> dispatch_running{false};

  // ---- queues ----

  // Pushes into the destination's queue (created with weight 1 on first
  // use); false when that queue is full (counted as refused).
  bool push(NodeId destination, RouterItem item);
  // The shared queue, served before every destination queue.
  bool push_shared(RouterItem item);
  // The destination's queue, created with `weight` (0 taken as 1) when new;
  // an existing queue takes the weight. Senders may keep the handle.
  std::shared_ptr<DestinationQueue> open_destination(NodeId destination, uint8_t weight);

  // Called by the dispatch loop only.
  std::optional<RouterItem> pop();

  uint64_t pending() const { return pending_.load(std::memory_order_acquire); }
  uint64_t pushed() const { return pushed_.load(std::memory_order_relaxed); }
  uint64_t refused() const { return refused_.load(std::memory_order_relaxed); }
  size_t destinations() const { return map_.size(); }
  // Woken by every push, and by shutdown so the loop sees its flag.
  Notify& notify() { return notify_; }

 private:
  Router(uint64_t capacity, uint64_t quantum);
  std::shared_ptr<DestinationQueue> queue_for(NodeId destination, std::optional<uint64_t> weight);
  bool push_into(MpmcQueue<RouterItem>& q, RouterItem&& item);
  void rebuild_keys();
  void sweep();
  std::shared_ptr<const std::vector<NodeId>> keys() const;

  NodeId node_id_ = 0;
  std::shared_ptr<NodeTransport> socket_;
  std::vector<uint32_t> next_free_;  // the entry pool: each entry starts with its own index
  WideDuration window_;
  bool enabled_ = true;

  const uint64_t capacity_;
  const uint64_t quantum_;
  MpmcQueue<RouterItem> shared_;
  ShardedMap<NodeId, std::shared_ptr<DestinationQueue>> map_;
  mutable std::mutex keys_mu_;
  std::shared_ptr<const std::vector<NodeId>> keys_;  // replaced whole
  std::atomic<uint64_t> cursor_{0};
  std::atomic<uint64_t> pops_{0};
  std::atomic<uint64_t> pending_{0};
  std::atomic<uint64_t> pushed_{0};
  std::atomic<uint64_t> refused_{0};
  Notify notify_;
};

}  // namespace zev
