/*
 * Collects what the NAT code needs of a node into a NatNode and answers its questions about peers:
 * where one is reached directly and what it announced. The capability fold and the egress are held
 * weakly and locked for each use, so once they are gone a lookup comes back empty and a send fails
 * or is skipped. Reflex and rendezvous messages leave through the two send helpers, one awaited
 * for its error text, the other detached.
 */
#include "core/nat/nat_traversal.h"

#include "core/capabilities/capability_fold.h"
#include "core/nat/port_mapper_task.h"
#include "core/zori/egress/egress_node.h"
#include "core/zori/egress/send_packet.h"
#include "core/zori/node.h"
#include "core/zori/session_tables.h"
#include "core/zori/transport.h"
#include "platform/runtime.h"

// GCC 12 pairs asio's coroutine-frame operator new and delete wrongly after
// inlining and warns about a mismatch that does not exist.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zev {

NatTraversal::NatTraversal(NodeId own, Clock& clock, const NatTraversalSettings& s,
                           std::optional<SocketAddr> reflex_override_addr,
                           std::shared_ptr<KeepAliveObservers> observers)
    : settings(s),
      state(reflex_override_addr),
      upgrade_states(std::make_shared<UpgradeStates>(own, clock)),
      keepalive_observers(std::move(observers)),
      port_map_status(std::make_shared<PortMapStatus>()) {}

std::optional<SocketAddr> direct_udp_addr(const PeerPath& path) {
  const PeerAddr& a = path.addr();
  if (!a.is_udp()) return std::nullopt;
  // With a next hop or a routing header the UDP address does not lead straight to the peer, so it
  // must not be taken for the peer's own.
  if (const auto* f = path.forwarded_part(); f && (f->next_hop || f->routing_header)) {
    return std::nullopt;
  }
  return a.socket_addr();
}

std::optional<SocketAddr> NatNode::direct_addr_of(NodeId peer) const {
  // The path is returned by value, so it stays usable after the table access ends.
  auto path = sessions->peers->with(peer, [](const PeerEntry& e) { return e.path; });
  if (!path) return std::nullopt;
  return direct_udp_addr(*path);
}

std::optional<SocketAddr> NatNode::announced_reflex_of(NodeId peer) const {
  auto fold = capabilities.lock();
  if (!fold) return std::nullopt;
  return fold->announced_reflex(peer);
}

std::optional<ByteArray<32>> NatNode::announced_noise_key_of(NodeId peer) const {
  auto fold = capabilities.lock();
  if (!fold) return std::nullopt;
  auto entry = fold->find_entry(FoldKey{0, peer});
  if (!entry) return std::nullopt;
  return entry->attributes.noise_pubkey;
}

NatClass NatNode::peer_nat_class(NodeId peer) const {
  auto fold = capabilities.lock();
  if (!fold) return NatClass::Unknown;
  return nat_class_from_tags(fold->tags_of(peer));
}

bool NatNode::is_blocked(const PeerAddr& a) const { return blocked && blocked->contains(a); }

NatNode nat_node_of(const ZoriNode& node) {
  NatNode n;
  n.node_id = node.node_id();
  n.bound = node.local_addr();
  n.clock = &node.clock();
  n.nat = node.nat();
  n.sessions = node.session_layer();
  n.egress = node.egress();
  // The egress is dereferenced here, so the node must still have one; the blocked set is then
  // shared and does not depend on the weak egress pointer.
  n.blocked = node.egress()->partitioned;
  n.capabilities = node.folds().capability;
  // The runtime current at this call; the rendezvous code starts no tasks when it is null.
  n.runtime = Runtime::current();
  return n;
}

asio::awaitable<Status<std::string>> send_nat_event(std::weak_ptr<EgressNode> weak, NodeId peer,
                                                    SubprotocolId subprotocol, Bytes event) {
  // Locked when the coroutine runs and held across the send, so the egress lives until the send
  // ends.
  auto egress = weak.lock();
  if (!egress) co_return err(std::string("node is gone"));
  auto sent = co_await send_packet(egress, peer, subprotocol, std::move(event));
  if (!sent.ok()) co_return err(sent.error().message());
  co_return Status<std::string>();
}

void spawn_nat_event(const NatNode& node, NodeId peer, SubprotocolId subprotocol, Bytes event) {
  auto egress = node.egress.lock();
  if (!egress) return;
  spawn_control_frame(egress, peer, subprotocol, std::move(event));
}

}  // namespace zev
