// The receiving side of routed handshake packets addressed to this node:
// message 2 of a handshake this node initiated completes the waiting
// connect; otherwise the packet is message 1 of a peer's handshake, which is
// answered, registered and replied to through the mesh.
#pragma once

#include "core/zori/dispatch_context.h"
#include "core/zori/peer_addr.h"
#include "platform/bytes.h"
#include "wire/routing_header.h"

namespace zev {

void routed_handshake_respond(ByteSpan payload, const RoutingHeader& header, const PeerAddr& from,
                              DispatchContext& node);

}  // namespace zev
