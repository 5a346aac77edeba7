// A received mesh packet after the header check.
#pragma once

#include <cstddef>
#include <optional>

#include "core/zori/inbound/open_ahead.h"
#include "core/zori/peer_addr.h"
#include "wire/packet.h"
#include "wire/shared_bytes.h"

namespace zev {

struct InboundPacket {
  PacketHeader header;  // every field as received
  // Every byte after the 68-byte header (tag included), not trimmed to the
  // header's payload length; a slice of the datagram.
  SharedBytes payload;
  PeerAddr source;
  // Nothing but this packet reads the datagram's bytes, so opening may
  // decrypt them in place; otherwise it decrypts a copy.
  bool exclusive = false;
  // Set when the receive loop already opened the payload in place.
  std::optional<OpenedAhead> opened;
};

// The packet that starts `offset` bytes into the datagram, or nothing when
// the header check refuses it.
std::optional<InboundPacket> parse_inbound_packet(const SharedBytes& datagram, size_t offset,
                                                  const PeerAddr& source, bool exclusive);

}  // namespace zev
