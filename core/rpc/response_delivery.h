// The last step of every RPC event a serving node sends back to a caller:
// fit it to the single-event budget, stamp the reply channel's hash into
// it, and send it on the caller's own session, or publish it on the reply
// channel's roster when that session is gone (never for direct-only frames).
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>

#include "core/channels/channel_name.h"
#include "core/identity/entity.h"
#include "wire/packet.h"
#include "platform/clock.h"
#include "platform/result.h"
#include "wire/adapter_error.h"
#include "wire/shared_bytes.h"

namespace zev {

class ZoriNode;

// How long a queued answer waits for room in its caller's stream window.
inline constexpr Duration kResponseWindowWait = std::chrono::seconds(1);

struct ResponseDelivery {
  std::optional<NodeId> target_node;  // absent: looked up by caller origin
  ChannelName reply_channel;
  SharedBytes event;  // EventMeta and body, without the channel hash
  OriginHash caller_origin = 0;
  SessionId pinned_session = 0;  // the transfer's session; fragments only
  ChannelHash reply_hash;
  uint64_t stream_id = 0;
  bool direct_only = false;
};

// Whether the event as fitted is a fragment: a decodable RESPONSE carrying
// the fragment header.
bool is_fragment_event(ByteSpan event);

asio::awaitable<Status<AdapterError>> publish_rpc_response(ZoriNode& node, ResponseDelivery d);

// publish_rpc_response's sending half, for an event its caller already
// fitted: `delivered` carries the reply channel's hash (d.event is not read).
asio::awaitable<Status<AdapterError>> deliver_rpc_event(ZoriNode& node, ResponseDelivery d,
                                                        SharedBytes delivered, bool fragment);

}  // namespace zev
