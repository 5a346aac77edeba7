#include "core/zori/org_routing.h"

#include <set>
#include <vector>

#include "platform/log.h"

namespace zev {

OrgRouting::OrgRouting() : snapshot_(OrgRoutingSnapshot{}) {}

std::optional<uint64_t> OrgRouting::on_session_change(
    const PinnedEntityTable& pins,
    const std::function<std::optional<PeerRoutingView>(NodeId)>& lookup) {
  const uint64_t g = generation_;
  if (g == UINT64_MAX) return std::nullopt;
  if (g == UINT64_MAX - 1) {
    generation_ = UINT64_MAX;
    ZEV_LOG_ERROR("zez_zori::org_routing",
                  "org routing: session generation space exhausted; routing pools are fenced "
                  "rather than reusing a session identity");
    return std::nullopt;
  }

  std::vector<std::pair<NodeId, EntityId>> listed;
  pins.for_each([&](const NodeId& n, const EntityId& e) { listed.emplace_back(n, e); });

  OrgRoutingSnapshot next;
  next.generation = g + 1;
  std::set<EntityId> ambiguous;
  for (const auto& [node, entity] : listed) {
    auto first = lookup(node);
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
  for (const EntityId& e : ambiguous) next.pool.erase(e);

  snapshot_.store(std::move(next));
  generation_ = g + 1;
  ++version_;
  return g + 1;
}

void OrgRoutingNotifier::notify_session_event(uint64_t generation) {
  notices_.fetch_add(1, std::memory_order_relaxed);
  latest_.set(generation);
}

}  // namespace zev
