// Wiring the inbound path into a built node: the identity-proof arm, and the
// socket receive loop on the node's socket.
#pragma once

#include <memory>

#include "core/identity/identity_proof.h"
#include "core/zori/dispatch_context.h"
#include "platform/task.h"

namespace zev {

class ZoriNode;

// Installs the identity-proof arm over the node's verifier host, challenge
// table, pins and prover legs; `auth_failures` may be null (no lockout).
void install_identity_proof_arm(DispatchContext& context, const ZoriNode& node,
                                std::shared_ptr<AuthFailureGate> auth_failures);

// Spawns the socket receive loop on the calling thread's runtime; it ends
// with the node's shutdown signal.
JoinHandle<void> spawn_zori_receive_loop(const ZoriNode& node, DispatchContext context);

}  // namespace zev
