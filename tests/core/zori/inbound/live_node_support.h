// Live nodes for the loopback tests: a built and started node with the
// inbound path's receive loop on its socket, and a small egress that sends
// through the node's socket and routes to directly connected peers.
#pragma once

#include <asio/awaitable.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "core/zori/inbound/egress_calls.h"
#include "core/zori/inbound/inbound_context.h"
#include "core/zori/node.h"
#include "inbound_test_support.h"
#include "platform/runtime.h"

namespace zev::inbound_test {

class LiveEgress final : public InboundEgress {
 public:
  LiveEgress(std::shared_ptr<ZoriNode> node, Runtime& rt) : node_(std::move(node)), rt_(rt) {}

  Status<std::string> try_send_to_peer(ByteSpan datagram, const PeerAddr& to) override;
  asio::awaitable<Status<AdapterError>> send_to_peer(Bytes datagram, PeerAddr to) override;
  void spawn_control_frame(NodeId peer, SubprotocolId subprotocol, Bytes event) override;
  // A route table of one rule: a peer with a session is its own next hop.
  std::optional<PeerAddr> next_hop(NodeId dest) override;
  std::optional<std::pair<NodeId, PeerAddr>> next_hop_node(NodeId dest) override;
  void offer_route_candidate_by_addr(NodeId, const PeerAddr&, uint16_t) override {}
  uint64_t update_direct_adjacency_routes(NodeId, const PeerAddr&) override { return 0; }
  void withdraw_direct_route(NodeId, uint64_t) override {}
  void refresh_peer_route(NodeId) override {}
  bool liveness_is_current(NodeId, const PeerAddr&, SessionId) override { return false; }
  void record_heartbeat(NodeId peer, const PeerAddr& source, SessionId session) override;
  void queue_window_grant(const std::shared_ptr<PeerSession>&, StreamId, uint64_t,
                          const PeerAddr&) override {}

  // Liveness records: peer -> the source it was last heard from.
  std::map<NodeId, PeerAddr> heard() const;
  uint64_t relayed() const { return relayed_.load(); }

 private:
  std::shared_ptr<ZoriNode> node_;
  Runtime& rt_;
  mutable std::mutex mu_;
  std::map<NodeId, PeerAddr> heard_;
  std::atomic<uint64_t> relayed_{0};
};

// A node of the test mesh with its inbound path running.
struct LiveNode {
  std::shared_ptr<ZoriNode> node;
  std::shared_ptr<LiveEgress> egress;
  InboundContext inbound;
  std::shared_ptr<RecordingArm> arm = std::make_shared<RecordingArm>();
  JoinHandle<void> loop;

  NodeId id() const { return node->node_id(); }
  PeerAddr addr() const { return PeerAddr::udp(node->local_addr()); }
};

// Builds, starts and wires a node on the runtime (blocking the calling
// thread, which must not be a runtime thread). The recording arm takes
// channel data (0x0000) and migration (0x0500) frames; the identity-proof
// arm is installed.
std::unique_ptr<LiveNode> start_live_node(
    Runtime& rt, uint8_t psk_fill = 0x5A,
    const std::function<void(ZoriNodeConfig&)>& adjust = nullptr);
void stop_live_node(Runtime& rt, LiveNode& n);

// Seals one packet of `events` for the peer's session and sends it along
// the peer's path, waiting for the send.
Status<AdapterError> send_frame(Runtime& rt, LiveNode& from, NodeId to, SubprotocolId subprotocol,
                                std::vector<Bytes> events);

// Polls (real time) until `pred` holds or `limit` passes.
bool eventually(const std::function<bool()>& pred,
                std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace zev::inbound_test
