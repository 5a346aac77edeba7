// Traffic of the blind relays this node is registered with arrives on the
// same UDP socket as mesh traffic: Data frames carry a peer's datagram behind
// a 5-byte wrapper, every other relay message belongs to the relay client.
// The message formats are wire/relay_frame.h's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "core/zori/counted_map.h"
#include "platform/socket_addr.h"
#include "core/zori/peer_addr.h"
#include "platform/bytes.h"
#include "platform/sharded_map.h"
#include "wire/relay_frame.h"
#include "wire/shared_bytes.h"

namespace zev {

// This node's client of one relay, as the receive path sees it. Both offers
// return at once; false when the queue is full, closed or absent.
class RelayClientInbox {
 public:
  virtual ~RelayClientInbox() = default;
  // Every decoded relay message but Data and SpliceOffer.
  virtual bool offer_message(BlindRelayMessage message) = 0;
  // The token of a SpliceOffer.
  virtual bool offer_splice_token(const RelaySpliceToken& token) = 0;
};

// Relays this node is registered with, by their UDP socket address.
using RelayRegistry = CountedMap<SocketAddr, std::shared_ptr<RelayClientInbox>>;

struct RoutableDatagram {
  SharedBytes bytes;
  PeerAddr source;
};

// Data frames from a registered relay come back unwrapped with a Relayed
// source; other relay messages go to the relay client and give nothing (an
// undecodable one is dropped); everything else comes back unchanged.
std::optional<RoutableDatagram> unwrap_relay_datagram(SharedBytes datagram, PeerAddr source,
                                                      const RelayRegistry& relays);

}  // namespace zev
