/*
 * Maps each node task to a fixed name; the views point at string literals, so they stay valid for
 * the whole program.
 */
#include "core/zori/node_task.h"

namespace zev {

std::string_view node_task_name(NodeTask t) {
  // There is no default case, so compilers that check enum switches can report an enumerator added
  // without a name. A value outside the enum, such as 0, matches no case and falls through to
  // "unknown_task".
  switch (t) {
    case NodeTask::ZoriReceive: return "zori_receive_loop";
    case NodeTask::RelayReceive: return "relay_receive_loop";
    case NodeTask::Heartbeat: return "heartbeat_loop";
    case NodeTask::StreamWindowGrant: return "stream_window_grant_task";
    case NodeTask::StreamAckMaintenance: return "stream_ack_maintenance_task";
    case NodeTask::RouterDispatch: return "router_dispatch_loop";
    case NodeTask::MaintenanceSweep: return "maintenance_sweep_task";
    case NodeTask::ScopedExpirySweep: return "scoped_expiry_sweep_task";
    case NodeTask::OrgRoutingSupervisor: return "org_routing_supervisor";
    case NodeTask::NatReclassify: return "nat_reclassify_task";
    case NodeTask::CapabilityChangeAnnounce: return "capability_change_announce_task";
    case NodeTask::SensingDelivery: return "sensing_delivery_task";
    case NodeTask::SubscriberEviction: return "subscriber_eviction_task";
    case NodeTask::PortMapper: return "port_mapper_task";
    case NodeTask::DirectUpgrade: return "direct_upgrade_task";
  }
  return "unknown_task";
}

}  // namespace zev
