#include "core/zori/inbound/stream_gate.h"

namespace zev {

// Sessions carry no stream table yet: every gated packet is delivered as it
// comes and nothing is ever held.
GateResult stream_receive_gate(const InboundPacket&, uint64_t, bool,
                               const std::shared_ptr<PeerSession>&, InboundContext&) {
  return GateResult{};
}

void in_order_hold(const InboundPacket&, const SharedBytes&, const std::shared_ptr<PeerSession>&,
                   const GateResult&) {}

bool stream_holds_frames(PeerSession&, StreamId) { return false; }

void release_held_frames(StreamId, NodeId, const std::shared_ptr<PeerSession>&, InboundContext&) {}

bool session_is_busy(PeerSession&) { return false; }

}  // namespace zev
