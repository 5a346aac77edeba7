// The proximity graph: every node heard of through pingwaves, how many hops
// away it is and through which neighbour, the links between nodes with their
// smoothed latency, and the (origin, sequence) pairs already seen; and what
// the node derives from the links: a latency estimate to a peer and the
// shortest chain of links to a node, which route withdrawals search for a
// way around a lost link.
//
// Pingwaves are small unsealed 72-byte datagrams; intake records them here
// and says whether to pass them on.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/identity/entity.h"
#include "platform/duration.h"
#include "core/zori/peer_addr.h"
#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/sharded_map.h"

namespace zev {

using ProximityId = ByteArray<32>;
// A directed link: the first node reaches the second.
using ProximityLink = std::pair<ProximityId, ProximityId>;

// A node id as a proximity identity: 8 little-endian bytes, then 24 zeros.
ProximityId proximity_id_of(NodeId id);

struct Pingwave {
  static constexpr size_t kSize = 72;
  static constexpr uint8_t kMaxHops = 15;
  static constexpr uint8_t kMaxByte63 = 3;

  ProximityId origin{};  // bytes 0-7: the origin's node id
  uint64_t sequence = 0;
  uint8_t forward_budget = 0;  // byte 40
  uint8_t hop_count = 0;       // byte 41
  uint64_t timestamp_us = 0;   // Unix microseconds at the origin
  uint64_t attribute_word = 0;
  uint32_t version = 0;
  uint8_t attribute_byte = 0;  // byte 62
  uint8_t byte63 = 0;
  ByteArray<8> capability_summary{};  // bytes 64-71, kept as sent

  NodeId origin_node_id() const;
  // `bytes` must hold exactly kSize bytes.
  static Pingwave decode(ByteSpan bytes);
  ByteArray<kSize> encode() const;
  bool operator==(const Pingwave&) const = default;
};

struct ProximityNode {
  ProximityId identity{};
  PeerAddr best_next_hop;
  uint8_t hop_count = 0;
  uint64_t latency_us = 0;
  Instant last_heard{};
  uint64_t highest_sequence = 0;
  uint32_t version = 0;
  uint64_t attribute_word = 0;
  ByteArray<8> capability_summary{};
  uint8_t attribute_byte = 0;
  uint8_t byte63 = 0;
  // Something derived from the versioned fields; dropped when a newer
  // version arrives.
  std::shared_ptr<const void> cached;
};

struct ProximityEdge {
  uint64_t smoothed_latency_us = 0;
  Instant last_updated{};
  float weight = 1.0f;
};

struct ProximitySettings {
  ProximityId own_identity{};
  size_t max_nodes = 4096;
  size_t max_edges = 16384;
  size_t max_seen = 16384;
  Duration node_idle = std::chrono::seconds(30);
  Duration dedup_window = std::chrono::seconds(10);
  // How many peers a heard pingwave is passed on to (0: every eligible
  // peer), unless pass_on_cover_waves asks for more; the node sets it from
  // its configuration.
  size_t pass_on_peers = 0;
  // How many of an origin's waves may pass before every eligible peer heard
  // one of them (0: the bound alone). The node sets it to the waves a learnt
  // route outlives, so a peer behind a hub of more than the bound times that
  // many peers hears each origin again before the route it learnt from the
  // last wave expires: the window widens to ceil(peers / this).
  size_t pass_on_cover_waves = 0;
  // What this node's own pingwaves carry.
  uint8_t forward_budget = 4;
  uint8_t attribute_byte = 0;
  uint64_t attribute_word = 0;
  uint32_t version = 0;
};

// ProximitySettings::pass_on_cover_waves for a node whose learnt routes
// stay usable for `route_lifetime` and whose pingwaves go out once a
// heartbeat interval: the waves of one route lifetime, less one for the
// spread of their arrival, at least 1.
size_t pass_on_cover_waves(Duration route_lifetime, Duration heartbeat_interval);

enum class PingwaveOutcome : uint8_t { PassOn, Accepted, Ignored, Refused };

struct PingwaveIntake {
  PingwaveOutcome outcome = PingwaveOutcome::Ignored;
  Pingwave pass_on;  // for PassOn: budget - 1, hop count + 1
};

struct ProximitySweep {
  size_t removed_nodes = 0;
  size_t removed_seen = 0;
};

class ProximityGraph {
 public:
  explicit ProximityGraph(ProximitySettings settings);

  const ProximitySettings& settings() const { return settings_; }

  // Records a pingwave heard from `sender` (the neighbour's identity) at
  // `source`. `now_us` is the wall clock in Unix microseconds.
  PingwaveIntake ingest(const Pingwave& wave, const ProximityId& sender, const PeerAddr& source,
                        Instant now, uint64_t now_us);

  // Removes nodes idle longer than the idle threshold and seen entries older
  // than the dedup window (both strictly).
  ProximitySweep sweep(Instant now);

  // Removes the nodes last heard of strictly before `cutoff` (the liveness
  // pass ages out nodes nobody confirmed), and the links last refreshed
  // before it, so that searches find no way a pingwave no longer vouches
  // for and the full link map takes new links again; returns how many
  // nodes went.
  size_t remove_nodes_heard_before(Instant cutoff);

  // Creates or refreshes the link from -> to; a sample of 0 is no sample.
  // Nothing new is stored once the link map is full.
  void upsert_edge(const ProximityId& from, const ProximityId& to, uint64_t sample_us, Instant now);
  // Forgets that `to` is reached through `from` (a withdrawal from `from`,
  // a failed neighbour).
  void drop_candidate(const ProximityId& from, const ProximityId& to);

  std::optional<ProximityNode> node(const ProximityId& id) const { return nodes_.get(id); }
  std::optional<ProximityEdge> edge(const ProximityId& from, const ProximityId& to) const {
    return edges_.get({from, to});
  }
  bool seen(const ProximityId& origin, uint64_t sequence) const {
    return seen_.contains({origin, sequence});
  }
  // Visits every link, one shard at a time under its read lock.
  template <class F>
  void for_each_link(F&& fn) const {
    edges_.for_each([&](const ProximityLink& link, const ProximityEdge&) { fn(link); });
  }

  // Gauges and counters.
  size_t node_count() const { return node_count_.load(std::memory_order_relaxed); }
  size_t edge_count() const { return edge_count_.load(std::memory_order_relaxed); }
  size_t seen_count() const { return seen_count_.load(std::memory_order_relaxed); }
  std::atomic<uint64_t> pingwaves_received{0};
  std::atomic<uint64_t> duplicates{0};
  std::atomic<uint64_t> passed_on{0};
  std::atomic<uint64_t> nodes_discovered{0};
  std::atomic<uint64_t> nodes_removed{0};
  // Dropped before intake: the source was not an address its peer lately
  // sent authenticated traffic from.
  std::atomic<uint64_t> pingwaves_unvouched{0};
  // The sender side: sequence of this node's next pingwave and how many were built.
  std::atomic<uint64_t> pingwave_sequence{0};
  std::atomic<uint64_t> pingwaves_built{0};

 private:
  void update_node(ProximityNode& e, const Pingwave& p, const PeerAddr& source, Instant now,
                   uint64_t now_us);

  ProximitySettings settings_;
  ShardedMap<ProximityId, ProximityNode> nodes_;
  ShardedMap<ProximityLink, ProximityEdge> edges_;
  ShardedMap<std::pair<ProximityId, uint64_t>, Instant> seen_;
  std::atomic<size_t> node_count_{0};
  std::atomic<size_t> edge_count_{0};
  std::atomic<size_t> seen_count_{0};
};

// Zero to the graph's own node; else the smaller latency measured on the
// links between the two in either direction (a zero measurement yields to
// the other, 50 ms when both are zero or the only one is); without a link
// 50 ms per hop of the shortest path, 1 s without a path.
WideDuration estimate_link_latency(const ProximityGraph& graph, NodeId peer);

// Breadth-first search from the graph's own node to `target` over the
// links, optionally leaving one out. The nodes from own to target
// inclusive, or nullopt when the target is unreachable.
std::optional<std::vector<ProximityId>> shortest_link_path(
    const ProximityGraph& graph, const ProximityId& target,
    const std::optional<ProximityLink>& leave_out);

}  // namespace zev
