#include "core/zori/route_table.h"

namespace zev {

uint64_t RouteTable::next_change() {
  uint64_t cur = counter_.load(std::memory_order_relaxed);
  for (;;) {
    uint64_t next = cur == UINT64_MAX ? UINT64_MAX : cur + 1;
    if (counter_.compare_exchange_weak(cur, next, std::memory_order_acq_rel)) {
      if (next == UINT64_MAX) fenced_.store(true, std::memory_order_release);
      return next;
    }
  }
}

uint64_t RouteTable::upsert_forwarded(NodeId dest, const PeerAddr& addr, Instant now) {
  return map_.write_shard(map_.shard_index(dest), [&](auto& m) {
    auto [it, inserted] = m.try_emplace(dest);
    RouteEntry& e = it->second;
    if (inserted) installed_.fetch_add(1, std::memory_order_relaxed);
    if (e.unprotected) {
      e.unprotected->installed = now;
      e.unprotected->addr = addr;
    } else {
      e.unprotected = RouteSlot{std::nullopt, now, addr, 1, 1};
    }
    e.generation = next_change();
    return e.generation;
  });
}

uint64_t RouteTable::upsert_direct(NodeId dest, const PeerAddr& addr, NodeId next_hop,
                                   Instant now) {
  return map_.write_shard(map_.shard_index(dest), [&](auto& m) {
    auto [it, inserted] = m.try_emplace(dest);
    RouteEntry& e = it->second;
    if (inserted) installed_.fetch_add(1, std::memory_order_relaxed);
    if (e.protected_slot) {
      e.protected_slot->next_hop = next_hop;
      e.protected_slot->installed = now;
      e.protected_slot->addr = addr;
    } else {
      e.protected_slot = RouteSlot{next_hop, now, addr, 1, 1};
    }
    e.generation = next_change();
    return e.generation;
  });
}

std::optional<NodeId> RouteTable::next_hop(NodeId dest) const {
  auto hop = map_.with(dest, [](const RouteEntry& e) -> std::optional<NodeId> {
    if (e.protected_slot) return e.protected_slot->next_hop;
    return std::nullopt;
  });
  return hop ? *hop : std::nullopt;
}

bool RouteTable::remove(NodeId dest) {
  if (!map_.remove(dest)) return false;
  installed_.fetch_sub(1, std::memory_order_relaxed);
  next_change();
  return true;
}

}  // namespace zev
