// What the node does when the failure detector declares a peer dead, when
// a dead peer is heard again, and when a peer says it ends its session.
#pragma once

#include <asio/awaitable.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "core/zori/egress/egress_node.h"
#include "core/zori/frame_arms.h"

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

// A node that shuts down says so on each of its sessions (one sealed 0x0A04
// packet), and the peer that hears it frees what it keeps for the node at
// once instead of holding it until the failure detector gives up and the
// eviction silence has passed. A peer that vanishes without a word is still
// found by the failure detector.
//
// Sends the end of its session to every peer with a live session whose path
// is not cut off, each as one packet that never waits on a relay tunnel (a
// full one drops it, as a lost datagram); returns how many were handed over.
// Run before the node retires its sessions.
asio::awaitable<size_t> send_session_ends(std::shared_ptr<EgressNode> node);

// The peer ended `session`: when that is still its installed session, the
// failure steps run (unless the detector had given it up already) and its
// entry leaves the tables with everything kept beside it. True when the
// entry was removed.
bool on_peer_departure(EgressNode& node, NodeId peer, SessionId session);

// The event of a session's end: the ended session's id, little-endian.
inline constexpr size_t kSessionEndEventSize = 8;
std::array<uint8_t, kSessionEndEventSize> encode_session_end_event(SessionId session);
// The session a 0x0A04 packet's opened payload ends: exactly one event,
// of 8 bytes; nothing for anything else.
std::optional<SessionId> decode_session_end(ByteSpan payload, uint16_t event_count);

// The 0x0A04 arm: one event of 8 bytes naming the packet's own session ends
// it; anything else is dropped.
std::shared_ptr<FrameArm> make_session_end_arm(std::shared_ptr<EgressNode> node);

}  // namespace zev
