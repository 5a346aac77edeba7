// Whether a routed message 1 naming a peer that already has a session may
// replace it: one decision over what is known of the newcomer (the same
// remote static key or another) and of the current session (is its peer
// still answering, is data in flight on it).
#pragma once

#include <cstdint>

namespace zev {

enum class PeerLiveness : uint8_t;

enum class Gate : uint8_t {
  Install,
  HoldAside,
  Rotation,
  Replay,
  Busy,
  AlreadyHeld,
  SessionCap,
  AddrCap,
};

struct SessionGateInputs {
  // The newcomer's remote static key equals the one the entry records.
  bool same_static = false;
  // ... and its initiator ephemeral too.
  bool same_ephemeral = false;
  // The peer's entity is pinned here.
  bool pinned = false;
  // The current session received something within session_timeout.
  bool heard_within_session_timeout = false;
  // It sent or received something within session_timeout.
  bool active_within_session_timeout = false;
  // The peer as the failure detector judges it now: Suspect or Dead when it
  // has gone silent past the suspicion threshold or was given up.
  PeerLiveness liveness{};
  // Streams open or data unacknowledged, heard within the idle timeout.
  bool busy = false;
};

// Replay of the recorded ephemeral: Replay. Heard lately or pinned: the
// newcomer waits aside until it proves the peer's entity (HoldAside). A peer
// that stopped answering is replaced whatever its session holds (Install).
// An answering one: another static key waits until the session has been
// inactive for session_timeout (Rotation); the same key waits while data is
// live (Busy); otherwise Install.
Gate decide_session_gate(const SessionGateInputs& in);

}  // namespace zev
