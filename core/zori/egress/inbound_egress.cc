/*
 * Connects the receive path to the node's egress state in both directions. NodeInboundEgress
 * passes sends, route changes, liveness reports and window grants on to the transport, route
 * table, detector and pending grants, adding little logic of its own. The arms installed at the
 * end take received control frames to their handlers, chosen by subprotocol id. Adapter and arms
 * work on a shared EgressNode rather than on copies of its state.
 */
#include "core/zori/egress/inbound_egress.h"

#include <vector>

#include "core/zori/egress/peer_failure.h"
#include "core/zori/egress/route_withdraw_arm.h"
#include "core/zori/egress/send_packet.h"
#include "core/zori/egress/stream_control.h"
#include "core/zori/peer_session.h"
#include "core/zori/subprotocol_table.h"

namespace zev {

Status<TransportError> NodeInboundEgress::try_send_to_peer(ByteSpan datagram, const PeerAddr& to) {
  auto r = node_->transport.try_send_to_peer(datagram, to);
  if (!r.ok()) return err(std::move(r).error());
  return {};
}

asio::awaitable<Status<TransportError>> NodeInboundEgress::send_to_peer(Bytes datagram,
                                                                       PeerAddr to) {
  // The datagram is a by-value parameter, so it lives in the coroutine frame until the awaited
  // send ends; this object is not copied and must outlive the call.
  co_return co_await node_->transport.send_datagram(datagram, to);
}

void NodeInboundEgress::spawn_control_frame(NodeId peer, SubprotocolId subprotocol, Bytes event) {
  // Qualified because the member of the same name hides the free function here.
  zev::spawn_control_frame(node_, peer, subprotocol, std::move(event));
}

std::optional<PeerAddr> NodeInboundEgress::next_hop(NodeId dest) {
  return node_->routes->next_hop(dest);
}

std::optional<std::pair<NodeId, PeerAddr>> NodeInboundEgress::next_hop_node(NodeId dest) {
  return node_->routes->next_hop_node(dest);
}

void NodeInboundEgress::offer_route_candidate_by_addr(NodeId dest, const PeerAddr& via,
                                                     uint16_t metric) {
  node_->routes->offer_route_candidate_by_addr(dest, via, metric);
}

uint64_t NodeInboundEgress::update_direct_adjacency_routes(NodeId peer, const PeerAddr& addr) {
  return node_->routes->update_direct_adjacency_routes(peer, addr);
}

void NodeInboundEgress::withdraw_direct_route(NodeId peer, uint64_t token) {
  // A zero token clears nothing, so a caller that holds none can pass it on unchecked.
  if (token != 0) node_->routes->clear_direct_if_token(peer, token);
}

void NodeInboundEgress::refresh_peer_route(NodeId peer) { node_->routes->refresh_direct_route(peer); }

// The inverse of the detector's refresh_due: true means the peer was heard under a second ago at
// this address and session, so recording it again can be skipped.
bool NodeInboundEgress::liveness_is_current(NodeId peer, const PeerAddr& source, SessionId session) {
  return !node_->detector->refresh_due(peer, source, session);
}

void NodeInboundEgress::record_heartbeat(NodeId peer, const PeerAddr& source, SessionId session) {
  node_->detector->record_heartbeat(peer, source, session);
}

void NodeInboundEgress::watch_peer(NodeId peer, const PeerAddr& source, SessionId session) {
  node_->detector->watch(peer, source, session);
}

std::optional<PeerLiveness> NodeInboundEgress::peer_liveness(NodeId peer) {
  // Uses judge rather than state, so silence since the last scan already counts.
  return node_->detector->judge(peer);
}

void NodeInboundEgress::queue_window_grant(const std::shared_ptr<PeerSession>& session,
                                          StreamId stream, uint64_t consumed, const PeerAddr& to,
                                          uint64_t window, GrantTiming timing) {
  node_->grants->queue(session, stream, consumed, to, window, timing);
}

namespace {

// The spans only view the event bytes, so they are meant for use within the on_frame call that
// made them.
std::vector<ByteSpan> events_of(const DispatchFrame& f) {
  std::vector<ByteSpan> out;
  EventReader r = f.events();
  while (auto e = r.next()) out.push_back(*e);
  return out;
}

class StreamControlArm final : public FrameArm {
 public:
  StreamControlArm(std::shared_ptr<EgressNode> node, SubprotocolId id)
      : node_(std::move(node)), id_(id) {}

  void on_frame(const DispatchFrame& f) override {
    const std::vector<ByteSpan> events = events_of(f);
    StreamControlContext& ctx = *node_->stream_control;
    switch (id_) {
      case 0x0B00: on_stream_window(ctx, *f.session, events); break;
      // The nack handler takes the shared pointer itself and the sending node; the other three
      // dereference the session, so their frames need a non-null one.
      case 0x0B01: on_stream_nack(ctx, f.session, events, f.from_node); break;
      case 0x0B02: on_stream_reset(ctx, *f.session, events); break;
      case 0x0B03: on_stream_ack_ranges(ctx, *f.session, events); break;
      default: break;
    }
  }

 private:
  std::shared_ptr<EgressNode> node_;
  SubprotocolId id_;
};

class RouteWithdrawArm final : public FrameArm {
 public:
  explicit RouteWithdrawArm(std::shared_ptr<EgressNode> node) : node_(std::move(node)) {}
  void on_frame(const DispatchFrame& f) override {
    dispatch_route_withdraw(node_, events_of(f), f.from_node);
  }

 private:
  std::shared_ptr<EgressNode> node_;
};

}  // namespace

void install_egress_arms(FrameArms& arms, const std::shared_ptr<EgressNode>& node) {
  // Each id here needs its case in StreamControlArm's switch, since a frame whose id has none is
  // dropped silently. These arms hold the node strongly, so it lives at least as long as they do.
  for (SubprotocolId id : {SubprotocolId{0x0B00}, SubprotocolId{0x0B01}, SubprotocolId{0x0B02},
                           SubprotocolId{0x0B03}}) {
    arms.install(id, std::make_shared<StreamControlArm>(node, id));
  }
  arms.install(kRouteWithdrawSubprotocol, std::make_shared<RouteWithdrawArm>(node));
  arms.install(subprotocol::kSessionEnd, make_session_end_arm(node));
}

}  // namespace zev
