/*
 * Splits a datagram, from a given offset on, into a checked header and a slice holding the rest.
 */
#include "core/zori/inbound/inbound_packet.h"

namespace zev {

std::optional<InboundPacket> parse_inbound_packet(const SharedBytes& datagram, size_t offset,
                                                  const PeerAddr& source, bool exclusive) {
  // Subspan needs an offset inside the datagram; one equal to its size leaves an empty span.
  if (offset > datagram.size()) return std::nullopt;
  auto header = PacketHeader::parse(datagram.span().subspan(offset));
  if (!header) return std::nullopt;
  const size_t body = offset + kPacketHeaderSize;
  return InboundPacket{*header, datagram.slice(body, datagram.size() - body), source, exclusive};
}

}  // namespace zev
