// The node as the control-frame send sees it: peers found in the peer table,
// datagrams sent along their paths through the node's socket.
#pragma once

#include <memory>

#include "wire/control_send.h"

namespace zev {

class NodeTransport;
struct SessionLayer;

class NodeControlEgress final : public ControlEgress {
 public:
  NodeControlEgress(uint64_t node_id, std::shared_ptr<SessionLayer> sessions,
                    std::shared_ptr<NodeTransport> transport);

  uint64_t local_node_id() const override { return node_id_; }
  // The peer's current session; a retired session is skipped.
  std::optional<ControlPeer> find_peer(uint64_t peer) override;
  asio::awaitable<Status<AdapterError>> send_datagram(uint64_t peer, SharedBytes datagram) override;
  asio::awaitable<Status<AdapterError>> send_relayed(uint64_t peer, SharedBytes datagram) override;

 private:
  asio::awaitable<Status<AdapterError>> send_along_path(uint64_t peer, SharedBytes datagram);

  uint64_t node_id_;
  std::shared_ptr<SessionLayer> sessions_;
  std::shared_ptr<NodeTransport> transport_;
};

}  // namespace zev
