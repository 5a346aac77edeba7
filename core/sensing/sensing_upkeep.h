// The sensing state's upkeep: the heartbeat's maintenance pass (expiry of
// what nobody renewed, settling rows that lost their holders, refusal and
// watch expiry, continuity deadlines, withheld deliveries) and the reaction
// to a failed peer or a lost route.
#pragma once

#include <functional>

#include "core/sensing/sensing_state.h"
#include "platform/clock.h"

namespace zev {

// One maintenance pass at `now`. Nothing in it fails.
void sensing_maintenance(SensingState& s, Instant now);

// Releases the failed peer's holderships and settles every row it leaves;
// on a leader the peer also leaves as a consumer (see
// release_failed_peer_consumers).
void release_failed_peer_interests(SensingState& s, NodeId peer, Instant now);

// Every provider the node's rows name for which `lost` holds: its continuity
// records break (reason 0) and its rows show it; the watchers and the
// delivery task are woken. Returns how many providers were marked.
size_t mark_lost_providers(SensingState& s, const std::function<bool(NodeId)>& lost);

}  // namespace zev
