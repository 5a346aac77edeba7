// What the node does when the failure detector declares a peer dead, and
// when a dead peer is heard again.
#pragma once

#include <memory>

#include "core/zori/egress/egress_node.h"

namespace zev {

// Makes the rest of the node stop relying on the failed peer: routes through
// it are repaired, the other subsystems forget it (PeerFailureHooks, in
// order), its neighbours are told by a withdrawal broadcast, and the link to
// it leaves the proximity graph. Its peer entry and session stay until the
// permanent eviction.
void on_peer_failure(EgressNode& node, const LivenessEvent& event);

// The peer's own route is written back from its live session and its
// neighbours hear a pingwave wave.
void on_peer_recovery(const std::shared_ptr<EgressNode>& node, const LivenessEvent& event);

}  // namespace zev
