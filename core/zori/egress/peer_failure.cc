#include "core/zori/egress/peer_failure.h"

#include "core/zori/egress/pingwave_waves.h"
#include "core/zori/egress/route_withdraw_arm.h"
#include "platform/log.h"
#include "platform/log_targets.h"
#include "platform/runtime.h"

namespace zev {

void on_peer_failure(EgressNode& node, const LivenessEvent& event) {
  const NodeId f = event.node;
  const PeerFailureHooks& h = node.hooks;
  // 1. Sensing reached through the peer (when sensing runs on the node).
  if (h.sensing_loss) {
    auto addr = node.sessions->peers->with(f, [](const PeerEntry& e) { return e.path.addr(); });
    h.sensing_loss(f, addr);
  }
  // 2. Routes through it.
  node.reroute->remove_failed_peer(f, event.session_id, event.sequence);
  // 3. Channel rosters.
  if (h.evict_from_channels) {
    const size_t channels = h.evict_from_channels(f);
    if (channels > 0) {
      ZEV_LOG_DEBUG(kLogZori, "roster: evicted failed peer from channels",
                    log_field("node_id", log_hex(f)), log_field("channels", channels));
    }
  }
  // 4-7. Per-peer records, identity, capabilities, channel credentials.
  if (h.forget_peer_records) h.forget_peer_records(f);
  if (h.release_identity) h.release_identity(f);
  if (h.remove_capabilities) h.remove_capabilities(f);
  if (h.forget_channel_state) h.forget_channel_state(f);
  // 8. Neighbours hear that f is gone (the broadcast runs on its own).
  if (node.settings.route_withdraw_enabled && node.runtime) {
    if (auto self = node.self.lock()) {
      spawn(*node.runtime, broadcast_route_withdrawal(self, f, std::nullopt));
    }
  }
  // 9. The link from this node to f.
  if (node.proximity) {
    node.proximity->drop_candidate(proximity_id_of(node.settings.node_id), proximity_id_of(f));
  }
  // 10. A later direct-path upgrade towards f starts afresh.
  if (h.forget_direct_upgrade) h.forget_direct_upgrade(f);
}

void on_peer_recovery(const std::shared_ptr<EgressNode>& node, const LivenessEvent& event) {
  node->reroute->install_recovered_route(event.node, event.session_id, event.sequence);
  schedule_pingwave_burst(node, 0);
  if (node->hooks.sensing_wakeup) node->hooks.sensing_wakeup();
}

}  // namespace zev
