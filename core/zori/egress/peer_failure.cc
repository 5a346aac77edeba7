/*
 * Handles a peer's loss, its return, and the message that ends a session on purpose. A failure and
 * an announced departure share on_peer_failure; the departure then also removes the peer entry,
 * which a plain failure leaves in place. An incoming end is checked on the packet path, which
 * marks the session retired and leaves the table work to a spawned task. The outgoing side seals
 * one such message per live session and has to run while those sessions are not yet retired,
 * because retired ones are skipped.
 */
#include "core/zori/egress/peer_failure.h"

#include <optional>
#include <vector>

#include "core/zori/egress/peer_route.h"
#include "core/zori/egress/pingwave_waves.h"
#include "core/zori/egress/route_withdraw_arm.h"
#include "core/zori/peer_session.h"
#include "core/zori/subprotocol_table.h"
#include "platform/le_codec.h"
#include "platform/log.h"
#include "platform/log_targets.h"
#include "platform/runtime.h"
#include "wire/builder_pool.h"

namespace zev {

void on_peer_failure(EgressNode& node, const LivenessEvent& event) {
  const NodeId f = event.node;
  const PeerFailureHooks& h = node.hooks;
  // 1. Sensing reached through the peer (when sensing runs on the node).
  if (h.sensing_loss) {
    // The address comes from the peer entry, so this must run while the entry still exists;
    // without an entry the hook gets an empty address.
    auto addr = node.sessions->peers->with(f, [](const PeerEntry& e) { return e.path.addr(); });
    h.sensing_loss(f, addr);
  }
  // 2. Routes through it.
  node.reroute->remove_failed_peer(f, event.session_id, event.sequence);
  // 3. Channel rosters.
  if (h.evict_from_channels) {
    const size_t channels = h.evict_from_channels(f);
    if (channels > 0) {
      ZEV_LOG_DEBUG(kLogZori, "roster: evicted failed peer from channels",
                    log_field("node_id", log_hex(f)), log_field("channels", channels));
    }
  }
  // 4-7. Per-peer records, identity, capabilities, channel credentials.
  if (h.forget_peer_records) h.forget_peer_records(f);
  if (h.release_identity) h.release_identity(f);
  if (h.remove_capabilities) h.remove_capabilities(f);
  if (h.forget_channel_state) h.forget_channel_state(f);
  // 8. Neighbours hear that f is gone (the broadcast runs on its own).
  if (node.settings.route_withdraw_enabled && node.runtime) {
    // The broadcast runs after this function returns, so it needs shared ownership of the node.
    // When the node is already being destroyed, the lock yields nothing and no broadcast starts.
    if (auto self = node.self.lock()) {
      spawn(*node.runtime, broadcast_route_withdrawal(self, f, std::nullopt));
    }
  }
  // 9. The link from this node to f.
  if (node.proximity) {
    node.proximity->drop_candidate(proximity_id_of(node.settings.node_id), proximity_id_of(f));
  }
  // 10. A later direct-path upgrade towards f starts afresh.
  if (h.forget_direct_upgrade) h.forget_direct_upgrade(f);
}

void on_peer_recovery(const std::shared_ptr<EgressNode>& node, const LivenessEvent& event) {
  // The route is written first, then one wave is requested: 0 extra waves means a single pingwave,
  // still subject to the burst rate limit.
  node->reroute->install_recovered_route(event.node, event.session_id, event.sequence);
  schedule_pingwave_burst(node, 0);
  if (node->hooks.sensing_wakeup) node->hooks.sensing_wakeup();
}

std::array<uint8_t, kSessionEndEventSize> encode_session_end_event(SessionId session) {
  std::array<uint8_t, kSessionEndEventSize> event{};
  le::store64(event.data(), session);
  return event;
}

std::optional<SessionId> decode_session_end(ByteSpan payload, uint16_t event_count) {
  if (event_count != 1) return std::nullopt;
  EventReader events(payload, event_count);
  const std::optional<ByteSpan> event = events.next();
  if (!event || event->size() != kSessionEndEventSize) return std::nullopt;
  return le::load64(event->data());
}

namespace {

struct EndTarget {
  std::shared_ptr<PeerSession> session;
  PeerRoute route;
};

class SessionEndArm final : public FrameArm {
 public:
  explicit SessionEndArm(std::shared_ptr<EgressNode> node) : node_(std::move(node)) {}

  void on_frame(const DispatchFrame& f) override {
    if (f.from_node == 0) return;
    const std::optional<SessionId> ended = decode_session_end(f.payload.span(), f.header.event_count);
    const SessionId session = f.session->session_id();
    // An undecodable payload leaves `ended` empty, which equals no session id, so it is dropped
    // here too. A packet on session 7 that names session 9 is dropped as well: a session can end
    // only itself.
    if (ended != session || f.header.session_id != session) return;
    // Checked before the session is marked retired, since without a runtime nothing could carry
    // out the removal that must follow.
    if (!node_->runtime) return;
    // Nothing more is taken from it, and the packet's own hearing does not
    // refresh the peer; the removal takes the install lock, which the packet
    // path never does.
    f.session->retired.store(true, std::memory_order_release);
    const NodeId peer = f.from_node;
    // The task gets its own copies of the node pointer, peer and session id, because it may run
    // after on_frame has returned and `f` is only a reference.
    spawn(*node_->runtime, [node = node_, peer, session]() -> asio::awaitable<void> {
      (void)on_peer_departure(*node, peer, session);
      co_return;
    });
  }

 private:
  std::shared_ptr<EgressNode> node_;
};

}  // namespace

asio::awaitable<size_t> send_session_ends(std::shared_ptr<EgressNode> node) {
  std::vector<EndTarget> targets;
  // Targets are gathered before the first send, since the callback cannot suspend. Each one holds
  // a shared pointer, so its session outlives the sends even if the entry leaves the table
  // meanwhile.
  node->sessions->peers->for_each([&](const NodeId&, const PeerEntry& e) {
    if (!e.session || e.session->retired.load(std::memory_order_acquire)) return;
    if (node->partitioned && node->partitioned->contains(e.path.addr())) return;
    targets.push_back(EndTarget{e.session, route_to_peer(e, node->routing_id())});
  });
  size_t sent = 0;
  for (const EndTarget& t : targets) {
    const std::array<uint8_t, kSessionEndEventSize> event = encode_session_end_event(t.session->session_id());
    const ByteSpan events[] = {ByteSpan(event.data(), event.size())};
    SharedBytes packet;
    {
      // The inner scope ends the builder's checkout before the send suspends; only the sealed
      // packet is kept across the wait.
      PooledBuilder b = PooledBuilder::checkout(t.session->pool());
      packet = seal_for_route(*b, t.route, kNoStream, 0, events, 0, subprotocol::kSessionEnd);
    }
    auto done = co_await node->transport.send_unblocked(packet.span(), t.route.address);
    if (done.ok()) ++sent;
  }
  co_return sent;
}

bool on_peer_departure(EgressNode& node, NodeId peer, SessionId session) {
  // A missing entry, an entry without a session and a different session all collapse to an empty
  // address. A late end for session 5 therefore leaves a peer alone that has since installed
  // session 6.
  const std::optional<PeerAddr> addr = node.sessions->peers->with(
      peer, [&](const PeerEntry& e) -> std::optional<PeerAddr> {
        if (!e.session || e.session->session_id() != session) return std::nullopt;
        return e.path.addr();
      }).value_or(std::nullopt);
  if (!addr) return false;
  // A peer the detector already gave up on had its failure steps then; one
  // it does not watch has them now, under no event of the detector's.
  std::optional<LivenessEvent> event;
  if (node.detector && node.detector->state(peer)) {
    event = node.detector->declare_departed(peer, session);
  } else {
    // Sequence 0 marks an event the detector did not issue; the reroute step accepts it without
    // asking its event check, though it still compares the session.
    event = LivenessEvent{peer, session, 0, *addr, false};
  }
  if (event) on_peer_failure(node, *event);
  // The session is passed again because the entry may have changed since the lookup above. A false
  // result here can come after the failure steps have already run; the detector and the side
  // tables are then left as they are.
  if (!node.liveness || !remove_peer_entry(*node.liveness, peer, session)) return false;
  if (node.detector) node.detector->remove_if_session(peer, session);
  purge_peer_entries(*node.sessions->peer_cleanup, peer);
  node.liveness->counters->departed.fetch_add(1, std::memory_order_relaxed);
  ZEV_LOG_DEBUG(kLogZori, "peer ended its session: its entry left the peer map",
                log_field("node_id", log_hex(peer)), log_field("session_id", log_hex(session)));
  return true;
}

std::shared_ptr<FrameArm> make_session_end_arm(std::shared_ptr<EgressNode> node) {
  return std::make_shared<SessionEndArm>(std::move(node));
}

}  // namespace zev
