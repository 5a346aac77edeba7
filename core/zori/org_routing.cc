/*
 * Rebuilds the snapshot of which node and session carry each pinned entity on every session
 * change, and mirrors it in encoded form to the route lookup table under the same generation.
 * Entities with an unclear mapping are left out. Generation UINT64_MAX means fenced: nothing more
 * is published. The notifier passes generations on to waiters and to the discovery source.
 */
#include "core/zori/org_routing.h"

#include <set>
#include <vector>

#include "core/org/private_discovery.h"
#include "core/org/private_discovery_resolver.h"
#include "platform/le_codec.h"
#include "platform/log.h"

namespace zev {

ByteArray<RoutingPoolEntry::kSize> RoutingPoolEntry::encode() const {
  // Zero-filling covers the seven trailing bytes, so equal entries encode identically.
  ByteArray<kSize> out{};
  le::store64(out.data(), node);
  le::store64(out.data() + 8, session);
  out[16] = forwarded ? 1 : 0;
  return out;
}

OrgRouting::OrgRouting() : snapshot_(OrgRoutingSnapshot{}) {}

void OrgRouting::set_route_lookup(std::shared_ptr<RouteLookupTable> lookup) {
  route_lookup_ = std::move(lookup);
  if (!route_lookup_) return;
  if (generation_ == UINT64_MAX) {
    route_lookup_->fence();
    return;
  }
  // A table attached late receives the current snapshot at once instead of staying empty until the
  // next session change.
  std::map<ByteArray<32>, ByteArray<24>> table;
  for (const auto& [entity, entry] : snapshot_.load()->pool) {
    table.emplace(entity.bytes, entry.encode());
  }
  route_lookup_->publish(generation_, std::move(table));
}

std::optional<uint64_t> OrgRouting::on_session_change(
    const PinnedEntityTable& pins,
    const std::function<std::optional<PeerRoutingView>(NodeId)>& lookup) {
  const uint64_t g = generation_;
  if (g == UINT64_MAX) return std::nullopt;
  // UINT64_MAX - 1 is the last generation that can be published. This step moves to the fence and
  // logs; later calls leave at the check above.
  if (g == UINT64_MAX - 1) {
    generation_ = UINT64_MAX;
    ZEV_LOG_ERROR("zez_zori::org_routing",
                  "org routing: session generation space exhausted; routing pools are fenced "
                  "rather than reusing a session identity");
    if (route_lookup_) route_lookup_->fence();
    return std::nullopt;
  }

  // Copied first because the loop below reads pins again, which should not happen inside the
  // table's own traversal.
  std::vector<std::pair<NodeId, EntityId>> listed;
  pins.for_each([&](const NodeId& n, const EntityId& e) { listed.emplace_back(n, e); });

  OrgRoutingSnapshot next;
  next.generation = g + 1;
  std::set<EntityId> ambiguous;
  for (const auto& [node, entity] : listed) {
    auto first = lookup(node);
    // A peer without an entry is skipped, not marked ambiguous, so another node may still carry
    // the entity.
    if (!first || first->node != node) continue;
    // A pin or an entry that moved while we looked makes the entity ambiguous.
    auto pin_again = pins.get(node);
    auto second = lookup(node);
    if (!pin_again || *pin_again != entity || !second || *second != *first) {
      ambiguous.insert(entity);
      continue;
    }
    auto [it, inserted] =
        next.pool.insert_or_assign(entity, RoutingPoolEntry{first->forwarded, node, first->session});
    if (!inserted) ambiguous.insert(entity);  // one entity pinned to two nodes
  }
  // Erased only after the loop: erasing at the second of three nodes pinned to one entity would
  // let the third insert it again.
  for (const EntityId& e : ambiguous) next.pool.erase(e);

  // Encoded before the store, which moves next away.
  std::map<ByteArray<32>, ByteArray<24>> routes;
  if (route_lookup_) {
    for (const auto& [entity, entry] : next.pool) routes.emplace(entity.bytes, entry.encode());
  }
  snapshot_.store(std::move(next));
  if (route_lookup_) route_lookup_->publish(g + 1, std::move(routes));
  generation_ = g + 1;
  ++version_;
  return g + 1;
}

void OrgRoutingNotifier::notify_session_event(uint64_t generation) {
  notices_.fetch_add(1, std::memory_order_relaxed);
  latest_.set(generation);
  if (discovery_) discovery_->drop_routes_below(generation);
}

void OrgRoutingNotifier::set_discovery(std::shared_ptr<PrivateDiscoverySource> discovery) {
  discovery_ = std::move(discovery);
}

}  // namespace zev
