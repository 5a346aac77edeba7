// What a node shows an inbound observer of the events it queues: the event,
// its channel and origin, and the sender's announced capabilities, cached per
// sender while the sender's fold entry keeps its generation.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "core/capabilities/capability_fold.h"
#include "core/identity/entity.h"
#include "platform/lru_cache.h"
#include "wire/shared_bytes.h"

namespace zev {

using SenderView = std::shared_ptr<const PeerCapabilityView>;

class InboundObserver {
 public:
  virtual ~InboundObserver() = default;
  // `channel` is the 16-bit channel hash the packet carried.
  virtual void observe(uint16_t channel, OriginHash origin, const SenderView& sender,
                       SharedBytes event) = 0;
};

// The node's one optional observer.
class InboundObserverSlot {
 public:
  void set(std::shared_ptr<InboundObserver> observer);
  std::shared_ptr<InboundObserver> get() const;

 private:
  mutable std::shared_mutex mu_;
  std::shared_ptr<InboundObserver> observer_;
};

class SenderViewCache {
 public:
  static constexpr size_t kDefaultCapacity = 1024;
  explicit SenderViewCache(size_t capacity = kDefaultCapacity) : cache_(capacity) {}

  // The sender's view, rebuilt from the fold when the cached one is of
  // another generation; null when the sender has no fold entry.
  SenderView view(NodeId sender, const CapabilityFold& fold);

  uint64_t hits() const { return hits_.load(std::memory_order_relaxed); }
  uint64_t misses() const { return misses_.load(std::memory_order_relaxed); }

 private:
  std::mutex mu_;
  LruCache<NodeId, SenderView> cache_;
  std::atomic<uint64_t> hits_{0};
  std::atomic<uint64_t> misses_{0};
};

}  // namespace zev
