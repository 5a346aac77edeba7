// Wiring the inbound path into a built node: the context its receive loops
// run with, and the loops themselves on the node's socket and relay queue.
#pragma once

#include <memory>

#include "core/identity/identity_proof.h"
#include "core/zori/inbound/inbound_context.h"
#include "core/zori/node.h"
#include "platform/task.h"

namespace zev {

class InboundEgress;

// Tables the inbound path shares with the egress side; created here when
// not given.
struct SharedInboundTables {
  std::shared_ptr<PartitionedPeers> partitioned;
  std::shared_ptr<ProximityGraph> proximity;
};

// One context per node; its copies (one per receive loop) share every
// table. The tables of neighbouring subsystems that the node does not hold
// yet (relay registry, keep-alive observers, handshake inboxes, protected
// forwarding, the arms) are created here, empty.
InboundContext make_inbound_context(const ZoriNode& node, std::shared_ptr<InboundEgress> egress,
                                    SharedInboundTables shared = {});

// Installs the identity-proof arm over the node's verifier host, challenge
// table, pins and prover legs; `auth_failures` may be null (no lockout).
void install_identity_proof_arm(InboundContext& context, const ZoriNode& node,
                                std::shared_ptr<AuthFailureGate> auth_failures);

// Spawns the socket receive loop on the calling thread's runtime; it ends
// with the node's shutdown signal.
JoinHandle<void> spawn_zori_receive_loop(const ZoriNode& node, InboundContext context);

}  // namespace zev
