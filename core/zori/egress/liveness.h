// The liveness pass, once per heartbeat interval: a heartbeat and the
// current pingwave to every reachable peer, route slots and proximity-graph
// nodes aged out, peer marks dropped, idle and surplus streams evicted, then
// the failure detector's scan and the eviction of peers dead for thirty
// session timeouts.
#pragma once

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "core/zori/egress/failure_detector.h"
#include "core/zori/egress/pingwave.h"
#include "core/zori/egress/stream_control.h"
#include "core/zori/egress/transport.h"
#include "core/zori/route_table.h"
#include "core/zori/session_tables.h"
#include "platform/clock.h"
#include "platform/shutdown_signal.h"

namespace zev {

// `d` x `n`, the largest duration when the product does not fit.
Duration saturating_mul(Duration d, uint64_t n);

// About fifteen sessions with their default builder pools.
inline constexpr uint64_t kDefaultGivenUpPeerBytes = uint64_t{8} << 20;

struct LivenessSettings {
  Duration heartbeat_interval = std::chrono::seconds(5);
  Duration session_timeout = std::chrono::seconds(30);
  Duration stream_idle_timeout = std::chrono::seconds(300);
  uint64_t max_streams = 4096;
  // What the sessions of given-up peers may hold, in total, while their
  // entries wait for the eviction silence (see shed_given_up_peers).
  uint64_t given_up_peer_bytes = kDefaultGivenUpPeerBytes;

  // Route slots and proximity-graph nodes unconfirmed this long are cleared.
  Duration route_expiry() const { return saturating_mul(session_timeout, 3); }
  // A dead peer silent this long leaves the node's tables.
  Duration eviction_silence() const { return saturating_mul(session_timeout, 30); }
};

// Marks recorded against peers (by the capability announcement path); the
// pass drops them 40 s after they were recorded.
struct PeerMark {
  uint64_t value = 0;
  Instant recorded{};
};
using PeerMarks = ShardedMap<NodeId, PeerMark>;
inline constexpr Duration kPeerMarkLifetime = std::chrono::seconds(40);

struct LivenessCounters {
  std::atomic<uint64_t> passes{0};  // completed
  std::atomic<uint64_t> heartbeats_sent{0};
  std::atomic<uint64_t> pingwaves_sent{0};
  std::atomic<uint64_t> send_failed{0};
  std::atomic<uint64_t> evicted{0};
  std::atomic<uint64_t> departed{0};  // peers removed when they ended their session
  std::atomic<uint64_t> shed{0};      // given-up peers removed past the byte budget
};

struct LivenessContext {
  LivenessSettings settings;
  std::shared_ptr<SessionLayer> sessions;
  Transport transport;
  std::shared_ptr<PartitionedPeers> partitioned;
  std::shared_ptr<RouteTable> routes;
  std::shared_ptr<ProximityGraph> proximity;            // no pingwaves without it
  std::shared_ptr<CapabilitySummaryCell> capabilities;  // may be null
  std::shared_ptr<FailureDetector> detector;
  std::shared_ptr<PeerMarks> peer_marks;
  std::shared_ptr<AckRangeSupport> ack_ranges;  // may be null
  std::shared_ptr<LivenessCounters> counters = std::make_shared<LivenessCounters>();
  // Removes an evicted peer from the per-peer tables other subsystems keep
  // (subnet tables, pending challenges, identity-bound sessions).
  std::function<void(NodeId)> forget_peer;
  // The sensing upkeep of the pass, when sensing runs on the node.
  std::function<void()> sensing_upkeep;
  Clock* clock = nullptr;
  // Low 32 bits of this node's id: the source of the routing header in
  // front of a routed peer's heartbeat.
  uint32_t routing_id = 0;
};

// One pass, in order. Sends to a peer whose relay tunnel is full are
// dropped, not waited on: one stuck tunnel must not stop heartbeats to every
// other peer (and get this node declared dead by them).
asio::awaitable<void> run_liveness_pass(std::shared_ptr<LivenessContext> ctx);

// The task: a pass one heartbeat interval after the previous one ended,
// until the node shuts down.
asio::awaitable<void> heartbeat_loop(std::shared_ptr<LivenessContext> ctx,
                                     std::shared_ptr<ShutdownSignal> shutdown);

// Removes the peer's entry when it is on session `s`, with what the node
// keeps beside it (address records, session index, peer mark, route
// address, ack ranges, the other subsystems' per-peer tables through
// `forget_peer`), retires the session and republishes org routing; true when
// removed. Takes the install lock and the peer's stripe.
bool remove_peer_entry(LivenessContext& ctx, NodeId node, SessionId s);

// What a session holds that its peer no longer uses once gone: its builders
// and its streams (estimated per stream).
uint64_t session_footprint_bytes(PeerSession& session);

// Given-up peers keep their entries for the eviction silence, so that one
// heard again recovers its session; their sessions may hold at most
// `given_up_peer_bytes` in total. Past it the longest silent leave the
// tables at once, as an evicted peer does. Returns how many left.
size_t shed_given_up_peers(LivenessContext& ctx);

// Removes from the node's tables every dead peer whose session has been
// silent for longer than the eviction silence; returns how many it removed.
// A dead node with no peer entry left (evicted, or gone another way) loses
// its detector entry, route address and ack-range record once the detector
// has not heard it for the eviction silence either.
size_t evict_dead_peers(LivenessContext& ctx);

}  // namespace zev
