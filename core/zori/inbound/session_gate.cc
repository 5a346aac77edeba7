#include "core/zori/inbound/session_gate.h"

#include "core/zori/egress/failure_detector.h"

namespace zev {

Gate decide_session_gate(const SessionGateInputs& in) {
  if (in.same_static && in.same_ephemeral) return Gate::Replay;
  // Message 1 proves only the mesh key: while the peer is heard from, or its
  // entity is pinned, a newcomer must prove that entity before it replaces
  // anything.
  if (in.pinned || in.heard_within_session_timeout) return Gate::HoldAside;
  // Nothing answers on the session any more: what it holds is lost anyway,
  // and deferring would lock the restarted peer out.
  if (in.liveness != PeerLiveness::Alive) return Gate::Install;
  if (!in.same_static) return in.active_within_session_timeout ? Gate::Rotation : Gate::Install;
  return in.busy ? Gate::Busy : Gate::Install;
}

}  // namespace zev
