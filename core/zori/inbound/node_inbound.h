// Wiring the inbound path into a built node: the context its receive loops
// run with, and the loops themselves on the node's socket and relay queue.
#pragma once

#include <memory>

#include "core/zori/inbound/inbound_context.h"
#include "core/zori/node.h"
#include "platform/task.h"

namespace zev {

class InboundEgress;

// One context per node; its copies (one per receive loop) share every
// table. The tables of neighbouring subsystems that the node does not hold
// yet (relay registry, keep-alive observers, handshake inboxes, proximity
// graph, protected forwarding, the arms) are created here, empty.
InboundContext make_inbound_context(const ZoriNode& node, std::shared_ptr<InboundEgress> egress);

// Spawns the socket receive loop on the calling thread's runtime; it ends
// with the node's shutdown signal.
JoinHandle<void> spawn_zori_receive_loop(const ZoriNode& node, InboundContext context);

}  // namespace zev
