// Counters of the node's reliable-stream control traffic, the session-less
// control sequence, and the probe of whether a peer understands ack ranges.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "core/identity/entity.h"
#include "core/zori/session_tables.h"
#include "platform/clock.h"
#include "platform/sharded_map.h"

namespace zev {

// Only successful sends count.
struct StreamControlStats {
  std::atomic<uint64_t> window_packets{0};
  std::atomic<uint64_t> window_frames{0};
  std::atomic<uint64_t> nack_packets{0};
  std::atomic<uint64_t> nack_frames{0};
  std::atomic<uint64_t> reset_packets{0};
  std::atomic<uint64_t> reset_frames{0};
  std::atomic<uint64_t> retransmitted_packets{0};
  std::atomic<uint64_t> ack_range_packets{0};
  std::atomic<uint64_t> ack_range_frames{0};
  // Receive side.
  std::atomic<uint64_t> grants_received{0};
  std::atomic<uint64_t> resets_received{0};
  // Control frames dropped because their peer's relay tunnel was full.
  std::atomic<uint64_t> dropped_tunnel_full{0};

  // Sequence of the control packets, which belong to no stream: unique per
  // session (drawn from one node-wide counter), not ordered across tasks.
  std::atomic<uint64_t> control_seq{0};
  uint64_t next_control_seq() { return control_seq.fetch_add(1, std::memory_order_relaxed); }
};

inline constexpr std::string_view kStreamAckRangesTag = "zez.reliable.stream_ack_ranges@1";

// Whether a peer announces "zez.reliable.stream_ack_ranges@1", cached for 5 s
// per peer. The tag lookup reads the capability index; without one no peer
// is asked for ranges.
class AckRangeSupport {
 public:
  using TagLookup = std::function<bool(NodeId)>;
  static constexpr Duration kCacheFor = std::chrono::seconds(5);

  AckRangeSupport(TagLookup lookup, Clock& clock) : lookup_(std::move(lookup)), clock_(&clock) {}
  // Set while the node is built, before any task asks.
  void set_lookup(TagLookup lookup) { lookup_ = std::move(lookup); }

  bool peer_supports(const SessionIndex& sessions, SessionId session);
  bool node_supports(NodeId node);
  // Drops what is cached for a node that left.
  void forget(NodeId node) { cache_.remove(node); }
  size_t cached_nodes() const { return cache_.size(); }

 private:
  struct Cached {
    bool supported = false;
    Instant stored{};
  };
  TagLookup lookup_;
  Clock* clock_;
  ShardedMap<NodeId, Cached> cache_;
};

}  // namespace zev
