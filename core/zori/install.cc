#include "core/zori/install.h"

#include "core/zori/protected_calls.h"

namespace zev {

InstallOutcome install_session(SessionLayer& layer, NodeId peer, const PeerPath& path,
                               const SessionKeys& keys,
                               const std::optional<ByteArray<32>>& handshake_hash,
                               std::optional<SessionId> expected_session) {
  std::unique_lock install(layer.install_lock);
  std::unique_lock stripe(layer.stripe_for(peer));

  std::shared_ptr<PeerSession> session = PeerSession::create(
      keys, path.addr(), layer.builder_pool_size, layer.reliable_control_streams, *layer.clock,
      layer.max_streams);
  session->streams().set_upkeep_wake(layer.stream_upkeep);
  session->streams().set_shut_window_reopen_after(layer.shut_window_reopen_after);
  if (handshake_hash) session->set_handshake_hash(*handshake_hash);

  InstallOutcome out;
  out.session_id = session->session_id();

  // Swap the entry under the shard's write lock; the old entry is kept to be
  // retired and dropped after the lock.
  bool abandon = false;
  std::optional<PeerEntry> old;
  layer.peers->write_shard(layer.peers->shard_index(peer), [&](auto& m) {
    auto it = m.find(peer);
    if (it == m.end()) {
      if (expected_session) {
        abandon = true;
        return;
      }
      m.emplace(peer, PeerEntry{path, session, peer, keys.remote_static, std::nullopt});
      return;
    }
    PeerEntry& e = it->second;
    if (expected_session && e.session->session_id() != *expected_session) {
      abandon = true;
      return;
    }
    old.emplace(e);
    e.path = path;
    e.session = session;
    e.node_id = peer;
    e.remote_static_pub = keys.remote_static;
    e.initiator_ephemeral.reset();
  });
  if (abandon) {
    stripe.unlock();
    session.reset();
    return out;
  }

  if (old) layer.uncount_entry(*old);
  layer.peer_addrs->insert(peer, path.addr());
  // A neighbour answering straight from a new path takes along what went
  // through it, also when its earlier entry already went.
  if (const auto* f = path.forwarded_part(); f && !f->routing_header && !f->next_hop) {
    layer.move_through_neighbour(
        peer, old ? std::optional<PeerAddr>(old->path.addr()) : std::nullopt, path.addr());
  }
  if (old) layer.forget_left_address(peer, old->path.addr(), path.addr());
  // An answer that came straight back (no routing header, no next hop)
  // shows which node answers at the address.
  if (const auto* f = path.forwarded_part(); f && !f->routing_header && !f->next_hop) {
    layer.addr_owners->insert(f->addr, peer);
  }

  if (old) {
    const SessionId old_id = old->session->session_id();
    protected_call_registry(layer.node_instance)
        ->retire_previous(SessionIncarnation{peer, old_id, old->session->handshake_hash()});
    layer.session_index->remove_if(old_id, [&](NodeId owner) { return owner == peer; });
  }
  layer.session_index->insert(out.session_id, peer);
  purge_peer_entries(*layer.peer_cleanup, peer);
  out.route_generation = layer.routes->upsert_forwarded(peer, path.addr());
  // A peer that answered from its own address is a neighbour: its own route
  // and address let route repair find what goes through it when it fails,
  // as the responder's registration does on the other side.
  if (const auto* f = path.forwarded_part(); f && !f->routing_header && !f->next_hop) {
    out.route_generation = layer.routes->update_direct_adjacency_routes(peer, f->addr);
  }
  old.reset();
  stripe.unlock();
  out.installed = true;

  std::optional<uint64_t> generation = layer.org_routing_step_locked();
  install.unlock();
  layer.org_notifier->notify_session_event(generation.value_or(UINT64_MAX));
  return out;
}

}  // namespace zev
