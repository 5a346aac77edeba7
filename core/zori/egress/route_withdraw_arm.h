// Route withdrawals in both directions: what a node does with each 0x0C01
// event a neighbour sends, the cascade that repairs or passes on a lost
// destination, and the broadcast of a withdrawal to every peer.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "core/zori/egress/egress_node.h"

namespace zev {

// Handles each event of a 0x0C01 packet from peer `from_node`, in order.
void dispatch_route_withdraw(const std::shared_ptr<EgressNode>& node,
                             std::span<const ByteSpan> events, NodeId from_node);

// A destination lost its last route through `sender`: install a way around
// it found in the proximity graph, else tell the other peers. Releases
// one unit of the in-flight count when it ends.
asio::awaitable<void> route_withdraw_cascade(std::shared_ptr<EgressNode> node, NodeId dest,
                                             NodeId sender, PeerAddr sender_addr);

// Sends a withdrawal of `dest` (one fresh sequence) to every peer but `dest`
// and `excluded` whose path is not cut off, at most once per second per
// (dest, excluded). Returns how many went out.
asio::awaitable<size_t> broadcast_route_withdrawal(std::shared_ptr<EgressNode> node, NodeId dest,
                                                   std::optional<NodeId> excluded);

}  // namespace zev
