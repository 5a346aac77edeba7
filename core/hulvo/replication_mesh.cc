/*
 * Connects a node's mesh traffic to one replication runtime per channel. enable_mesh_replication()
 * gathers the node's routes, transport and placement, builds the shared MeshReplication and
 * installs the arm that receives frames. start() spawns a task for a channel and files its queues
 * under the channel id; the arm decodes incoming events and deliver() queues them by that id.
 * stop() takes the entry out and closes its queues. The channel map is the state these paths
 * share, and the drop counters record how deliveries end.
 */
#include "core/hulvo/replication_mesh.h"

#include <sys/socket.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "core/zori/announce_node.h"
#include "core/zori/dispatch_context.h"
#include "core/zori/egress/egress_node.h"
#include "core/zori/node.h"
#include "core/zori/route_table.h"
#include "core/zori/transport.h"
#include "platform/le_codec.h"
#include "platform/runtime.h"

namespace zev {

namespace {

// The chain's origin towards the tag sink: the channel id's first word.
uint64_t origin_of(const ChannelId& id) { return le::load64(id.bytes.data()); }

}  // namespace

MeshReplication::MeshReplication(MeshReplicationOptions options) : options_(std::move(options)) {
  if (!options_.clock) options_.clock = &SystemClock::instance();
  // The silent sink is the default only without a placement registry; with one, the sink stays
  // empty here and start() makes a ChainTagSink for each channel.
  if (!options_.tag_sink && !options_.placement) options_.tag_sink = std::make_shared<SilentTagSink>();
}

MeshReplication::~MeshReplication() { stop_all(); }

Status<HulvoError> MeshReplication::start(const HulvoFile& file, const ChannelId& id,
                                          const ReplicationRegistration& registration) {
  // The clock has a default but the runtime has none, so this is checked before anything is built
  // or registered.
  if (!options_.runtime) return err(HulvoError::channel("replication needs a runtime to run on"));
  const ReplicationConfig& cfg = registration.config;
  std::shared_ptr<TagSink> sink = options_.tag_sink;
  if (!sink) sink = std::make_shared<ChainTagSink>(options_.placement);
  auto coordinator = std::make_shared<ReplicationCoordinator>(origin_of(id), std::move(sink), *options_.clock,
                                                              counters_, registration.name, cfg);
  ReplicationRuntimeContext ctx{file};
  ctx.channel = id;
  ctx.self = options_.self;
  ctx.config = cfg;
  // A fixed set is the pinned list; other placements resolve their set
  // through candidacy on every tick (without a registry they hold the file
  // without replicating it).
  if (cfg.placement.kind == PlacementStrategy::Kind::Pinned) {
    ctx.replica_set = cfg.placement.pinned;
  } else if (options_.placement) {
    ctx.placement = std::make_shared<PlacementHandle>(options_.placement, id, registration.name, cfg.factor,
                                                      cfg.placement.kind == PlacementStrategy::Kind::ColocationStrict,
                                                      cfg.placement_metadata);
  }
  ctx.transport = options_.transport;
  ctx.coordinator = std::move(coordinator);
  ctx.counters = counters_;
  ctx.clock = options_.clock;
  ctx.route_metric = options_.route_metric;
  ctx.request_budget = options_.request_budget;
  auto runtime = std::make_shared<ReplicationRuntime>(std::move(ctx));
  // Control events have a queue of their own, so a stop request does not compete for room with a
  // backlog of peer messages.
  auto control = bounded_channel<ReplicationEvent>(kReplicationControlQueue);
  auto messages = bounded_channel<ReplicationEvent>(kReplicationQueue);
  auto channel = std::make_shared<Channel>(Channel{control.sender, messages.sender, runtime});
  // A leader holding requests hears of appends through the message queue
  // (a full queue loses the wake; the held answers then go out at the tick).
  HulvoFile wake_file = file;
  wake_file.set_append_wake([tx = messages.sender]() mutable { (void)tx.try_send(ReplicationEvent{std::nullopt, true}); });
  // Starting an id again replaces its entry. The old queues are closed, so the earlier runtime
  // receives nothing further through them.
  if (auto old = channels_.insert(id, channel)) {
    (*old)->control.close();
    (*old)->messages.close();
  }
  // The callable owns the runtime and both receivers, so they do not depend on the map entry that
  // stop() removes. It also hands the runtime a sender to its own message queue.
  auto task = [runtime, c = std::move(control.receiver), m = std::move(messages.receiver),
               w = messages.sender]() -> asio::awaitable<void> { co_await runtime->run(c, m, w); };
  JoinHandle<void> handle = spawn(*options_.runtime, std::move(task));
  // A task already over right after the spawn is taken as a refusal by a runtime that is shutting
  // down. The entry goes again, so deliver() does not queue messages nobody would read.
  if (handle.is_finished()) {
    channels_.remove(id);
    return err(HulvoError::channel("the async runtime is shutting down; replication of '" + registration.name +
                                   "' cannot start"));
  }
  return {};
}

// Never waits: a message that finds no room is dropped and counted. Every call raises exactly one
// of the counters delivered, unknown_channel and queue_full.
bool MeshReplication::deliver(ReplicationMessage message) {
  std::optional<std::shared_ptr<Channel>> ch = channels_.get(message.channel);
  if (!ch) {
    drops_.unknown_channel.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  auto sent = (*ch)->messages.try_send(ReplicationEvent{std::move(message)});
  if (!sent.ok()) {
    // The channel was stopped or replaced between the lookup and the send, which counts the same
    // as not finding it.
    if (sent.error().kind == TrySendErrorKind::Closed) {
      drops_.unknown_channel.fetch_add(1, std::memory_order_relaxed);
    } else {
      drops_.queue_full.fetch_add(1, std::memory_order_relaxed);
    }
    return false;
  }
  drops_.delivered.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void MeshReplication::stop(const ChannelId& id) {
  // Removed from the map first, so new lookups miss it. The control event goes in before the
  // close, since a closed queue would refuse it. An id that is not running skips this block, which
  // makes a second stop harmless.
  if (auto ch = channels_.remove(id)) {
    (void)(*ch)->control.try_send(ReplicationEvent{});
    (*ch)->control.close();
    (*ch)->messages.close();
  }
  registry.remove(id);
}

void MeshReplication::stop_all() {
  std::vector<ChannelId> ids;
  // The ids are copied out first because stop() removes entries from the map being walked.
  channels_.for_each([&](const ChannelId& id, const std::shared_ptr<Channel>&) { ids.push_back(id); });
  for (const auto& id : ids) stop(id);
}

std::shared_ptr<ReplicationRuntime> MeshReplication::runtime_of(const ChannelId& id) const {
  auto ch = channels_.get(id);
  return ch ? (*ch)->runtime : nullptr;
}

namespace {

void deliver_event(MeshReplication& sink, NodeId from, ByteSpan event, const std::shared_ptr<const void>& owner) {
  auto m = decode_replication_message(event, from, owner);
  // A bad event is counted and dropped by itself; the other events of the same frame are still
  // decoded.
  if (!m.ok()) {
    sink.drops().malformed.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  (void)sink.deliver(std::move(*m));
}

}  // namespace

void ReplicationArm::dispatch(MeshReplication& sink, NodeId from, const std::vector<ByteSpan>& events) {
  // Node id 0 stands for an unknown sender. The counter goes up by the number of events, not by
  // one for the frame.
  if (from == 0) {
    sink.drops().unknown_sender.fetch_add(events.size(), std::memory_order_relaxed);
    return;
  }
  for (ByteSpan event : events) deliver_event(sink, from, event, nullptr);
}

void ReplicationArm::on_frame(const DispatchFrame& frame) {
  // The arm holds only a weak reference, so an installed arm does not keep the replication alive;
  // frames that arrive after its end are ignored. The local pointer keeps it alive until this
  // frame is done.
  std::shared_ptr<MeshReplication> sink = sink_.lock();
  if (!sink) return;
  EventReader reader = frame.events();
  if (frame.from_node == 0) {
    while (reader.next()) sink->drops().unknown_sender.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  while (auto e = reader.next()) {
    // A response's entries point into the received datagram rather than a
    // copy of it: the queue's bound caps what they keep alive.
    std::shared_ptr<const void> owner;
    // The size test guards the read of the third byte, which holds the kind. Other kinds are
    // decoded without an owner, so only responses hold on to received memory.
    if (e->size() > 2 && (*e)[2] == static_cast<uint8_t>(ReplicationKind::SyncResponse)) {
      owner = std::make_shared<const SharedBytes>(frame.keep(*e));
    }
    deliver_event(*sink, frame.from_node, *e, owner);
  }
}

// Zero means this node itself, while an empty result means that no usable route is known; callers
// must not treat the two alike.
std::optional<uint64_t> route_metric_from(const RouteTable& routes, NodeId self, NodeId n) {
  if (n == self) return 0;
  std::optional<RouteEntry> e = routes.entry(n);
  if (!e) return std::nullopt;
  const RouteSlot* best = e->best(routes.clock().now(), routes.max_age());
  if (!best) return std::nullopt;
  return best->metric;
}

uint32_t sync_request_budget(uint64_t receive_buffer) {
  // A quarter of the buffer, within bounds: 32,768 bytes would give 8,192 and is raised to 16,384.
  // kSyncRequestBudget must not fall below that lower bound, as std::clamp needs ordered limits.
  return static_cast<uint32_t>(std::clamp<uint64_t>(receive_buffer / 4, 16384, kSyncRequestBudget));
}

std::shared_ptr<PlacementRegistry> node_placement_registry(ZoriNode& node) {
  // Keyed by the node's address and instance: a later node at the same
  // address is another instance and gets its own registry.
  static std::mutex mu;
  static std::map<std::pair<const ZoriNode*, uint64_t>, std::weak_ptr<PlacementRegistry>> registries;
  // Held through the creation below, so two callers for the same node cannot each build a
  // registry.
  std::lock_guard lock(mu);
  // The map holds weak references: a registry lives as long as its users, and its dead entry is
  // swept out on the next call.
  std::erase_if(registries, [](const auto& e) { return e.second.expired(); });
  const auto key = std::make_pair(static_cast<const ZoriNode*>(&node), node.instance());
  if (auto found = registries[key].lock()) return found;
  std::shared_ptr<Announcer> announcer = node.announcements() ? node.announcements()->announcer : nullptr;
  // Without an announcer there is no registry. The lookup above has left an empty entry under the
  // key, which counts as expired and goes with the next sweep.
  if (!announcer) return nullptr;
  auto placement_node = std::make_shared<AnnouncerPlacementNode>(announcer, node.folds().capability);
  auto registry = std::make_shared<PlacementRegistry>(placement_node, node.clock(),
                                                      node.config().announce_spacing.to_runtime(),
                                                      standard_placement_scorer(fold_capability_sets(node.folds().capability)));
  registries[key] = registry;
  return registry;
}

std::shared_ptr<MeshReplication> enable_mesh_replication(ZoriNode& node, Hulvo& store, Runtime& runtime,
                                                         Clock* clock) {
  MeshReplicationOptions options;
  options.self = node.node_id();
  options.placement = node_placement_registry(node);
  if (std::shared_ptr<RouteTable> routes = node.egress()->routes) {
    const NodeId self = node.node_id();
    // The lambda shares ownership of the route table and copies the node id, so it does not refer
    // back to `node`.
    options.route_metric = [routes, self](NodeId n) { return route_metric_from(*routes, self, n); };
  }
  options.transport = std::make_shared<NodeReplicationTransport>(node.control_egress());
  options.runtime = &runtime;
  options.clock = clock != nullptr ? clock : &node.clock();
  if (const auto& transport = node.transport()) {
    // What the kernel granted (it may cap or, on Linux, double the request).
    int granted = 0;
    socklen_t len = sizeof granted;
    // If the query fails, request_budget keeps the default it has in the options.
    if (::getsockopt(transport->native_handle(), SOL_SOCKET, SO_RCVBUF, &granted, &len) == 0 && granted > 0) {
      options.request_budget = sync_request_budget(static_cast<uint64_t>(granted));
    }
  }
  auto wiring = std::make_shared<MeshReplication>(std::move(options));
  node.dispatch_context().arms->install(subprotocol::kReplication, std::make_shared<ReplicationArm>(wiring));
  store.enable_replication(wiring);
  return wiring;
}

}  // namespace zev
