#include "core/zori/inbound/node_inbound.h"

#include "core/zori/inbound/identity_proof_arm.h"
#include "core/zori/inbound/proximity_graph.h"
#include "core/zori/inbound/receive_loops.h"
#include "core/zori/session_tables.h"
#include "core/zori/transport.h"
#include "platform/runtime.h"

namespace zev {

InboundContext make_inbound_context(const ZoriNode& node, std::shared_ptr<InboundEgress> egress,
                                    SharedInboundTables shared) {
  InboundContext c;
  const ZoriNodeConfig& cfg = node.config();
  c.settings.node_id = node.node_id();
  c.settings.session_timeout = cfg.session_timeout.to_runtime();
  c.settings.stream_idle_timeout = cfg.idle_timeout.to_runtime();
  c.settings.force_reliable = cfg.reliable_control_streams != 0;
  auto secrets = std::make_shared<HandshakeSecrets>();
  secrets->static_secret = node.noise_keypair()->secret.clone();
  secrets->psk = node.psk()->clone();
  c.secrets = std::move(secrets);
  c.sessions = node.session_layer();
  c.pending_handshakes = node.pending_handshakes();
  if (shared.partitioned) c.partitioned = std::move(shared.partitioned);
  if (shared.proximity) {
    c.proximity = std::move(shared.proximity);
  } else {
    ProximitySettings ps;
    ps.own_identity = proximity_id_of(node.node_id());
    c.proximity = std::make_shared<ProximityGraph>(ps);
  }
  c.egress = std::move(egress);
  c.runtime = Runtime::current();
  c.clock = &node.clock();
  return c;
}

void install_identity_proof_arm(InboundContext& context, const ZoriNode& node,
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

JoinHandle<void> spawn_zori_receive_loop(const ZoriNode& node, InboundContext context) {
  const auto& transport = node.transport();
  std::shared_ptr<asio::ip::udp::socket> socket(transport, &transport->socket());
  Runtime* rt = context.runtime ? context.runtime : Runtime::current();
  if (!rt) bug("spawn_zori_receive_loop called outside the async runtime");
  return spawn(*rt, zori_receive_loop(std::move(context), std::move(socket), node.shutdown_signal()));
}

}  // namespace zev
