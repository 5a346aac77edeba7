// The receiving end of reliable-stream control: what a node does with each
// StreamWindow, StreamNack, StreamReset and StreamAckRanges frame it gets.
// Every frame is handled alone, so one malformed frame never spoils the
// others of its packet.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "core/identity/entity.h"
#include "core/zori/egress/stream_control_stats.h"
#include "core/zori/egress/transport.h"
#include "core/zori/peer_addr.h"
#include "core/zori/session_tables.h"
#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/runtime_fwd.h"
#include "wire/reliability.h"
#include "wire/session.h"

namespace zev {

class AheadSends;
struct ResetsSent;


struct StreamControlContext {
  std::shared_ptr<SessionLayer> sessions;
  Transport transport;
  std::shared_ptr<PartitionedPeers> partitioned;
  std::shared_ptr<StreamControlStats> stats;
  std::shared_ptr<AckRangeSupport> ack_ranges;
  NodeId node_id = 0;
  bool ack_ranges_enabled = true;  // the node's ack-range setting
  Clock* clock = nullptr;
  Runtime* runtime = nullptr;  // runs the retransmissions a NACK asks for
  // A packet whose retries are spent is given up only this long after its
  // first send.
  Duration give_up_after = kDefaultStreamGiveUpAfter;
  // Fails the transfer waiting on a transfer stream the sender (on the
  // session given) reset; unset while the node has no transfer table.
  std::function<void(StreamId, SessionId, const std::string&)> fail_transfer;
  // Streams with packets sealed ahead: a grant sends them from here.
  std::shared_ptr<AheadSends> ahead;
  // The acknowledgement task's record of the resets it sent (made by its
  // first pass).
  std::shared_ptr<ResetsSent> resets_sent;

  uint32_t routing_id() const { return static_cast<uint32_t>(node_id); }
};

// A transfer stream: bit 61 set, bit 48 clear.
constexpr bool is_transfer_stream(StreamId id) {
  return ((id >> 61) & 1) != 0 && ((id >> 48) & 1) == 0;
}

// 0x0B00: credit returned and the cumulative ack applied; packets sealed
// ahead on the stream leave at once as far as the room goes.
void on_stream_window(StreamControlContext& ctx, WireSession& session,
                      std::span<const ByteSpan> events);
// 0x0B01: the packets the NACK names are rebuilt and sent again, in order,
// by one spawned task, along the route of `from_node`'s peer entry wherever
// the NACK came from (its source address is never a destination). Nothing
// is resent for a node without a peer entry or whose path is cut off.
void on_stream_nack(StreamControlContext& ctx, const std::shared_ptr<WireSession>& session,
                    std::span<const ByteSpan> events, NodeId from_node);
// 0x0B02: the sender gave up on a gap; the stream's receive side starts over
// and the arrivals held behind the gap are dropped. The next arrival past
// the gap, or an open marker anywhere, realigns it.
void on_stream_reset(StreamControlContext& ctx, WireSession& session,
                     std::span<const ByteSpan> events);
// 0x0B03: cumulative ack plus the ranges received above it.
void on_stream_ack_ranges(StreamControlContext& ctx, WireSession& session,
                          std::span<const ByteSpan> events);

}  // namespace zev
