/*
 * Connects a built node to its receive path by filling the identity-proof arm's tables from the
 * node and by spawning the loop that reads its socket.
 */
#include "core/zori/inbound/node_inbound.h"

#include "core/zori/egress/batch_grants.h"
#include "core/zori/egress/egress_node.h"
#include "core/zori/inbound/identity_proof_arm.h"
#include "core/zori/inbound/receive_loops.h"
#include "core/zori/node.h"
#include "core/zori/session_tables.h"
#include "core/zori/transport.h"
#include "platform/runtime.h"

namespace zev {

void install_identity_proof_arm(DispatchContext& context, const ZoriNode& node,
                                std::shared_ptr<AuthFailureGate> auth_failures) {
  IdentityTables t;
  t.challenges = node.pending_challenges();
  t.pins = node.session_layer()->identity_pins;
  t.replies = node.prover_tables();
  t.auth_failures = std::move(auth_failures);
  context.arms->install(kIdentityProofSubprotocol,
                        std::make_shared<IdentityProofArm>(node.keypair()->entity_id(), std::move(t),
                                                           node.identity_host()));
}

JoinHandle<void> spawn_zori_receive_loop(const ZoriNode& node, DispatchContext context) {
  const auto& transport = node.transport();
  // The aliasing constructor points at the socket but shares ownership of the transport, so the
  // transport lives as long as the loop holds this pointer.
  std::shared_ptr<asio::ip::udp::socket> socket(transport, &transport->socket());
  // The context's own runtime is preferred to the calling thread's, and is read before the context
  // is moved into the loop.
  Runtime* rt = context.runtime ? context.runtime : Runtime::current();
  if (!rt) bug("spawn_zori_receive_loop called outside the async runtime");
  // Stays null for a node without egress.
  std::shared_ptr<const BatchGrants> grants;
  if (const std::shared_ptr<EgressNode>& egress = node.egress()) {
    grants = std::make_shared<BatchGrants>(BatchGrants{egress->stream_control, egress->grants});
  }
  return spawn(*rt, zori_receive_loop(std::move(context), std::move(socket), node.shutdown_signal(),
                                      std::move(grants)));
}

}  // namespace zev
