// Joins a node's sensing state to the node: the state built from the
// node's configuration, the 0x0C02 and 0x0C03 arms, the liveness pass's
// upkeep, the loss reaction on peer failure and route withdrawal, and the
// provider's delivery task.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "core/sensing/sensing_state.h"
#include "platform/runtime_fwd.h"
#include "platform/task.h"

namespace zev {

class ZoriNode;

// The sensing settings of the node: the switch, the 30-second value as the
// soft-state ttl, the count value as continuity multiplier, the table
// capacity as the per-peer cap, the sensing entity id (else the node's own)
// as owner root, and the owner-root switch and leader settings.
SensingSettings node_sensing_settings(const ZoriNode& node);

// Builds the node's sensing state and installs it. A node whose switch and
// delivery parameter are both set is a provider: its origin stream table has
// the node id as origin, the delivery period as floor and the wall clock's
// nanoseconds as incarnation. Null when the switch is off: the arms are then
// not installed and both subprotocols are dropped as unknown. The node
// calls it once, when it is built.
std::shared_ptr<SensingState> install_sensing(ZoriNode& node);

// Spawns a provider's delivery task on `rt`; it ends with the node's
// shutdown. Nothing for a node that is not a provider.
std::optional<JoinHandle<void>> spawn_sensing_delivery(Runtime& rt, ZoriNode& node,
                                                       const std::shared_ptr<SensingState>& sensing);

}  // namespace zev
