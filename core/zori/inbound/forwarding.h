// Packets for other nodes: legacy routed packets are relayed with their
// routing header advanced; route-hop envelopes are verified with the
// ingress session's key, checked against both peers' subnet rights and
// wrapped anew for the egress session. Nothing here waits: a send that
// cannot go at once is lost like a datagram.
#pragma once

#include "core/zori/dispatch_context.h"
#include "core/zori/peer_addr.h"
#include "wire/routing_header.h"
#include "wire/shared_bytes.h"

namespace zev {

// `exclusive`: nothing else reads the datagram, so the header may be
// rewritten in place.
void relay_legacy_routed_packet(const SharedBytes& datagram, bool exclusive,
                                const RoutingHeader& header, DispatchContext& node);

void forward_route_hop_envelope(const SharedBytes& datagram, const PeerAddr& source,
                                DispatchContext& node);

}  // namespace zev
