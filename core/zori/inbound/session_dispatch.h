// From a session packet to its subprotocol's arm: the retired-incarnation
// check, the length rule, opening, the anti-replay window, the stream gate,
// the event split and the hand-over to the arm; then held frames of the
// packet's stream that are now in order.
#pragma once

#include <memory>

#include "core/identity/entity.h"
#include "core/zori/dispatch_context.h"
#include "core/zori/inbound/inbound_packet.h"
#include "wire/shared_bytes.h"

namespace zev {

class PeerSession;

// True when the packet was opened, passed the anti-replay window and was
// dispatched (whatever its arm then did with the events).
bool dispatch_session_frame(InboundPacket packet, NodeId from_node,
                            const std::shared_ptr<PeerSession>& session, DispatchContext& node);

// The stream receive gate for one opened packet: true when it is delivered
// now; otherwise it was held for the frames before it, or dropped. Packets
// without a stream pass. The dispatcher runs it for the gated ids; the
// channel-data arm runs it itself, counting bytes.
bool pass_stream_gate(const InboundPacket& packet, const SharedBytes& plaintext, NodeId from_node,
                      const std::shared_ptr<PeerSession>& session, DispatchContext& node,
                      bool count_bytes);

// Runs the gate (unless `pre_ordered`) and the arm of an opened packet.
void dispatch(const InboundPacket& packet, const SharedBytes& plaintext, NodeId from_node,
              const std::shared_ptr<PeerSession>& session, DispatchContext& node, bool pre_ordered);

}  // namespace zev
