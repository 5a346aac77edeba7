/*
 * Encodes replication messages and sends them to a peer, one frame for each message. The default
 * batch send awaits one send after another. The node transport first checks for a session, then
 * hands the frame sender a source that encodes on demand, and a single send is a batch of one on
 * that same path.
 */
#include "core/hulvo/replication_transport.h"

#include <cstdio>
#include <span>

#include "platform/hex_id.h"
#include "wire/control_send.h"

namespace zev {

asio::awaitable<Status<AdapterError>> ReplicationTransport::send_many(NodeId dest, ChannelId channel,
                                                                      std::vector<ReplicationBody> bodies) {
  for (ReplicationBody& b : bodies) {
    // Awaiting here keeps the order: if the second of three fails, the first is sent and the third
    // is not tried. An empty vector gives success.
    Status<AdapterError> sent = co_await send(dest, channel, std::move(b));
    if (!sent.ok()) co_return sent;
  }
  co_return Status<AdapterError>();
}

namespace {

// Each message encoded straight into the packet that carries it.
class BodyFrames final : public FrameSource {
 public:
  // Holds a reference and a view, not copies, so both must outlive it; the callers keep them as
  // coroutine parameters until their awaited send ends.
  BodyFrames(const ChannelId& channel, std::span<const ReplicationBody> bodies)
      : channel_(channel), bodies_(bodies) {}
  size_t count() const override { return bodies_.size(); }
  size_t size(size_t i) const override { return replication_message_size(bodies_[i]); }
  void write(size_t i, MutableByteSpan out) const override {
    encode_replication_message_into(channel_, bodies_[i], out);
  }

 private:
  const ChannelId& channel_;
  std::span<const ReplicationBody> bodies_;
};

Status<AdapterError> unknown_peer(NodeId dest) {
  return err(AdapterError::connection("replication: peer " + hex_u64(dest) + " unknown"));
}

}  // namespace

asio::awaitable<Status<AdapterError>> NodeReplicationTransport::send(NodeId dest, ChannelId channel,
                                                                     ReplicationBody body) {
  std::optional<ControlPeer> peer = egress_->find_peer(dest);
  // A peer that is found but has no session gets the same error as a missing one.
  if (!peer || !peer->session) co_return unknown_peer(dest);
  const BodyFrames frames(channel, std::span<const ReplicationBody>(&body, 1));
  Status<AdapterError> sent = co_await send_subprotocol_frames(*egress_, dest, kReplicationSubprotocol, frames);
  co_return sent;
}

asio::awaitable<Status<AdapterError>> NodeReplicationTransport::send_many(NodeId dest, ChannelId channel,
                                                                          std::vector<ReplicationBody> bodies) {
  std::optional<ControlPeer> peer = egress_->find_peer(dest);
  if (!peer || !peer->session) co_return unknown_peer(dest);
  const BodyFrames frames(channel, bodies);
  Status<AdapterError> sent = co_await send_subprotocol_frames(*egress_, dest, kReplicationSubprotocol, frames);
  co_return sent;
}

}  // namespace zev
