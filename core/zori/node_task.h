// The node's long-running tasks, in the order start spawns them.
#pragma once

#include <cstdint>
#include <string_view>

namespace zev {

enum class NodeTask : uint8_t {
  ZoriReceive = 1,
  RelayReceive = 2,
  Heartbeat = 3,
  StreamWindowGrant = 4,
  StreamAckMaintenance = 5,
  RouterDispatch = 6,
  MaintenanceSweep = 7,
  ScopedExpirySweep = 8,
  OrgRoutingSupervisor = 9,
  NatReclassify = 10,
  CapabilityChangeAnnounce = 11,
  SensingDelivery = 12,
  SubscriberEviction = 13,
  PortMapper = 14,
  DirectUpgrade = 15,  // spawned by start_task after a successful start
};

// The task's name, e.g. "maintenance_sweep_task".
std::string_view node_task_name(NodeTask t);

}  // namespace zev
