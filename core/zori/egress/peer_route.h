// Where a control frame or retransmission for a peer goes: its address, and
// the routing header in front of every packet when the peer is reached
// through another node.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "core/identity/entity.h"
#include "core/zori/peer_addr.h"
#include "core/zori/session_tables.h"
#include "platform/bytes.h"
#include "wire/packet.h"
#include "wire/packet_builder.h"
#include "wire/routing_header.h"
#include "wire/shared_bytes.h"

namespace zev {

struct PeerRoute {
  bool routed = false;       // packets carry an 18-byte routing header
  NodeId destination = 0;    // the header's destination (routed only)
  uint32_t source_id = 0;    // low 32 bits of this node's NodeId
  PeerAddr address;          // handed to the transport

  // TTL 8, hop count 0, flags 0, the reserved byte 0.
  std::optional<RoutingHeader> header() const;
  bool operator==(const PeerRoute&) const = default;
};

inline uint32_t routing_id_of(NodeId node) { return static_cast<uint32_t>(node); }

// The route of a peer entry: a Direct path (relayed or not) unrouted; a
// forwarded path at its address, routed when the entry says so.
PeerRoute route_to_peer(const PeerEntry& entry, uint32_t routing_id);

// The route of a session's peer towards `addr`: the peer entry's route when
// its address is `addr`, otherwise an unrouted route straight to `addr`.
PeerRoute route_towards(const PeerTable& peers, std::optional<NodeId> peer, const PeerAddr& addr,
                        uint32_t routing_id);

// Seals one packet for the route (with its routing header in the same buffer
// when routed).
SharedBytes seal_for_route(PacketBuilder& builder, const PeerRoute& route, StreamId stream_id,
                           uint64_t seq, std::span<const ByteSpan> events, uint8_t flags,
                           SubprotocolId subprotocol);

}  // namespace zev
