// The 0x0000 arm: channel data for this node. Each packet passes the stream
// gate, then its events go to exactly one kind of local consumer, in this
// order: the channel handlers of its 16-bit channel hash; a transfer stream
// that no local channel has (the node's transfer engine; dropped before the
// gate unless the engine awaits it from that session); the channel's local
// sink, after RPC requests for services nobody serves here were answered;
// otherwise the inbound event shards, for a channel this node subscribed to.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/identity/entity.h"
#include "core/zori/channel_delivery.h"
#include "core/zori/egress/stream_control.h"
#include "core/zori/frame_arms.h"
#include "core/zori/inbound/blob_transfer_arm.h"
#include "core/zori/sender_view.h"
#include "wire/shared_bytes.h"

namespace zev {

class AuthFailureWindow;
struct SessionLayer;

// An RPC event: at least 24 bytes, dispatch byte 0x10..0x16. A request has
// dispatch byte 0x10.
bool is_rpc_event(ByteSpan event);
bool is_rpc_request(ByteSpan event);

// A request for a service this node does not serve, to be answered with a
// status-1 response carrying `body` on the caller's reply channel.
struct UnservedRequest {
  NodeId peer = 0;
  std::string service;
  OriginHash caller_origin = 0;
  uint64_t call_id = 0;
  std::string body;  // "no zRPC service {} is served on this node"
};

struct ChannelDataTables {
  std::shared_ptr<ChannelHandlers> handlers;
  std::shared_ptr<ChannelSinks> sinks;
  std::shared_ptr<InboundEventShards> shards;
  // Only these channels' unclaimed events wait in the shards; none: no
  // event waits.
  std::shared_ptr<const AcknowledgedSubscriptions> subscriptions;
  std::shared_ptr<SessionLayer> sessions;      // the origin index
  std::shared_ptr<AuthFailureWindow> strikes;  // a blocked peer is not answered
  // Publishes the answer from a task of its own. Unset: requests are not
  // answered and go on like any other event.
  std::function<void(UnservedRequest)> reply_unserved_service;
  // Shown the events that wait in the shards, with the sender's view.
  std::shared_ptr<InboundObserverSlot> observer;
  std::shared_ptr<SenderViewCache> sender_views;
  std::shared_ptr<const CapabilityFold> capabilities;
  // Applies one event of the subnet control channel as a control fact; the
  // events then go on like any other.
  std::function<void(NodeId from, ByteSpan fact)> subnet_control;
  // Takes the packets of transfer streams; none: they are dropped.
  std::shared_ptr<BlobTransferServiceSlot> transfers;
};

struct ChannelDataSettings {
  uint16_t shard_count = 0;  // 0: every queued event goes to shard 0
  std::optional<uint64_t> subnet_control_channel;
};

// The shard of a stream: stream id mod count, 0 when the count is 0.
uint16_t inbound_shard_of(uint64_t stream_id, uint16_t shard_count);

class ChannelDataArm final : public FrameArm {
 public:
  ChannelDataArm(ChannelDataSettings settings, ChannelDataTables tables);

  void on_frame(const DispatchFrame& frame) override;

  // Answers (through the hook) and removes the requests for services not
  // served here; the rest stay, in order. A request is answered only for a
  // resolved, unblocked peer whose own origin the packet carries.
  std::vector<SharedBytes> reply_unserved_requests(std::vector<SharedBytes> events,
                                                   NodeId from_node, OriginHash origin) const;

 private:
  bool subscribed(uint64_t stream) const;
  // A channel of this node has the frame's stream: its handlers, a sink or
  // a subscription. Such a stream is channel data even when its id looks
  // like a transfer stream's (a quarter of channel hashes do).
  bool channel_stream(const DispatchFrame& f) const;
  // The handlers of the frame's 16-bit channel hash; null when none.
  ChannelHandlers::Bucket handlers_of(const DispatchFrame& f) const;
  // An installed engine awaits this transfer stream's packet from its session.
  bool transfer_awaited(const DispatchFrame& f) const;
  void to_handlers(const DispatchFrame& frame, const std::vector<ChannelHandlers::Entry>& list,
                   std::vector<SharedBytes> events) const;

  ChannelDataSettings settings_;
  ChannelDataTables tables_;
};

}  // namespace zev
