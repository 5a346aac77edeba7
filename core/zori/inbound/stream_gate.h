// The stream receive gate and the in-order hold: per gated packet, deliver
// now, hold until the gap before it is filled, or drop; held packets leave in
// sequence order once the stream's next expected sequence passes them.
#pragma once

#include <cstdint>
#include <memory>

#include "core/identity/entity.h"
#include "core/zori/inbound/inbound_packet.h"
#include "wire/shared_bytes.h"

namespace zev {

class PeerSession;
struct DispatchContext;

struct GateResult {
  enum class Kind : uint8_t { Deliver, Hold, Drop };
  Kind kind = Kind::Deliver;
  SessionId session_id = 0;  // the session and stream lifetime the decision was made on
  uint64_t stream_epoch = 0;
};

// `bytes` is the opened payload plus header and tag; `count_bytes` is false
// for the stream-control subprotocols. Creates the stream on its first
// packet, upgrades it to reliable mode when the packet asks, keeps the
// receive accounting and queues a window grant for the peer.
GateResult stream_receive_gate(const InboundPacket& packet, uint64_t bytes, bool count_bytes,
                               NodeId from_node, const std::shared_ptr<PeerSession>& session,
                               DispatchContext& node);

// Stores a packet that must wait for the frames before it, unless the peer's
// session or the stream changed since the gate accepted it.
void in_order_hold(const InboundPacket& packet, const SharedBytes& plaintext, NodeId from_node,
                   const std::shared_ptr<PeerSession>& session, const GateResult& gate,
                   DispatchContext& node);

// Whether the stream exists and holds frames (false at once when the
// session holds none).
bool stream_holds_frames(PeerSession& session, StreamId stream);

// Dispatches, marked pre-ordered, every held frame of the stream whose
// sequence is now below the stream's next expected one, lowest first.
void release_held_frames(StreamId stream, NodeId from_node,
                         const std::shared_ptr<PeerSession>& session, DispatchContext& node);

class SessionWorkProbes;

// A session is busy while any stream has unacknowledged packets in flight,
// or while a stream user says replacing it would lose work it holds there
// (`work`, for the peer `peer`). An open stream alone is not work: the
// streams a link keeps open between calls lose nothing when it is replaced.
bool session_is_busy(PeerSession& session, NodeId peer, const SessionWorkProbes* work);

}  // namespace zev
