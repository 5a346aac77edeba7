// Stream data packets and their retained copies. The first send and every
// retransmission seal through seal_stream_packet from the same header
// fields, so a retransmission repeats the first header but for its nonce.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/zori/egress/peer_route.h"
#include "platform/bytes.h"
#include "wire/packet.h"
#include "wire/packet_builder.h"
#include "wire/reliability.h"
#include "wire/shared_bytes.h"

namespace zev {

// The migration subprotocol's reliable stream: its packets are 0x0500
// frames, first sent and retransmitted alike, not stream data.
inline constexpr StreamId kMigrationStream = 0x10500;

// The copy a reliable stream keeps for retransmission.
RetainedPacketRef make_retained_packet(std::vector<SharedBytes> events, uint64_t seq,
                                       RetainedHeader header);

// Seals one packet of stream data (subprotocol 0; 0x0500 on the migration
// stream) for the route with the header's flags, multi-packet fields and
// hashes. The builder's own hashes
// are as before afterwards: it goes back to a pool shared with other senders.
SharedBytes seal_stream_packet(PacketBuilder& builder, const PeerRoute& route, StreamId stream_id,
                               uint64_t seq, std::span<const ByteSpan> events,
                               const RetainedHeader& header);

}  // namespace zev
