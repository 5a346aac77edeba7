// Sending one subprotocol payload to a peer named by its NodeId: one sealed
// packet on the peer's control stream of that subprotocol, behind a routing
// header when the peer is reached through another node, under the 5-second
// datagram deadline.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>

#include "core/zori/egress/egress_node.h"
#include "platform/bytes.h"
#include "platform/result.h"
#include "wire/adapter_error.h"
#include "wire/control_send.h"

namespace zev {

enum class SendOutcome : uint8_t {
  Sent,
  // The peer's path is cut off (test partitions): nothing was built or
  // sent. Reported as success, never as delivery.
  Partitioned,
};

// The node as the wire's control-frame send sees it.
class NodeControlEgress final : public ControlEgress {
 public:
  explicit NodeControlEgress(std::shared_ptr<EgressNode> node) : node_(std::move(node)) {}

  uint64_t local_node_id() const override { return node_->settings.node_id; }
  // The peer's current session; a retired session counts as none.
  std::optional<ControlPeer> find_peer(uint64_t peer) override;
  asio::awaitable<Status<AdapterError>> send_datagram(uint64_t peer, SharedBytes datagram) override;
  asio::awaitable<Status<AdapterError>> send_relayed(uint64_t peer, SharedBytes datagram) override;
  // The transport's batched send along the peer's path.
  asio::awaitable<DatagramsSent> send_datagrams(uint64_t peer,
                                                std::vector<SharedBytes> datagrams) override;

 private:
  std::shared_ptr<EgressNode> node_;
};

// Sends one control frame on a given session along a given path, outside
// the peer table: the session held aside until it proves its peer's entity.
asio::awaitable<Status<AdapterError>> send_on_session(std::shared_ptr<EgressNode> node, NodeId peer,
                                                      std::shared_ptr<PeerSession> session,
                                                      PeerPath path, SubprotocolId subprotocol,
                                                      Bytes payload);

// Fails with Connection "unknown peer" when the peer has no live session;
// other failures are the transport's texts. A failed send gives its credit
// back.
asio::awaitable<Result<SendOutcome, AdapterError>> send_packet(std::shared_ptr<EgressNode> node,
                                                               NodeId dest,
                                                               SubprotocolId subprotocol,
                                                               Bytes payload);

// send_packet from a task of its own; the result is dropped.
void spawn_control_frame(const std::shared_ptr<EgressNode>& node, NodeId dest,
                         SubprotocolId subprotocol, Bytes payload);

}  // namespace zev
