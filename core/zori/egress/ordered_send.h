// The ordered send of the packets the inbound path builds in answer to one
// received frame: already sealed, sent to one peer one after the other, in
// list order, so a later answer never overtakes an earlier one.
#pragma once

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/zori/egress/transport.h"
#include "core/identity/entity.h"
#include "core/zori/peer_addr.h"
#include "platform/bytes.h"
#include "wire/packet.h"
#include "wire/routing_header.h"
#include "wire/shared_bytes.h"
#include "wire/stream.h"

namespace zev {

// One sealed datagram with the control-stream charge it carries, if any:
// kept when the datagram is sent, given back when it is not.
struct OrderedPacket {
  SharedBytes datagram;
  std::optional<StreamCreditGuard> credit;
};

// Sends each packet to `path` (a copy of the transport shares its socket
// and tunnels) in list order, behind `route` when one is
// given. A failed send is dropped without a log and the next packet still
// goes; each success adds 1 to `sent`. Every packet is released after its
// send.
asio::awaitable<void> send_ordered_packets(Transport transport, PeerAddr path,
                                           std::optional<RoutingHeader> route,
                                           std::vector<OrderedPacket> packets,
                                           std::shared_ptr<std::atomic<uint64_t>> sent);

struct EgressNode;

// Seals `answers` (the events answering one frame received from `peer`) on
// the peer's control stream of `subprotocol` and sends them in order with
// send_ordered_packets from a task of their own. Nothing is sent to a peer
// without a session or whose path is cut off.
void spawn_frame_answers(const std::shared_ptr<EgressNode>& node, NodeId peer,
                         SubprotocolId subprotocol, std::vector<Bytes> answers);

}  // namespace zev
