// Joins a node's sensing state to the node: the state built from the
// node's configuration, the 0x0C02 and 0x0C03 arms, the liveness pass's
// upkeep, the loss reaction on peer failure and route withdrawal, and the
// provider's delivery task.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "core/sensing/provider_choice.h"
#include "core/sensing/sensing_state.h"
#include "platform/duration.h"
#include "platform/runtime_fwd.h"

namespace zev {

class ZoriNode;

// The sensing settings the node configuration does not carry.
struct SensingOptions {
  // Lets a peer claim the owner root as a registration's audience; believed
  // only from a peer whose verified ownership projection names this node's
  // installed org.
  bool owner_root_switch = false;
  // The coalescing role's ttl ceiling; absent, the node keeps no leader state.
  std::optional<WideDuration> leader_ttl_ceiling;
  LeaderLimits leader_limits{3, 1, 8, 64};
};

// The sensing settings of the node: the switch, the 30-second value as the
// soft-state ttl, the count value as continuity multiplier, the table
// capacity as the per-peer cap, the sensing entity id (else the node's own)
// as owner root.
SensingSettings node_sensing_settings(const ZoriNode& node, const SensingOptions& options);

// Builds the node's sensing state and installs it. A node whose switch and
// delivery parameter are both set is a provider: its origin stream table has
// the node id as origin, the delivery period as floor and the wall clock's
// nanoseconds as incarnation. Null when the switch is off: the arms are then
// not installed and both subprotocols are dropped as unknown.
std::shared_ptr<SensingState> install_sensing(ZoriNode& node, const SensingOptions& options = {});

// Spawns a provider's delivery task on `rt`; it ends with the node's
// shutdown. Nothing for a node that is not a provider.
void spawn_sensing_delivery(Runtime& rt, ZoriNode& node, const std::shared_ptr<SensingState>& sensing);

}  // namespace zev
