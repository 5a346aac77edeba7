// A pingwave heard from a neighbour: recorded in the proximity graph, the
// neighbour offered as a route towards the origin, and the wave passed on to
// the other peers while its forward budget lasts. Only a wave from the
// sender's current address, one its session lately heard authenticated
// traffic from, is taken; others are counted and dropped.
#pragma once

#include "core/zori/dispatch_context.h"
#include "core/zori/peer_addr.h"
#include "platform/bytes.h"

namespace zev {

// `wave` is the 72-byte datagram; `sender` the node the address table names
// for `source`.
void handle_pingwave(ByteSpan wave, NodeId sender, const PeerAddr& source, DispatchContext& node);

}  // namespace zev
