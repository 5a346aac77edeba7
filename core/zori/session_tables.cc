/*
 * Keeps the tables that tie peers, addresses and session ids together consistent as sessions come,
 * move and go. A lookup goes from an address or id to a peer, then checks the id on that peer's
 * current session, so a stale index entry finds nothing. SessionHint and the path address list
 * reuse earlier answers while the peer table's change count stands still. Removals from an index
 * are conditional on the entry still naming the same peer, so one that has passed to another peer
 * survives.
 */
#include "core/zori/session_tables.h"

namespace zev {

// The map is keyed by peer and sub key together, so one peer's entries can sit in any shard and
// each is visited. An entry added to a shard already passed is not removed.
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
  // The index may still name a peer whose session has since been replaced, so the id is compared
  // with the session found.
  if (!s || s->session_id() != id) return std::nullopt;
  return std::make_pair(*owner, std::move(s));
}

std::optional<std::pair<NodeId, std::shared_ptr<PeerSession>>> SessionLayer::find_session(
    const PeerAddr& source, SessionId id) const {
  if (auto owner = addr_owners->get(source)) {
    auto s = session_of(*owner);
    if (s && s->session_id() == id) return std::make_pair(*owner, std::move(s));
  }
  return find_session(id);
}

std::optional<std::pair<NodeId, std::shared_ptr<PeerSession>>> SessionHint::find(
    const SessionLayer& layer, const PeerAddr& source, SessionId id) {
  // Taken before the tables are read: a write after it moves the count, so
  // an entry kept under this count was current when it was taken.
  const uint64_t changes = layer.peers->changes();
  if (set_ && changes == changes_ && id == id_ && source == source_) {
    // If the session has been freed, this falls through to a full lookup.
    if (auto s = session_.lock()) return std::make_pair(peer_, std::move(s));
  }
  auto match = layer.find_session(source, id);
  set_ = match.has_value();
  if (match) {
    // Stores the count read at the top, not a fresh one. If it was 7 and a write makes it 8 during
    // the lookup, the entry is kept under 7, and the next call sees 8 and looks again.
    changes_ = changes;
    source_ = source;
    id_ = id;
    peer_ = match->first;
    session_ = match->second;
  } else {
    session_.reset();
  }
  return match;
}

std::shared_ptr<const std::vector<PeerAddr>> SessionLayer::peer_path_addrs() const {
  // Taken before the table is read, as SessionHint does.
  const uint64_t changes = peers->changes();
  std::lock_guard lock(path_addrs_mu);
  if (path_addrs && path_addrs_changes == changes) return path_addrs;
  auto addrs = std::make_shared<std::vector<PeerAddr>>();
  addrs->reserve(peers->size());
  peers->for_each([&](const NodeId&, const PeerEntry& e) { addrs->push_back(e.path.addr()); });
  // The old list is replaced, never changed, so callers still holding it can go on reading it.
  path_addrs = std::move(addrs);
  path_addrs_changes = changes;
  return path_addrs;
}

std::optional<std::pair<NodeId, std::shared_ptr<PeerSession>>> SessionLayer::find_held(
    SessionId id, uint64_t now_ns) const {
  auto peer = held_index->get(id);
  if (!peer) return std::nullopt;
  // Two levels of nothing: the optional is empty when the peer has no held session, the pointer is
  // null when the id differs or the time is up. Expiry is inclusive: with expires_ns 500, a lookup
  // at 500 already fails.
  auto s = held->with(*peer, [&](const HeldSession& h) -> std::shared_ptr<PeerSession> {
    if (h.entry.session->session_id() != id || now_ns >= h.expires_ns) return nullptr;
    return h.entry.session;
  });
  if (!s || !*s) return std::nullopt;
  return std::make_pair(*peer, std::move(*s));
}

std::optional<HeldSession> SessionLayer::drop_held_locked(NodeId peer, SessionId id) {
  auto gone = held->remove_if(
      peer, [&](const HeldSession& h) { return h.entry.session->session_id() == id; });
  if (gone) held_index->remove_if(id, [&](NodeId owner) { return owner == peer; });
  return gone;
}

size_t SessionLayer::sweep_held(uint64_t now_ns) {
  std::vector<std::pair<NodeId, SessionId>> expired;
  held->for_each([&](const NodeId& peer, const HeldSession& h) {
    if (now_ns >= h.expires_ns) expired.emplace_back(peer, h.entry.session->session_id());
  });
  // The first pass runs without the install lock, so a sweep that finds nothing expired never
  // delays an install.
  if (expired.empty()) return 0;
  size_t dropped = 0;
  std::lock_guard install(install_lock);
  for (const auto& item : expired) {
    // Named copies: clang 14 cannot capture structured bindings.
    const NodeId peer = item.first;
    const auto id = item.second;
    std::lock_guard stripe(stripe_for(peer));
    // Looked at again: it may have been proven or replaced meanwhile.
    auto gone = held->remove_if(peer, [&](const HeldSession& h) {
      return h.entry.session->session_id() == id && now_ns >= h.expires_ns;
    });
    if (!gone) continue;
    held_index->remove_if(id, [&](NodeId owner) { return owner == peer; });
    // Set once both tables have let go, for a packet path that fetched the session earlier and
    // still holds it.
    gone->entry.session->retired.store(true, std::memory_order_release);
    ++dropped;
  }
  return dropped;
}

void SessionLayer::count_entry(const PeerEntry& e) {
  if (!e.counted_from) return;
  addr_sessions->get_or_insert_with(
      *e.counted_from, [] { return uint64_t{0}; }, [](uint64_t& n, bool) { ++n; });
}

void SessionLayer::uncount_entry(const PeerEntry& e) {
  if (!e.counted_from) return;
  bool empty = false;
  addr_sessions->with_mut(*e.counted_from, [&](uint64_t& n) {
    if (n > 0) --n;
    empty = n == 0;
  });
  // The shard lock was released after the decrement, so zero is tested again as part of the
  // removal.
  if (empty) addr_sessions->remove_if(*e.counted_from, [](uint64_t n) { return n == 0; });
}

size_t SessionLayer::move_through_neighbour(NodeId peer, const std::optional<PeerAddr>& from,
                                            const PeerAddr& now) {
  // Taken on every return: a neighbour back in the tables has no departed
  // address any more.
  const std::optional<PeerAddr> departed = departed_neighbours.remove(peer);
  PeerAddr left;
  if (from) {
    left = *from;
    if (left == now) return 0;
    const std::optional<NodeId> owner = addr_owners->get(left);
    if (!owner || *owner != peer) return 0;
  } else {
    if (!departed || *departed == now) return 0;
    left = *departed;
    // Its address may have found another owner since it went.
    if (const std::optional<NodeId> owner = addr_owners->get(left); owner && *owner != peer) {
      return 0;
    }
  }
  // Every writer of the peer table holds the install lock, which the caller
  // holds: the other entries change here under their shard locks alone.
  std::vector<NodeId> moved;
  peers->for_each_mut([&](const NodeId& id, PeerEntry& e) {
    auto* f = std::get_if<PeerPath::Forwarded>(&e.path.shape);
    if (id == peer || f == nullptr || !(f->addr == left)) return;
    // An entry that records its next hop moves only if that is `peer`; one that records none moves
    // only if it uses a routing header. When neighbour 5 moves from A to B, peer 9 at A with next
    // hop 5 gets B, while peer 12 at A with next hop 7 stays.
    if (f->next_hop ? *f->next_hop != peer : !f->routing_header) return;
    f->addr = now;
    moved.push_back(id);
  });
  // Done after the walk, so no peer table shard is held while a `peer_addrs` shard is locked.
  for (NodeId id : moved) {
    peer_addrs->with_mut(id, [&](PeerAddr& a) {
      if (a == left) a = now;
    });
  }
  routes->move_next_hop(left, now);
  return moved.size();
}

void SessionLayer::forget_left_address(NodeId peer, const PeerAddr& left, const PeerAddr& now) {
  if (left == now) return;
  addr_owners->remove_if(left, [&](NodeId owner) { return owner == peer; });
}

void SessionLayer::forget_addresses(NodeId peer, const PeerAddr& addr) {
  // Remembered only if the peer owned the address, since move_through_neighbour later uses it to
  // find what was routed through this neighbour.
  if (addr_owners->remove_if(addr, [&](NodeId owner) { return owner == peer; })) {
    departed_neighbours.put(peer, addr);
  }
  peer_addrs->remove(peer);
}

std::optional<uint64_t> SessionLayer::org_routing_step_locked() {
  // Each pinned node is looked up in the peer table, and one without an entry yields no view.
  return org_routing.on_session_change(identity_pins->pinned_entities, [this](NodeId n) {
    return peers->with(n, [](const PeerEntry& e) {
      return PeerRoutingView{e.node_id, e.path.is_forwarded(), e.session->session_id()};
    });
  });
}

}  // namespace zev
