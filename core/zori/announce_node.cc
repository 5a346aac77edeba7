/*
 * Connects capability announcements to the node's sessions: it sends the node's own, pins signers
 * and learns routes from those received, forwards them to other peers and replays stored ones to a
 * new peer. The sending paths share one pattern: build a sealed packet for the peer's session,
 * mark the session as used, try the transport once, and disarm the packet's reservation only if
 * the datagram was taken. The egress side is held weakly by the long-lived users, so they check
 * that it still exists before each use.
 */
#include "core/zori/announce_node.h"

#include "core/zori/egress/frame_send.h"
#include "core/zori/route_table.h"
#include "core/zori/session_tables.h"
#include "platform/log.h"
#include "platform/log_rate.h"
#include "platform/log_targets.h"
#include "platform/runtime.h"
#include "platform/shutdown_signal.h"

namespace zev {

std::vector<NodeId> NodeAnnouncePeers::peer_ids() const {
  std::vector<NodeId> out;
  auto egress = egress_.lock();
  if (!egress) return out;
  // A peer declared dead is not sent to: every sealed packet counts as
  // activity on its session, and the periodic re-announce would otherwise
  // keep it from ever being evicted.
  const FailureDetector* detector = egress->detector.get();
  // Without a detector no peer counts as dead and the whole table is listed.
  egress->sessions->peers->for_each([&](NodeId id, const PeerEntry&) {
    if (detector && detector->state(id) == PeerLiveness::Dead) return;
    out.push_back(id);
  });
  return out;
}

std::optional<std::string> NodeAnnouncePeers::peer_addr_text(NodeId peer) const {
  auto egress = egress_.lock();
  if (!egress) return std::nullopt;
  return egress->sessions->peers->with(peer, [](const PeerEntry& e) { return e.path.addr().debug(); });
}

asio::awaitable<Status<AdapterError>> NodeAnnouncePeers::send(NodeId peer, uint16_t subprotocol,
                                                              Bytes event) {
  auto egress = egress_.lock();
  if (!egress) co_return err(AdapterError::shutdown());
  // The address is copied out of the table, so the entry is not needed after the lookup.
  auto addr = egress->sessions->peers->with(peer, [](const PeerEntry& e) { return e.path.addr(); });
  if (!addr) co_return err(AdapterError::connection("unknown peer"));
  // Answers success with nothing built or sent, so a cut-off peer does not look like a failure to
  // the announcer.
  if (egress->partitioned->contains(*addr)) co_return Status<AdapterError>{};
  std::optional<BuiltPacket> built = build_sensing_packet(*egress, peer, subprotocol, subprotocol, event);
  if (!built) co_return err(AdapterError::connection("no usable path"));
  built->session->touch_send();
  // Never waits: a path that cannot take the datagram now loses it, as
  // the network would, instead of holding up the other peers.
  auto sent = egress->transport.try_send_to_peer(built->datagram.span(), built->path);
  // Whatever the transport's reason, the loss is counted and answered as backpressure. The
  // reservation stays armed, since the datagram never left.
  if (!sent.ok()) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    co_return err(AdapterError::backpressure());
  }
  if (built->reservation) built->reservation->disarm();
  co_return Status<AdapterError>{};
}

PinOutcome pin_announcing_entity(SessionLayer& layer, NodeId from_node, const EntityId& entity) {
  IdentityPins& pins = *layer.identity_pins;
  std::optional<uint64_t> generation;
  {
    // One lock covers the lookup and the insert; otherwise two first announcements with different
    // keys could both find no pin and both be accepted.
    std::lock_guard lock(layer.install_lock);
    auto pinned = pins.pinned_entities.get(from_node);
    if (pinned) {
      // The same key again changes nothing and raises no session event.
      if (*pinned == entity) return PinOutcome::AlreadyPinned;
      ZEV_LOG_COUNTED(LogLevel::Trace, kLogZori, "capability: entity_id rebind rejected (TOFU)",
                      log_field("from_node", node_id_text(from_node)));
      return PinOutcome::Refused;
    }
    pins.pinned_entities.insert(from_node, entity);
    pins.origin_index.try_insert(entity.origin_hash(), from_node);
    // Taken while install_lock is still held, so the step belongs to the pin just made.
    generation = layer.org_routing_step_locked();
  }
  // Called after the lock's scope has closed, so the notifier does not run under install_lock.
  // UINT64_MAX stands in when the step gave no generation.
  layer.org_notifier->notify_session_event(generation.value_or(UINT64_MAX));
  return PinOutcome::NewlyPinned;
}

void learn_announced_path(SessionLayer& layer, NodeId origin, NodeId from_node, uint16_t metric) {
  if (layer.peers->contains(origin)) return;
  // Kept even when the offer below loses to a better route: a withdrawal
  // from the neighbour that passed the announcement on counts once no
  // route is left.
  layer.routes->former_hops().remember(origin, from_node);
  auto addr = layer.routes->get(from_node);
  // With no route to the neighbour there is no address to send through, so just the former hop is
  // remembered.
  if (!addr) return;
  auto owner = layer.addr_owners->get(*addr);
  // The neighbour is named as next hop only if the address is its own. If node 3 passed the
  // announcement on but its route's address belongs to node 5, the candidate is offered by address
  // alone.
  if (owner && *owner == from_node) {
    layer.routes->offer_route_candidate(origin, *addr, from_node, metric);
  } else {
    layer.routes->offer_route_candidate_by_addr(origin, *addr, metric);
  }
}

namespace {

// One event per target on the target's own session, never waiting.
void send_to_targets(EgressNode& node, const std::vector<std::pair<NodeId, PeerAddr>>& targets,
                     uint16_t subprotocol, ByteSpan payload, const std::optional<PeerAddr>& skip,
                     ForwardCounters* counters) {
  for (const auto& [id, addr] : targets) {
    // Compared by address, not by id, so every target that shares the skipped address is left out.
    if (skip && addr == *skip) continue;
    if (node.partitioned->contains(addr)) continue;
    std::optional<BuiltPacket> built = build_sensing_packet(node, id, subprotocol, subprotocol, payload);
    // Targets with no packet, like skipped and cut-off ones, count neither as sent nor as dropped.
    if (!built) continue;
    built->session->touch_send();
    auto r = node.transport.try_send_to_peer(built->datagram.span(), built->path);
    if (r.ok()) {
      if (built->reservation) built->reservation->disarm();
      if (counters) counters->sent.fetch_add(1, std::memory_order_relaxed);
    } else if (counters) {
      counters->dropped.fetch_add(1, std::memory_order_relaxed);
    }
  }
}

}  // namespace

void forward_announcement(EgressNode& node, const std::string& json, NodeId origin,
                          NodeId from_node, ForwardCounters* counters) {
  std::optional<PeerAddr> back;
  // Stays empty when no route to the origin is known, and then no address is skipped.
  if (auto hop = node.sessions->routes->next_hop_node(origin)) back = hop->second;
  std::vector<std::pair<NodeId, PeerAddr>> targets;
  // Targets are gathered first and sent to afterwards, so no packet is built or sent while the
  // peer table is being walked.
  node.sessions->peers->for_each([&](NodeId id, const PeerEntry& e) {
    if (id != from_node && id != origin) targets.emplace_back(id, e.path.addr());
  });
  // A view of `json`, not a copy; that is enough because the sending finishes before this function
  // returns.
  const ByteSpan payload(reinterpret_cast<const uint8_t*>(json.data()), json.size());
  send_to_targets(node, targets, kAnnouncementSubprotocol, payload, back, counters);
}

void forward_scoped_event(EgressNode& node, ByteSpan event, NodeId from_node,
                          ForwardCounters* counters) {
  std::vector<std::pair<NodeId, PeerAddr>> targets;
  node.sessions->peers->for_each([&](NodeId id, const PeerEntry& e) {
    if (id != from_node) targets.emplace_back(id, e.path.addr());
  });
  send_to_targets(node, targets, kScopedAnnouncementSubprotocol, event, std::nullopt, counters);
}

namespace {

// One stored announcement per packet on the peer's current session.
void replay_pass(EgressNode& node, const SignedAnnouncementStore& store, NodeId peer) {
  // The store is asked again on each pass, so an announcement that arrived between the passes is
  // replayed too.
  for (const StoredAnnouncement& a :
       store.replay_set(peer, node.clock->now(), node.clock->wall_now(), kReplayMaxPerPass)) {
    const ByteSpan payload(reinterpret_cast<const uint8_t*>(a.json->data()), a.json->size());
    std::optional<BuiltPacket> built =
        build_sensing_packet(node, peer, kAnnouncementSubprotocol, kAnnouncementSubprotocol, payload);
    if (!built) return;  // no live session or path now
    built->session->touch_send();
    // A datagram the path refuses is not retried within this pass; the loop goes on, and a later
    // pass may send it again.
    if (node.transport.try_send_to_peer(built->datagram.span(), built->path).ok() &&
        built->reservation) {
      built->reservation->disarm();
    }
  }
}

}  // namespace

asio::awaitable<void> send_announcements_to_new_peer(std::weak_ptr<EgressNode> weak,
                                                     std::shared_ptr<SignedAnnouncementStore> store,
                                                     NodeId peer,
                                                     std::shared_ptr<ShutdownSignal> stop) {
  Clock* clock = nullptr;
  {
    auto node = weak.lock();
    if (!node) co_return;
    clock = node->clock;
  }
  // The delays add up, because each wait starts after the previous pass: the passes run about 250
  // ms and 2.25 s after the start. The second can make up for packets lost in the first.
  for (Duration delay : {Duration(std::chrono::milliseconds(250)), Duration(std::chrono::seconds(2))}) {
    auto wait = stop->until(clock->sleep(delay));
    auto slept = co_await std::move(wait);
    // A wait that does not end well, as when the stop signal comes first, ends the replay without
    // another pass.
    if (!slept.ok()) co_return;
    // Locked anew after each wait and released at the end of the pass, so a sleeping replay does
    // not keep the node alive.
    auto node = weak.lock();
    if (!node) co_return;
    replay_pass(*node, *store, peer);
  }
}

// The three tables are swept against the same instant, one after the other.
void AnnouncementSweep::sweep(const SweepTime& now) {
  seen_->sweep(now.mono);
  store_->sweep(now.mono);
  budget_->sweep(now.mono);
}

}  // namespace zev
