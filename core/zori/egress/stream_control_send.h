// Putting reliable-stream control traffic on the wire: frames of one
// subprotocol packed into as few packets as fit, and retransmissions of
// stream packets rebuilt with a fresh nonce. Control packets belong to no
// stream. None of these sends waits on a full relay tunnel: the datagram is
// dropped like a lost one.
#pragma once

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "core/zori/egress/peer_route.h"
#include "core/zori/egress/stream_control_stats.h"
#include "core/zori/egress/transport.h"
#include "wire/reliability.h"
#include "wire/session.h"
#include "wire/shared_bytes.h"
#include "wire/stream.h"

namespace zev {

struct ControlCounters {
  std::atomic<uint64_t>* packets = nullptr;
  std::atomic<uint64_t>* frames = nullptr;
};

// Called with the range [first, last) of the events one packet carried,
// once that packet went out.
using ControlChunkSent = std::function<void(size_t first, size_t last)>;

// Where a batch of control frames goes and how it is accounted: the
// transport (the node's own, which outlives every batch: a copy per batch
// cost more than the batch's sends), the peer's route, the session that seals the packets, the
// subprotocol of every frame, the counters of packets and frames sent, the
// stats (control sequence, drops), whether a failed packet is logged as a
// failed StreamWindow grant, and what to call for each packet sent.
struct ControlBatchSend {
  const Transport* transport = nullptr;
  PeerRoute route;
  std::shared_ptr<WireSession> session;
  SubprotocolId subprotocol = 0;
  ControlCounters counters;
  std::shared_ptr<StreamControlStats> stats;
  bool log_failures = false;
  ControlChunkSent on_sent;
};

// Sends `events` (each one complete frame) as packets of the batch's
// subprotocol; returns how many packets went out. A failed packet is
// dropped.
asio::awaitable<size_t> send_control_batch(ControlBatchSend batch, std::vector<Bytes> events);

// Rebuilds retained stream packets for sending again: same stream id,
// sequence, flags, multi-packet fields and hashes as first sent, a new nonce;
// the packet of sequence `open_marker` (the stream's reopen_marker(), read
// with the packets) carries the open marker as well.
std::vector<SharedBytes> rebuild_for_retransmit(WireSession& session, const PeerRoute& route,
                                                StreamId stream_id,
                                                const std::vector<RetainedPacketRef>& packets,
                                                std::optional<uint64_t> open_marker);

// Sends sealed packets in order; counts each success as a retransmission.
asio::awaitable<void> retransmit_send_task(Transport transport, std::vector<SharedBytes> packets,
                                           PeerAddr to, std::shared_ptr<StreamControlStats> stats);

}  // namespace zev
