// Link latencies between nodes, as the inbound path measures them, and what
// the node derives from them: a latency estimate to a peer and the shortest
// chain of links to a node.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/identity/entity.h"
#include "core/zori/node_duration.h"
#include "platform/bytes.h"
#include "platform/sharded_map.h"

namespace zev {

using NodeKey = ByteArray<32>;
// A directed link: from the first key to the second.
using NodeLink = std::pair<NodeKey, NodeKey>;

// A NodeId as a node key: its 8 little-endian bytes, then 24 zero bytes.
NodeKey node_key(NodeId id);

struct EntityPairInfo {
  uint64_t latency_us = 0;  // the latest measurement of the link
};

using EntityPairTable = ShardedMap<NodeLink, EntityPairInfo>;

// The link graph seen from the local node.
struct LinkGraph {
  NodeKey local{};
  std::shared_ptr<EntityPairTable> pairs = std::make_shared<EntityPairTable>();
};

// Zero to the local node; else the smaller measured direction (a zero
// measurement yields to the other, 50 ms when both are zero or the only one
// is); without a measurement 50 ms per hop of the shortest path, 1 s
// without a path.
NodeDuration estimate_link_latency(const LinkGraph& graph, NodeId peer);

// Breadth-first search from the local key to `target` over the measured
// links, optionally leaving one link out. The keys from local to target
// inclusive, or nullopt when the target is unreachable.
std::optional<std::vector<NodeKey>> shortest_link_path(const LinkGraph& graph,
                                                       const NodeKey& target,
                                                       const std::optional<NodeLink>& leave_out);

}  // namespace zev
