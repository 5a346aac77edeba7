#include "core/zori/session_tables.h"

namespace zev {

size_t purge_peer_entries(PeerCleanupMap& map, NodeId peer) {
  size_t removed = 0;
  for (size_t i = 0; i < map.shard_count(); ++i) {
    removed += map.write_shard(i, [&](auto& m) {
      return std::erase_if(m, [&](const auto& kv) { return kv.first.first == peer; });
    });
  }
  return removed;
}

std::shared_ptr<PeerSession> SessionLayer::session_of(NodeId peer) const {
  auto s = peers->with(peer, [](const PeerEntry& e) { return e.session; });
  return s ? *s : nullptr;
}

std::optional<std::pair<NodeId, std::shared_ptr<PeerSession>>> SessionLayer::find_session(
    SessionId id) const {
  auto owner = session_index->get(id);
  if (!owner) return std::nullopt;
  auto s = session_of(*owner);
  if (!s || s->session_id() != id) return std::nullopt;
  return std::make_pair(*owner, std::move(s));
}

void SessionLayer::forget_left_address(NodeId peer, const PeerAddr& left, const PeerAddr& now) {
  if (left == now) return;
  addr_owners->remove_if(left, [&](NodeId owner) { return owner == peer; });
}

void SessionLayer::forget_addresses(NodeId peer, const PeerAddr& addr) {
  addr_owners->remove_if(addr, [&](NodeId owner) { return owner == peer; });
  peer_addrs->remove(peer);
}

std::optional<uint64_t> SessionLayer::org_routing_step_locked() {
  return org_routing.on_session_change(identity_pins->pinned_entities, [this](NodeId n) {
    return peers->with(n, [](const PeerEntry& e) {
      return PeerRoutingView{e.node_id, e.path.is_forwarded(), e.session->session_id()};
    });
  });
}

}  // namespace zev
