// Routes by destination: each entry has an unprotected slot (refreshed by
// session installs) and a protected slot that pins its next hop, and the
// change-counter value it was last changed under.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "core/identity/entity.h"
#include "core/zori/peer_addr.h"
#include "platform/clock.h"
#include "platform/sharded_map.h"

namespace zev {

struct RouteSlot {
  std::optional<NodeId> next_hop;  // present in the protected slot
  Instant installed{};
  PeerAddr addr;
  uint16_t hop_count = 1;
  uint8_t flags = 1;
};

struct RouteEntry {
  std::optional<RouteSlot> unprotected;
  std::optional<RouteSlot> protected_slot;
  uint64_t generation = 0;
};

class RouteTable {
 public:
  // Inserts or refreshes the unprotected route to `dest` through `addr`;
  // returns the change-counter value the entry was stamped with.
  uint64_t upsert_forwarded(NodeId dest, const PeerAddr& addr, Instant now);
  // Inserts or refreshes the protected route to `dest` through `next_hop`.
  uint64_t upsert_direct(NodeId dest, const PeerAddr& addr, NodeId next_hop, Instant now);

  std::optional<RouteEntry> get(NodeId dest) const { return map_.get(dest); }
  // The next hop recorded for `dest` (the protected slot's), if any.
  std::optional<NodeId> next_hop(NodeId dest) const;
  bool remove(NodeId dest);

  uint64_t change_counter() const { return counter_.load(std::memory_order_acquire); }
  bool fenced() const { return fenced_.load(std::memory_order_acquire); }
  uint64_t installed_routes() const { return installed_.load(std::memory_order_relaxed); }

 private:
  uint64_t next_change();

  ShardedMap<NodeId, RouteEntry> map_;
  std::atomic<uint64_t> counter_{0};
  std::atomic<bool> fenced_{false};
  std::atomic<uint64_t> installed_{0};
};

}  // namespace zev
