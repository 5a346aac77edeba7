// Route withdrawal (subprotocol 0x0C01): the 16-byte message a node sends its
// neighbours when a destination is no longer reachable through it, and the
// two bounded tables that keep withdrawals from flooding: per-pair
// deduplication on the receive side and a once-a-second limit per broadcast.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <tuple>
#include <utility>

#include "core/identity/entity.h"
#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/sharded_map.h"
#include "wire/packet.h"

namespace zev {


inline constexpr SubprotocolId kRouteWithdrawSubprotocol = 0x0C01;
inline constexpr size_t kRouteWithdrawalSize = 16;
inline constexpr size_t kRouteWithdrawCascadeCap = 64;

struct RouteWithdrawal {
  NodeId destination = 0;  // no longer reachable through the sender
  uint64_t sequence = 0;   // sender-wide, grows with every broadcast

  ByteArray<kRouteWithdrawalSize> encode() const;
  // Exactly 16 bytes, else nothing.
  static std::optional<RouteWithdrawal> decode(ByteSpan event);
  bool operator==(const RouteWithdrawal&) const = default;
};

// The sender's withdrawal sequence. It starts from the wall clock in
// nanoseconds so that a restarted node's withdrawals are newer than the ones
// its neighbours remember from its previous run.
class RouteWithdrawCounter {
 public:
  explicit RouteWithdrawCounter(uint64_t start) : next_(start) {}
  static RouteWithdrawCounter from_wall_clock(const Clock& clock) {
    return RouteWithdrawCounter(wall_start(clock));
  }
  // The wall clock in nanoseconds (0 before the epoch).
  static uint64_t wall_start(const Clock& clock);
  uint64_t take() { return next_.fetch_add(1, std::memory_order_relaxed); }
  uint64_t peek() const { return next_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> next_;
};

// Highest withdrawal sequence accepted per (sender, destination), bounded:
// past kMaxEntries the least recently touched pairs go, keeping kKeepEntries.
class RouteWithdrawSeen {
 public:
  static constexpr size_t kMaxEntries = 8192;
  static constexpr size_t kKeepEntries = 6144;

  // True when the withdrawal is newer than every one accepted for the pair
  // (always for an unknown pair); records it either way.
  bool observe(NodeId sender, NodeId destination, uint64_t sequence);

  size_t size() const { return map_.size(); }
  bool contains(NodeId sender, NodeId destination) const {
    return map_.contains({sender, destination});
  }

 private:
  struct Seen {
    uint64_t sequence;
    uint64_t stamp;
  };
  void prune();

  std::atomic<uint64_t> stamps_{0};
  ShardedMap<std::pair<NodeId, NodeId>, Seen> map_;
};

// At most one broadcast per (destination, excluded neighbour) per second.
class WithdrawBroadcastLimiter {
 public:
  static constexpr size_t kMaxEntries = 1024;

  // True when the broadcast may go now; then records `now` for the pair.
  bool allow(NodeId destination, std::optional<NodeId> excluded, Instant now);
  size_t size() const { return map_.size(); }

 private:
  using Key = std::tuple<NodeId, NodeId, bool>;
  ShardedMap<Key, Instant> map_;
};

}  // namespace zev
