// Connects a Hulvo store to a mesh node: every replicated file the store
// opens gets its replication runtime, and the node's 0x0E00 arm hands each
// decoded message to the runtime of its channel. Messages from a node with
// no session, for a channel this store does not replicate, or beyond a full
// queue are dropped and counted; what a peer can make this node hold is the
// channel queues' bounded length.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "core/hulvo/manager.h"
#include "core/hulvo/replication_coordinator.h"
#include "core/hulvo/replication_placement.h"
#include "core/hulvo/replication_runtime.h"
#include "core/hulvo/replication_transport.h"
#include "core/zori/frame_arms.h"
#include "platform/clock.h"
#include "platform/runtime_fwd.h"
#include "platform/sharded_map.h"

namespace zev {

class ZoriNode;
class RouteTable;

// The election's distance to `n` from the node's route table: 0 for this
// node, the metric of the usable route the table would send by, or none
// when no route to `n` is usable.
std::optional<uint64_t> route_metric_from(const RouteTable& routes, NodeId self, NodeId n);

struct ReplicationDrops {
  std::atomic<uint64_t> malformed{0};        // refused by the decoder
  std::atomic<uint64_t> unknown_sender{0};   // no node id on the session
  std::atomic<uint64_t> unknown_channel{0};  // not replicated by this store
  std::atomic<uint64_t> queue_full{0};
  std::atomic<uint64_t> delivered{0};
};

struct MeshReplicationOptions {
  NodeId self = 0;
  std::shared_ptr<ReplicationTransport> transport;
  Runtime* runtime = nullptr;  // runs the replication runtimes
  // The system clock when null. Like `runtime`, it must outlive the
  // replication tasks: stop() does not wait for them, the runtime's stop does.
  Clock* clock = nullptr;
  // Shared by every file when set; otherwise each file gets its own
  // chain-tag sink on `placement`, or a silent one without it.
  std::shared_ptr<TagSink> tag_sink;
  // The node's candidacy and chain registries: dynamic strategies resolve
  // their set through it. Without it only pinned sets replicate.
  std::shared_ptr<PlacementRegistry> placement;
  std::function<std::optional<uint64_t>(NodeId)> route_metric;
  // What this node's requests ask for (sync_request_budget).
  uint32_t request_budget = kSyncRequestBudget;
};

// What a replica asks for in one request, given the receive buffer the
// kernel granted its socket: a quarter of it, since a datagram takes about
// twice its size in the buffer and half is left for everything else; never
// more than the usual 256 KiB, never below 16 KiB.
uint32_t sync_request_budget(uint64_t receive_buffer);

class MeshReplication final : public ReplicationWiring {
 public:
  explicit MeshReplication(MeshReplicationOptions options);
  ~MeshReplication() override;

  // Starts the file's replication runtime (the store's open calls it).
  Status<HulvoError> start(const HulvoFile& file, const ChannelId& id,
                           const ReplicationRegistration& registration) override;
  // The node's replication sink: queues the message for its channel's
  // runtime without waiting; false when it was dropped.
  bool deliver(ReplicationMessage message);
  // Ends the runtime of a channel (or of every channel).
  void stop(const ChannelId& id);
  void stop_all();

  const ReplicationDrops& drops() const { return drops_; }
  ReplicationDrops& drops() { return drops_; }
  std::shared_ptr<ReplicationRuntime> runtime_of(const ChannelId& id) const;
  std::shared_ptr<ReplicationCounters> counters() const { return counters_; }

 private:
  struct Channel {
    BoundedSender<ReplicationEvent> control;
    BoundedSender<ReplicationEvent> messages;
    std::shared_ptr<ReplicationRuntime> runtime;
  };

  MeshReplicationOptions options_;
  std::shared_ptr<ReplicationCounters> counters_ = std::make_shared<ReplicationCounters>();
  ShardedMap<ChannelId, std::shared_ptr<Channel>> channels_;
  ReplicationDrops drops_;
};

// The 0x0E00 arm: decodes each event by itself and hands it to the sink,
// which it does not keep alive (released wiring: everything is dropped).
class ReplicationArm final : public FrameArm {
 public:
  explicit ReplicationArm(std::weak_ptr<MeshReplication> sink) : sink_(std::move(sink)) {}
  void on_frame(const DispatchFrame& frame) override;
  // The same for one packet's events, from a known sender or 0.
  static void dispatch(MeshReplication& sink, NodeId from, const std::vector<ByteSpan>& events);

 private:
  std::weak_ptr<MeshReplication> sink_;
};

// The node's placement registry over its announcer and capability fold,
// one per node however many stores it serves.
std::shared_ptr<PlacementRegistry> node_placement_registry(ZoriNode& node);

// Builds the wiring for `node`, installs its arm on the node and the wiring
// on the store. Call before opening replicated files; keep the result (the
// store keeps it too) for its counters and to stop the runtimes. The wiring
// runs on `clock`, by default the node's.
std::shared_ptr<MeshReplication> enable_mesh_replication(ZoriNode& node, Hulvo& store, Runtime& runtime,
                                                         Clock* clock = nullptr);

}  // namespace zev
