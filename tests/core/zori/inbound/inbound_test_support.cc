#include "inbound_test_support.h"

#include <cstring>

#include "core/zori/inbound/receive_loops.h"
#include "core/zori/inbound/route_inbound.h"
#include "core/zori/install.h"
#include "core/zori/proximity_graph.h"
#include "core/zori/zori_test_support.h"

namespace zev::inbound_test {

Status<TransportError> RecordingEgress::try_send_to_peer(ByteSpan datagram, const PeerAddr& to) {
  std::lock_guard lock(mu);
  // Recorded before the failure is returned, so tried counts attempts and not successes.
  tried.push_back({Bytes(datagram.begin(), datagram.end()), to});
  if (try_send_failure) return err(*try_send_failure);
  return {};
}

asio::awaitable<Status<TransportError>> RecordingEgress::send_to_peer(Bytes datagram, PeerAddr to) {
  // There is no co_await below, so the coroutine never suspends while holding the lock.
  std::lock_guard lock(mu);
  sent.push_back({std::move(datagram), to});
  if (send_failure) co_return err(*send_failure);
  co_return Status<TransportError>{};
}

void RecordingEgress::spawn_control_frame(NodeId peer, SubprotocolId subprotocol, Bytes event) {
  std::lock_guard lock(mu);
  controls.push_back({peer, subprotocol, std::move(event)});
}

std::optional<PeerAddr> RecordingEgress::next_hop(NodeId dest) {
  std::lock_guard lock(mu);
  auto it = next_hops.find(dest);
  if (it == next_hops.end()) return std::nullopt;
  return it->second;
}

std::optional<std::pair<NodeId, PeerAddr>> RecordingEgress::next_hop_node(NodeId dest) {
  std::lock_guard lock(mu);
  // A table separate from next_hops: a route entered in one is not seen by the other lookup.
  auto it = next_hop_nodes.find(dest);
  if (it == next_hop_nodes.end()) return std::nullopt;
  return it->second;
}

void RecordingEgress::offer_route_candidate_by_addr(NodeId dest, const PeerAddr& via,
                                                    uint16_t metric) {
  std::lock_guard lock(mu);
  offers.push_back({dest, via, metric});
}

uint64_t RecordingEgress::update_direct_adjacency_routes(NodeId peer, const PeerAddr& addr) {
  std::lock_guard lock(mu);
  direct_routes.emplace_back(peer, addr);
  // Hands out the value before the increment, so each call gets a token of its own that can be
  // matched against withdrawn.
  return next_token++;
}

void RecordingEgress::withdraw_direct_route(NodeId peer, uint64_t token) {
  std::lock_guard lock(mu);
  withdrawn.emplace_back(peer, token);
}

void RecordingEgress::refresh_peer_route(NodeId peer) {
  std::lock_guard lock(mu);
  refreshed.push_back(peer);
}

bool RecordingEgress::liveness_is_current(NodeId, const PeerAddr&, SessionId) {
  return liveness_current;
}

std::optional<PeerLiveness> RecordingEgress::peer_liveness(NodeId) { return liveness; }

void RecordingEgress::record_heartbeat(NodeId peer, const PeerAddr& source, SessionId session) {
  std::lock_guard lock(mu);
  heartbeats.push_back({peer, source, session});
}

void RecordingEgress::queue_window_grant(const std::shared_ptr<PeerSession>& session,
                                         StreamId stream, uint64_t consumed, const PeerAddr& to,
                                         uint64_t window, GrantTiming timing) {
  {
    // The inner block ends the lock before the grant table is called, so the table never runs with
    // mu held.
    std::lock_guard lock(mu);
    // The last field notes how many grants had been sent when this one was queued, or 0 if the
    // test attached no counter.
    grants.push_back({session->session_id(), stream, consumed, to, timing,
                      grants_sent ? grants_sent->load() : 0});
  }
  if (grant_table) grant_table->queue(session, stream, consumed, to, window, timing);
}

size_t RecordingEgress::count_tried() const {
  std::lock_guard lock(mu);
  return tried.size();
}

size_t RecordingEgress::count_heartbeats() const {
  std::lock_guard lock(mu);
  return heartbeats.size();
}

std::optional<SessionId> RecordingIdentityHost::peer_session(NodeId peer) {
  auto s = sessions_->session_of(peer);
  if (!s) return std::nullopt;
  return s->session_id();
}

void RecordingIdentityHost::send_reply_frame(NodeId peer, Bytes message) {
  egress_->spawn_control_frame(peer, 0x0A01, std::move(message));
}

void RecordingIdentityHost::with_install_lock(const std::function<void()>& fn) {
  std::lock_guard lock(sessions_->install_lock);
  fn();
}

// Takes no lock itself; holding install_lock is up to the caller, by way of with_install_lock.
std::optional<uint64_t> RecordingIdentityHost::org_routing_session_change() {
  return sessions_->org_routing_step_locked();
}

void RecordingIdentityHost::org_routing_notify(std::optional<uint64_t> generation) {
  // A missing generation still produces a notification, with the largest value in its place.
  sessions_->org_notifier->notify_session_event(generation.value_or(UINT64_MAX));
}

uint64_t RecordingIdentityHost::now_ns() {
  return static_cast<uint64_t>(clock_.now().time_since_epoch().count());
}

void RecordingArm::on_frame(const DispatchFrame& f) {
  // The events are copied into buffers of their own, so a recorded frame can outlive the datagram
  // it came from.
  Frame out{f.header, f.from_node, f.source, {}, f.pre_ordered};
  auto events = f.events();
  while (auto e = events.next()) out.events.emplace_back(e->begin(), e->end());
  std::unique_lock lock(mu_);
  if (stalled_) {
    ++waiting_;
    // Waiting gives up mu_, so the test can still call stalled_frames(), frames() and release().
    // The frame is added only after the wait, so a stalled one is counted in waiting_ and absent
    // from frames_. Without a release() the delivering thread stays here.
    released_.wait(lock, [&] { return !stalled_; });
    --waiting_;
  }
  frames_.push_back(std::move(out));
}

void RecordingArm::stall() {
  std::lock_guard lock(mu_);
  stalled_ = true;
}

void RecordingArm::release() {
  {
    std::lock_guard lock(mu_);
    stalled_ = false;
  }
  // Wakes every stalled delivery, and does so after unlocking so that they do not wake only to
  // block on mu_.
  released_.notify_all();
}

size_t RecordingArm::stalled_frames() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

std::vector<RecordingArm::Frame> RecordingArm::frames() const {
  // Returns a copy made under the lock, so the caller can read it while more frames arrive.
  std::lock_guard lock(mu_);
  return frames_;
}

size_t RecordingArm::size() const {
  std::lock_guard lock(mu_);
  return frames_.size();
}

SessionPair::SessionPair(NodeId peer, NodeId own) {
  auto k = zori_test::handshake_keys(peer, own);
  // The remote peer takes the initiator's keys and the node the responder's.
  theirs = std::move(k.initiator);
  ours = std::move(k.responder);
  // Reads the keys just moved into theirs, so it has to come after them. Packets and heartbeats
  // from this pair go through this one builder and its counter.
  builder = PacketBuilder(theirs.tx_key, counter, theirs.session_id);
}

Bytes SessionPair::packet(SubprotocolId subprotocol, std::vector<Bytes> events, StreamId stream,
                          uint64_t seq, uint8_t flags) {
  // The spans point into events, which is held by value and lives until the packet has been built.
  std::vector<ByteSpan> spans(events.begin(), events.end());
  return builder.build_subprotocol(stream, seq, spans, flags, subprotocol).to_bytes();
}

Bytes SessionPair::heartbeat() {
  auto hb = builder.build_heartbeat();
  return Bytes(hb.begin(), hb.end());
}

DispatchContext make_context(std::shared_ptr<RecordingEgress> egress, NodeId own) {
  DispatchContext c;
  c.settings.node_id = own;
  // Ownership passes from the pointer make_layer returns to the shared one that the context needs.
  c.sessions = std::shared_ptr<SessionLayer>(
      zori_test::make_layer(SystemClock::instance(), own, own, 2).release());
  c.egress = std::move(egress);
  ProximitySettings ps;
  ps.own_identity = proximity_id_of(own);
  c.proximity = std::make_shared<ProximityGraph>(ps);
  return c;
}

std::shared_ptr<PeerSession> install_peer(DispatchContext& node, NodeId peer, const SessionKeys& keys,
                                          const PeerAddr& addr) {
  // Can be called again for the same peer with new keys, which is how tests replace a session. The
  // handshake hash is taken from the keys themselves.
  install_session(*node.sessions, peer, PeerPath::forwarded(std::nullopt, addr, false), keys,
                  keys.handshake_hash, std::nullopt);
  return node.sessions->session_of(peer);
}

PeerAddr udp_addr(uint16_t port) { return PeerAddr::udp(SocketAddr::v4_loopback(port)); }

OnePeerNode::OnePeerNode(std::initializer_list<SubprotocolId> arm_ids) {
  session = install_peer(node, kPeer, pair.ours, kPeerAddr);
  // One arm serves all the ids, so frames of different subprotocols end up in the same list in
  // order of arrival.
  for (SubprotocolId id : arm_ids) node.arms->install(id, arm);
}

// Puts the datagram in a full-size slot and cuts the result to its real length, so the bytes sit
// inside a larger buffer as they do in a receive batch. The datagram must not be longer than
// kSlotSize, since the copy uses its own length.
SharedBytes in_receive_slot(const Bytes& datagram) {
  SlabWriter slot(ReceiveBatch::kSlotSize);
  std::memcpy(slot.begin_region(ReceiveBatch::kSlotSize), datagram.data(), datagram.size());
  return slot.split().slice(0, datagram.size());
}

void OnePeerNode::route(const Bytes& datagram, const PeerAddr& from, bool exclusive) {
  route_inbound_datagram(SharedBytes::copy_of(datagram), from, node, exclusive);
}

}  // namespace zev::inbound_test
