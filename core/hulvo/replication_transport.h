// Sends replication messages to other nodes: one event on subprotocol
// 0x0E00 per message, never retried (the runtime's next tick sends afresh).
#pragma once

#include <asio/awaitable.hpp>

#include <memory>
#include <vector>

#include "core/hulvo/replication_message.h"
#include "platform/result.h"
#include "wire/adapter_error.h"
#include "wire/packet.h"

namespace zev {

class ControlEgress;

// What one frame carries of a response: its whole encoded size stays within
// one packet, routing header included.
inline constexpr uint64_t kReplicationFrameMax = kMaxChunk - 64;

class ReplicationTransport {
 public:
  virtual ~ReplicationTransport() = default;
  virtual asio::awaitable<Status<AdapterError>> send(NodeId dest, ChannelId channel, ReplicationBody body) = 0;
  // Several messages to one node, in order, stopping at the first that
  // fails (those before it are sent). This one sends them one by one.
  virtual asio::awaitable<Status<AdapterError>> send_many(NodeId dest, ChannelId channel,
                                                          std::vector<ReplicationBody> bodies);

  asio::awaitable<Status<AdapterError>> send_heartbeat(NodeId dest, ChannelId channel, Heartbeat m) {
    return send(dest, channel, std::move(m));
  }
  asio::awaitable<Status<AdapterError>> send_sync_request(NodeId dest, ChannelId channel, SyncRequest m) {
    return send(dest, channel, std::move(m));
  }
  asio::awaitable<Status<AdapterError>> send_sync_response(NodeId dest, ChannelId channel, SyncResponse m) {
    return send(dest, channel, std::move(m));
  }
  asio::awaitable<Status<AdapterError>> send_sync_nack(NodeId dest, ChannelId channel, SyncNack m) {
    return send(dest, channel, std::move(m));
  }
};

// Over the node's control-frame send.
class NodeReplicationTransport final : public ReplicationTransport {
 public:
  explicit NodeReplicationTransport(std::shared_ptr<ControlEgress> egress) : egress_(std::move(egress)) {}
  // Connection "replication: peer 0x2a unknown" when the node has no session
  // with `dest`; otherwise the frame send's own result.
  asio::awaitable<Status<AdapterError>> send(NodeId dest, ChannelId channel, ReplicationBody body) override;
  // The messages sealed together and handed to the socket in as few system
  // calls as the peer's path allows; the same errors as send.
  asio::awaitable<Status<AdapterError>> send_many(NodeId dest, ChannelId channel,
                                                  std::vector<ReplicationBody> bodies) override;

 private:
  std::shared_ptr<ControlEgress> egress_;
};

}  // namespace zev
