/*
 * Turns heard pingwaves into a bounded picture of the network and answers path and latency
 * questions from it. ingest drops own and repeated waves, updates the node and link maps and
 * decides whether the wave travels on; sweep and remove_nodes_heard_before age entries out. The
 * sharded maps are updated separately, with atomic gauges beside them that the size limits are
 * checked against, so no single lock covers a whole intake. The latency estimate and the path
 * search read only the links.
 */
#include "core/zori/proximity_graph.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <set>

#include "platform/le_codec.h"

namespace zev {

namespace {

// Saturates at 255, since wrapping to 0 would make the longest path look like the shortest.
uint8_t hop_plus_one(uint8_t h) { return h == 255 ? 255 : static_cast<uint8_t>(h + 1); }

// The timestamp comes from another node's clock, which may run ahead; the result is then 0 instead
// of a huge wrapped value, and upsert_edge takes 0 as no sample.
uint64_t latency_since(uint64_t now_us, uint64_t timestamp_us) {
  return now_us > timestamp_us ? now_us - timestamp_us : 0;
}

// Clamps at zero because a map change and its gauge update are separate steps, and a wrapped gauge
// would read as a full map. A failed exchange reloads cur and the loop tries again.
void subtract(std::atomic<size_t>& gauge, size_t n) {
  size_t cur = gauge.load(std::memory_order_relaxed);
  while (!gauge.compare_exchange_weak(cur, cur > n ? cur - n : 0, std::memory_order_relaxed)) {
  }
}

}  // namespace

ProximityId proximity_id_of(NodeId id) {
  ProximityId out{};
  le::store64(out.data(), id);
  return out;
}

size_t pass_on_cover_waves(Duration route_lifetime, Duration heartbeat_interval) {
  if (heartbeat_interval <= Duration::zero() || route_lifetime <= Duration::zero()) return 1;
  // Whole waves, less one: a 35 s lifetime at a 10 s interval gives 3, so 2; a 15 s lifetime gives
  // 1, which stays 1.
  const auto waves = static_cast<uint64_t>(route_lifetime / heartbeat_interval);
  return waves > 1 ? static_cast<size_t>(std::min<uint64_t>(waves - 1, SIZE_MAX)) : 1;
}

NodeId Pingwave::origin_node_id() const { return le::load64(origin.data()); }

// Fields sit back to back at fixed offsets, some of them unaligned (42, 50, 58), so each is loaded
// by itself. encode must mirror any change here.
Pingwave Pingwave::decode(ByteSpan b) {
  Pingwave p;
  std::memcpy(p.origin.data(), b.data(), 32);
  p.sequence = le::load64(b.data() + 32);
  p.forward_budget = b[40];
  p.hop_count = b[41];
  p.timestamp_us = le::load64(b.data() + 42);
  p.attribute_word = le::load64(b.data() + 50);
  p.version = le::load32(b.data() + 58);
  p.attribute_byte = b[62];
  p.byte63 = b[63];
  std::memcpy(p.capability_summary.data(), b.data() + 64, 8);
  return p;
}

ByteArray<Pingwave::kSize> Pingwave::encode() const {
  ByteArray<kSize> b{};
  std::memcpy(b.data(), origin.data(), 32);
  le::store64(b.data() + 32, sequence);
  b[40] = forward_budget;
  b[41] = hop_count;
  le::store64(b.data() + 42, timestamp_us);
  le::store64(b.data() + 50, attribute_word);
  le::store32(b.data() + 58, version);
  b[62] = attribute_byte;
  b[63] = byte63;
  std::memcpy(b.data() + 64, capability_summary.data(), 8);
  return b;
}

ProximityGraph::ProximityGraph(ProximitySettings settings) : settings_(std::move(settings)) {}

PingwaveIntake ProximityGraph::ingest(const Pingwave& p, const ProximityId& sender,
                                      const PeerAddr& source, Instant now, uint64_t now_us) {
  pingwaves_received.fetch_add(1, std::memory_order_relaxed);
  PingwaveIntake out;
  // An own wave that comes back returns the default outcome, Ignored; recording it would list this
  // node as reached through a neighbour.
  if (p.origin == settings_.own_identity) return out;
  if (seen_.contains({p.origin, p.sequence})) {
    duplicates.fetch_add(1, std::memory_order_relaxed);
    return out;
  }

  // With max_seen at 16384, an unknown origin is refused once 12288 entries are held, while a
  // known one is accepted up to the full limit.
  bool known = nodes_.contains(p.origin);
  // The last quarter of the seen map is kept for nodes already in the graph.
  size_t seen_limit = known ? settings_.max_seen
                            : std::max<size_t>(1, settings_.max_seen - settings_.max_seen / 4);
  if (seen_count() >= seen_limit) {
    out.outcome = PingwaveOutcome::Refused;
    return out;
  }
  // Recorded before the node limit is checked, so a repeat of a wave refused there counts as a
  // duplicate while the entry lasts.
  if (seen_.insert_or_assign({p.origin, p.sequence}, now)) {
    seen_count_.fetch_add(1, std::memory_order_relaxed);
  }

  bool updated = nodes_.with_mut(p.origin, [&](ProximityNode& e) { update_node(e, p, source, now, now_us); });
  if (!updated) {
    if (node_count() >= settings_.max_nodes) {
      out.outcome = PingwaveOutcome::Refused;
      return out;
    }
    ProximityNode e;
    e.identity = p.origin;
    e.best_next_hop = source;
    e.hop_count = hop_plus_one(p.hop_count);
    e.latency_us = latency_since(now_us, p.timestamp_us);
    e.last_heard = now;
    e.highest_sequence = p.sequence;
    e.version = p.version;
    e.attribute_word = p.attribute_word;
    e.capability_summary = p.capability_summary;
    e.attribute_byte = p.attribute_byte;
    e.byte63 = p.byte63;
    nodes_.get_or_insert_with(
        p.origin, [&] { return e; },
        [&](ProximityNode& stored, bool inserted) {
          if (inserted) {
            node_count_.fetch_add(1, std::memory_order_relaxed);
            nodes_discovered.fetch_add(1, std::memory_order_relaxed);
          } else {  // another receive path inserted it first
            update_node(stored, p, source, now, now_us);
          }
        });
  }

  const uint64_t sample = latency_since(now_us, p.timestamp_us);
  auto own_edge = edges_.get({settings_.own_identity, sender});
  // The link to the sender is refreshed at most once a second, which spares the shared map a write
  // for each wave. The 0 refreshes it without a latency measurement.
  if (!own_edge || now - own_edge->last_updated >= std::chrono::seconds(1)) {
    upsert_edge(settings_.own_identity, sender, 0, now);
  }
  // The sample spans the whole way from the origin to here and is booked on the sender's link to
  // the origin. A wave straight from its origin needs no second link.
  if (sender != p.origin) upsert_edge(sender, p.origin, sample, now);

  // A spent budget ends the wave here, recorded but not relayed; going on would wrap the decrement
  // below to 255.
  if (p.forward_budget == 0) {
    out.outcome = PingwaveOutcome::Accepted;
    return out;
  }
  out.outcome = PingwaveOutcome::PassOn;
  out.pass_on = p;
  out.pass_on.forward_budget = static_cast<uint8_t>(p.forward_budget - 1);
  out.pass_on.hop_count = hop_plus_one(p.hop_count);
  passed_on.fetch_add(1, std::memory_order_relaxed);
  return out;
}

void ProximityGraph::update_node(ProximityNode& e, const Pingwave& p, const PeerAddr& source,
                                 Instant now, uint64_t now_us) {
  // With 3 hops stored, a wave carrying hop count 2 becomes 3 and takes over the route; one
  // carrying 3 becomes 4 and leaves next hop, hops and latency alone.
  const uint8_t hops = hop_plus_one(p.hop_count);
  e.highest_sequence = std::max(e.highest_sequence, p.sequence);
  // An equally short path through another neighbour replaces the stored one.
  if (e.hop_count >= hops) {
    e.best_next_hop = source;
    e.hop_count = hops;
    e.latency_us = latency_since(now_us, p.timestamp_us);
  }
  e.attribute_byte = p.attribute_byte;
  e.byte63 = p.byte63;
  e.last_heard = now;
  // Only a strictly higher version changes these fields, so a late wave cannot bring back older
  // attributes.
  if (p.version > e.version) {
    e.attribute_word = p.attribute_word;
    e.version = p.version;
    e.capability_summary = p.capability_summary;
    e.cached.reset();
  }
}

void ProximityGraph::upsert_edge(const ProximityId& from, const ProximityId& to, uint64_t sample_us,
                                 Instant now) {
  std::pair<ProximityId, ProximityId> key{from, to};
  bool present = edges_.with_mut(key, [&](ProximityEdge& e) {
    if (sample_us != 0) {
      // Moving average with weight 1/8: 800 with a sample of 1600 becomes 800 + 200 - 100 = 900.
      // Each eighth is truncated, so a sample below 8 adds nothing.
      e.smoothed_latency_us = e.smoothed_latency_us + sample_us / 8 - e.smoothed_latency_us / 8;
    }
    e.last_updated = now;
  });
  // A full map still refreshes the links it holds. A new link stores its first sample unsmoothed.
  if (present || edge_count() >= settings_.max_edges) return;
  if (edges_.try_insert(key, ProximityEdge{sample_us, now, 1.0f})) {
    edge_count_.fetch_add(1, std::memory_order_relaxed);
  }
}

ProximitySweep ProximityGraph::sweep(Instant now) {
  // An entry stamped later than now, say by a receive path running alongside, counts as fresh.
  auto older_than = [now](Instant t, Duration limit) { return now > t && now - t > limit; };
  ProximitySweep out;
  // Links are not aged here; remove_nodes_heard_before does that.
  out.removed_nodes = nodes_.retain([&](const ProximityId&, ProximityNode& e) {
    return !older_than(e.last_heard, settings_.node_idle);
  });
  out.removed_seen = seen_.retain([&](const auto&, Instant& at) {
    return !older_than(at, settings_.dedup_window);
  });
  subtract(node_count_, out.removed_nodes);
  subtract(seen_count_, out.removed_seen);
  nodes_removed.fetch_add(out.removed_nodes, std::memory_order_relaxed);
  return out;
}

size_t ProximityGraph::remove_nodes_heard_before(Instant cutoff) {
  const size_t removed =
      nodes_.retain([&](const ProximityId&, ProximityNode& e) { return !(e.last_heard < cutoff); });
  subtract(node_count_, removed);
  const size_t links =
      edges_.retain([&](const ProximityLink&, ProximityEdge& e) { return !(e.last_updated < cutoff); });
  subtract(edge_count_, links);
  return removed;
}

void ProximityGraph::drop_candidate(const ProximityId& from, const ProximityId& to) {
  if (edges_.remove({from, to})) subtract(edge_count_, 1);
}

namespace {
constexpr WideDuration kUnmeasuredHop = WideDuration::from_millis(50);
}  // namespace

WideDuration estimate_link_latency(const ProximityGraph& graph, NodeId peer) {
  const ProximityId own = graph.settings().own_identity;
  const ProximityId pk = proximity_id_of(peer);
  if (pk == own) return {};
  auto fwd = graph.edge(own, pk);
  auto rev = graph.edge(pk, own);
  if (fwd && rev) {
    const uint64_t f = fwd->smoothed_latency_us, r = rev->smoothed_latency_us;
    if (f == 0) return r == 0 ? kUnmeasuredHop : WideDuration::from_micros(r);
    if (r == 0) return WideDuration::from_micros(f);
    return WideDuration::from_micros(std::min(f, r));
  }
  if (fwd || rev) {
    const uint64_t us = fwd ? fwd->smoothed_latency_us : rev->smoothed_latency_us;
    // ingest records this node's links to its neighbours with no sample, so a neighbour known only
    // that way costs 50 ms.
    return us == 0 ? kUnmeasuredHop : WideDuration::from_micros(us);
  }
  auto path = shortest_link_path(graph, pk, std::nullopt);
  if (!path || path->size() < 2) return WideDuration::from_secs(1);
  // The path includes both ends, so four nodes are three hops and give 150 ms.
  return kUnmeasuredHop.saturating_mul(path->size() - 1);
}

std::optional<std::vector<ProximityId>> shortest_link_path(
    const ProximityGraph& graph, const ProximityId& target,
    const std::optional<ProximityLink>& leave_out) {
  const ProximityId own = graph.settings().own_identity;
  if (target == own) return std::vector<ProximityId>{own};
  std::map<ProximityId, std::vector<ProximityId>> adjacency;
  // The links are copied first, so the search itself holds no shard lock. Only the given direction
  // is left out; the reverse link stays usable.
  graph.for_each_link([&](const ProximityLink& link) {
    if (leave_out && link == *leave_out) return;
    adjacency[link.first].push_back(link.second);
  });
  // Neighbour order follows id order, so equal-length paths resolve the same
  // way on every run.
  for (auto& [k, v] : adjacency) std::sort(v.begin(), v.end());

  std::map<ProximityId, ProximityId> parent;
  std::set<ProximityId> seen{own};
  std::deque<ProximityId> queue{own};
  while (!queue.empty()) {
    ProximityId cur = queue.front();
    queue.pop_front();
    auto it = adjacency.find(cur);
    if (it == adjacency.end()) continue;
    for (const ProximityId& next : it->second) {
      // Marked on discovery, not on leaving the queue, so a node keeps its first parent and cycles
      // end.
      if (!seen.insert(next).second) continue;
      parent[next] = cur;
      // Breadth-first order makes the first arrival a path with the fewest links. The parents lead
      // from the target back to own, hence the reversal.
      if (next == target) {
        std::vector<ProximityId> path{target};
        while (path.back() != own) path.push_back(parent[path.back()]);
        std::reverse(path.begin(), path.end());
        return path;
      }
      queue.push_back(next);
    }
  }
  return std::nullopt;
}

}  // namespace zev
