/*
 * Estimates the latency to a peer and searches the measured links for a shortest path. The
 * estimate looks up the two directed links between the local node and the peer first; only when
 * neither is in the table does it run the search and charge a fixed cost per hop. Nothing here
 * writes to the graph.
 */
#include "core/zori/link_latency.h"

#include <algorithm>
#include <deque>
#include <map>
#include <set>

namespace zev {

NodeKey node_key(NodeId id) {
  NodeKey k{};
  // Byte i takes bits 8i to 8i+7: id 0x0102 gives k[0] = 0x02 and k[1] = 0x01.
  for (int i = 0; i < 8; ++i) k[i] = static_cast<uint8_t>(id >> (8 * i));
  return k;
}

namespace {
constexpr NodeDuration kUnmeasuredHop = NodeDuration::from_millis(50);
}  // namespace

NodeDuration estimate_link_latency(const LinkGraph& graph, NodeId peer) {
  NodeKey pk = node_key(peer);
  if (pk == graph.local) return {};
  auto fwd = graph.pairs->with(NodeLink{graph.local, pk},
                               [](const EntityPairInfo& i) { return i.latency_us; });
  auto rev = graph.pairs->with(NodeLink{pk, graph.local},
                               [](const EntityPairInfo& i) { return i.latency_us; });
  // With both directions known, 200 and 300 give 200 us, while 0 and 300 give 300 us.
  if (fwd && rev) {
    if (*fwd == 0) return *rev == 0 ? kUnmeasuredHop : NodeDuration::from_micros(*rev);
    if (*rev == 0) return NodeDuration::from_micros(*fwd);
    return NodeDuration::from_micros(std::min(*fwd, *rev));
  }
  if (fwd || rev) {
    uint64_t us = fwd ? *fwd : *rev;
    return us == 0 ? kUnmeasuredHop : NodeDuration::from_micros(us);
  }
  auto path = shortest_link_path(graph, pk, std::nullopt);
  if (!path || path->size() < 2) return NodeDuration::from_secs(1);
  // The path holds both ends, so local, A, peer has size 3 and costs 2 x 50 = 100 ms.
  return kUnmeasuredHop.saturating_mul(path->size() - 1);
}

std::optional<std::vector<NodeKey>> shortest_link_path(const LinkGraph& graph,
                                                       const NodeKey& target,
                                                       const std::optional<NodeLink>& leave_out) {
  if (target == graph.local) return std::vector<NodeKey>{graph.local};
  std::map<NodeKey, std::vector<NodeKey>> adjacency;
  graph.pairs->for_each([&](const NodeLink& link, const EntityPairInfo&) {
    if (leave_out && link == *leave_out) return;
    adjacency[link.first].push_back(link.second);
  });
  // Neighbour order follows key order, so equal-length paths resolve the same
  // way on every run.
  for (auto& [k, v] : adjacency) std::sort(v.begin(), v.end());

  std::map<NodeKey, NodeKey> parent;
  std::set<NodeKey> seen{graph.local};
  std::deque<NodeKey> queue{graph.local};
  while (!queue.empty()) {
    NodeKey cur = queue.front();
    queue.pop_front();
    auto it = adjacency.find(cur);
    if (it == adjacency.end()) continue;
    for (const NodeKey& next : it->second) {
      // A node is marked when it is queued, not when it is taken out, so a second route to it
      // cannot replace its parent.
      if (!seen.insert(next).second) continue;
      parent[next] = cur;
      if (next == target) {
        // The local key was marked at the start and gets no parent, so the walk back ends there.
        std::vector<NodeKey> path{target};
        while (path.back() != graph.local) path.push_back(parent[path.back()]);
        std::reverse(path.begin(), path.end());
        return path;
      }
      queue.push_back(next);
    }
  }
  return std::nullopt;
}

}  // namespace zev
