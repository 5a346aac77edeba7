/*
 * Seals stream packets and builds their retained copies. Sealing borrows the caller's builder: it
 * saves the builder's two hashes, sets those of the header, seals, and puts the saved ones back
 * before it returns.
 */
#include "core/zori/egress/retained_packet.h"

#include <memory>

#include "core/zori/subprotocol_table.h"

namespace zev {

RetainedPacketRef make_retained_packet(std::vector<SharedBytes> events, uint64_t seq,
                                       RetainedHeader header) {
  return std::make_shared<const RetainedPacket>(
      RetainedPacket{std::move(events), seq, std::move(header)});
}

SharedBytes seal_stream_packet(PacketBuilder& builder, const PeerRoute& route, StreamId stream_id,
                               uint64_t seq, std::span<const ByteSpan> events,
                               const RetainedHeader& header) {
  const uint16_t channel_hash = builder.channel_hash();
  const uint64_t origin_hash = builder.origin_hash();
  builder.set_channel_hash(header.channel_hash);
  builder.set_origin_hash(header.origin_hash);
  // One-shot on the builder: a build without them writes zeros.
  if (const auto& m = header.multi_packet) {
    builder.set_multi_packet(m->message_id, m->message_offset, m->flags);
  }
  // The subprotocol follows from the stream id alone, so a first send and a retransmission on the
  // same stream cannot differ in it.
  SharedBytes sealed = seal_for_route(builder, route, stream_id, seq, events, header.flags,
                                      stream_id == kMigrationStream ? subprotocol::kMigration : 0);
  builder.set_channel_hash(channel_hash);
  builder.set_origin_hash(origin_hash);
  return sealed;
}

}  // namespace zev
