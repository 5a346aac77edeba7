/*
 * Builds nodes on one shared clock and runtime, writes their sessions straight into each other's
 * tables, and moves datagrams between their sockets. Links have to be installed before the rounds
 * that depend on them. A round gives the nodes that are up a liveness pass each, then pumps
 * received datagrams through the inbound routing, whose replies and forwards land in other nodes'
 * sockets, until traffic dies down.
 */
#include "mesh_support.h"

#include "core/zori/egress/liveness.h"
#include "core/zori/inbound/route_inbound.h"
#include "core/zori/peer_session.h"
#include "core/zori/zori_test_support.h"
#include "egress_test_support.h"

namespace zev::egress_test {

Mesh::Mesh(size_t count, Duration clock_start)
    : clock(Instant{} + clock_start, WallTime{} + std::chrono::seconds(1'700'000'000)),
      rt(make_runtime()) {
  for (size_t i = 0; i < count; ++i) {
    MeshNode n;
    // Ids start at 1 because node() looks up index id - 1.
    n.id = i + 1;
    n.socket = bind_loopback(*rt);
    n.addr = PeerAddr::udp(local_addr(*n.socket));
    EgressSettings s;
    s.node_id = n.id;
    EgressParts parts;
    parts.sessions = zori_test::make_layer(clock, n.id, n.id);
    parts.socket = n.socket;
    ProximitySettings ps;
    ps.own_identity = proximity_id_of(n.id);
    ps.forward_budget = 4;
    parts.proximity = std::make_shared<ProximityGraph>(ps);
    n.egress = make_egress_node(s, std::move(parts), clock, *rt);
    n.dispatch.settings.node_id = n.id;
    n.dispatch.runtime = rt.get();
    // The dispatch context holds plain pointers to the mesh's clock and runtime. Both members are
    // declared before the nodes, so they are destroyed after them.
    n.dispatch.clock = &clock;
    join_egress(n.dispatch, n.egress);
    nodes.push_back(std::move(n));
  }
}

Mesh::~Mesh() = default;

void Mesh::link(NodeId a, NodeId b) {
  auto keys = zori_test::handshake_keys(a, b);
  // Fills in one direction only: what self knows of other. The two calls below swap the roles and
  // take opposite halves of the same key pair, so each side can read the other.
  auto install = [&](MeshNode& self, MeshNode& other, const SessionKeys& k) {
    auto session = PeerSession::create(k, other.addr, 4, false, clock);
    SessionLayer& l = *self.egress->sessions;
    session->streams().set_shut_window_reopen_after(l.shut_window_reopen_after);
    l.peers->insert(other.id,
                    PeerEntry{PeerPath::direct(other.addr), session, other.id, {}, std::nullopt});
    l.session_index->insert(k.session_id, other.id);
    l.addr_owners->insert(other.addr, other.id);
    self.egress->routes->update_direct_adjacency_routes(other.id, other.addr);
    self.egress->detector->record_heartbeat(other.id, other.addr, k.session_id);
  };
  install(node(a), node(b), keys.initiator);
  install(node(b), node(a), keys.responder);
}

void Mesh::link_routed(NodeId a, NodeId b, NodeId via) {
  auto keys = zori_test::handshake_keys(a, b);
  const PeerAddr hop = node(via).addr;
  // Unlike link, this adds no address owner and no direct route: hop is the address of via, and
  // claiming it for other would be wrong.
  auto install = [&](MeshNode& self, MeshNode& other, const SessionKeys& k) {
    auto session = PeerSession::create(k, hop, 4, false, clock);
    SessionLayer& l = *self.egress->sessions;
    session->streams().set_shut_window_reopen_after(l.shut_window_reopen_after);
    l.peers->insert(other.id, PeerEntry{PeerPath::forwarded(via, hop, true), session, other.id, {},
                                        std::nullopt});
    l.session_index->insert(k.session_id, other.id);
    self.egress->detector->record_heartbeat(other.id, hop, k.session_id);
  };
  install(node(a), node(b), keys.initiator);
  install(node(b), node(a), keys.responder);
}

size_t Mesh::pump(NodeId id, std::chrono::milliseconds first_wait) {
  MeshNode& n = node(id);
  size_t handled = 0;
  auto wait = first_wait;
  while (auto got = receive(*n.socket, wait)) {
    // Only the first receive may wait; the rest take what is already there.
    wait = std::chrono::milliseconds(0);
    ++handled;
    route_inbound_datagram(SharedBytes::copy_of(got->bytes), PeerAddr::udp(got->from), n.dispatch);
  }
  return handled;
}

void Mesh::settle() {
  // Quiet once every node found nothing for a few rounds of short waits
  // (tasks the handlers spawned may still be sending).
  for (int quiet = 0; quiet < 3;) {
    size_t handled = 0;
    for (auto& n : nodes) {
      // With datagrams in the first sweep only, the waits are 0, 0, 5 and 5 ms; traffic in a later
      // sweep starts the count of quiet ones again.
      if (!n.down) handled += pump(n.id, std::chrono::milliseconds(quiet == 0 ? 0 : 5));
    }
    quiet = handled == 0 ? quiet + 1 : 0;
  }
}

void Mesh::round() {
  for (auto& n : nodes) {
    if (n.down) continue;
    auto r = rt->block_on(run_liveness_pass(n.egress->liveness));
    (void)r;
  }
  settle();
}

void Mesh::run(int rounds, Duration step) {
  for (int i = 0; i < rounds; ++i) {
    // Time moves before the passes, so they see the silence that this step adds.
    clock.advance(step);
    round();
  }
}

}  // namespace zev::egress_test
