// The channels of a service: "{service}.requests" where callers publish
// requests and cancels, and one reply channel per caller,
// "{service}.replies.{caller origin as 16 hex digits}".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/channels/channel_name.h"
#include "core/identity/entity.h"
#include "platform/result.h"

namespace zev {

// Events a server sends to a caller travel on the stream of the reply
// channel's hash with this bit set.
inline constexpr uint64_t kRpcReplyStreamBit = 0x0001000000000000;

Result<ChannelName, ChannelNameError> rpc_request_channel(std::string_view service);
Result<ChannelName, ChannelNameError> rpc_reply_channel(std::string_view service,
                                                        OriginHash caller);
// The reply channel's name before validation.
std::string rpc_reply_channel_text(std::string_view service, OriginHash caller);
inline uint64_t rpc_reply_stream_id(ChannelHash reply) { return reply.value | kRpcReplyStreamBit; }

// The capability tag a served service puts on this node: "zrpc:{service}".
std::string rpc_service_tag(std::string_view service);

}  // namespace zev
