// The egress side of the calls the inbound path makes (transport, routes,
// liveness, window grants), and the frame arms egress installs in the
// inbound dispatcher: the four stream-control subprotocols and route
// withdrawal.
#pragma once

#include <memory>

#include "core/zori/egress/egress_node.h"
#include "core/zori/egress_calls.h"
#include "core/zori/frame_arms.h"

namespace zev {

class NodeInboundEgress final : public InboundEgress {
 public:
  explicit NodeInboundEgress(std::shared_ptr<EgressNode> node) : node_(std::move(node)) {}

  Status<TransportError> try_send_to_peer(ByteSpan datagram, const PeerAddr& to) override;
  asio::awaitable<Status<TransportError>> send_to_peer(Bytes datagram, PeerAddr to) override;
  void spawn_control_frame(NodeId peer, SubprotocolId subprotocol, Bytes event) override;

  std::optional<PeerAddr> next_hop(NodeId dest) override;
  std::optional<std::pair<NodeId, PeerAddr>> next_hop_node(NodeId dest) override;
  void offer_route_candidate_by_addr(NodeId dest, const PeerAddr& via, uint16_t metric) override;
  uint64_t update_direct_adjacency_routes(NodeId peer, const PeerAddr& addr) override;
  void withdraw_direct_route(NodeId peer, uint64_t token) override;
  void refresh_peer_route(NodeId peer) override;

  bool liveness_is_current(NodeId peer, const PeerAddr& source, SessionId session) override;
  void record_heartbeat(NodeId peer, const PeerAddr& source, SessionId session) override;
  void watch_peer(NodeId peer, const PeerAddr& source, SessionId session) override;
  std::optional<PeerLiveness> peer_liveness(NodeId peer) override;

  void queue_window_grant(const std::shared_ptr<PeerSession>& session, StreamId stream,
                          uint64_t consumed, const PeerAddr& to, uint64_t window,
                          GrantTiming timing) override;

 private:
  std::shared_ptr<EgressNode> node_;
};

// Installs the arms of 0x0B00-0x0B03, 0x0C01 and 0x0A04.
void install_egress_arms(FrameArms& arms, const std::shared_ptr<EgressNode>& node);

}  // namespace zev
