// Sending one control frame towards a node one hop at a time, without the
// caller waiting for the network: the packet is sealed for the session of
// the next hop and sent at once, or by a detached task when the socket is
// full. The sensing subprotocols use it.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>

#include "core/zori/egress/egress_node.h"
#include "core/zori/peer_session.h"
#include "wire/shared_bytes.h"
#include "wire/stream.h"

namespace zev {

struct BuiltPacket {
  SharedBytes datagram;
  PeerAddr path;
  std::shared_ptr<PeerSession> session;
  StreamId stream = 0;
  uint64_t seq = 0;
  // Holds no window bytes: releasing it only rolls the sequence back.
  std::optional<StreamCreditGuard> reservation;
};

// Seals `payload` as the single event of one packet of `subprotocol` on
// `stream` of the next hop's session towards `dest` (the destination itself
// when it is a peer with a path). Nothing when the payload does not fit one
// packet (kMaxChunk bytes), there is no usable path, the path is cut off,
// its address is unknown or this node's own, or the next hop has no live
// session.
std::optional<BuiltPacket> build_sensing_packet(const EgressNode& node, NodeId dest,
                                                StreamId stream, SubprotocolId subprotocol,
                                                ByteSpan payload);

// Sends a built datagram; a failed send releases the reservation.
asio::awaitable<void> detached_peer_send(Transport transport, SharedBytes datagram, PeerAddr path,
                                         std::optional<StreamCreditGuard> reservation);

// build_sensing_packet, then the send: at once when the socket has room,
// else by a detached task; nothing is logged either way.
void spawn_frame_send(const std::shared_ptr<EgressNode>& node, NodeId dest, StreamId stream,
                      SubprotocolId subprotocol, ByteSpan payload);

}  // namespace zev
