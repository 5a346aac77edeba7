/*
 * Turns a peer entry or a bare address into a PeerRoute, and seals packets to match it. The
 * presence of a header decides between the routed and the plain builder call, so callers need not
 * distinguish the two.
 */
#include "core/zori/egress/peer_route.h"

namespace zev {

std::optional<RoutingHeader> PeerRoute::header() const {
  if (!routed) return std::nullopt;
  RoutingHeader h;
  h.destination = destination;
  h.source_id = source_id;
  h.ttl = kDefaultTtl;
  return h;
}

PeerRoute route_to_peer(const PeerEntry& entry, uint32_t routing_id) {
  PeerRoute r;
  r.source_id = routing_id;
  r.address = entry.path.addr();
  // A forwarded path can still be unrouted: `routed` follows the entry's own flag, and header()
  // then ignores the destination.
  if (const auto* f = entry.path.forwarded_part()) {
    r.routed = f->routing_header;
    r.destination = entry.node_id;
  }
  return r;
}

PeerRoute route_towards(const PeerTable& peers, std::optional<NodeId> peer, const PeerAddr& addr,
                        uint32_t routing_id) {
  if (peer) {
    auto found = peers.with(*peer, [&](const PeerEntry& e) { return route_to_peer(e, routing_id); });
    // If the entry now points to another address, its routing header would not fit `addr`, so the
    // plain route below is used.
    if (found && found->address == addr) return *found;
  }
  PeerRoute direct;
  direct.source_id = routing_id;
  direct.address = addr;
  return direct;
}

SharedBytes seal_for_route(PacketBuilder& builder, const PeerRoute& route, StreamId stream_id,
                           uint64_t seq, std::span<const ByteSpan> events, uint8_t flags,
                           SubprotocolId subprotocol) {
  if (auto h = route.header()) {
    return builder.build_subprotocol_routed(*h, stream_id, seq, events, flags, subprotocol);
  }
  return builder.build_subprotocol(stream_id, seq, events, flags, subprotocol);
}

}  // namespace zev
