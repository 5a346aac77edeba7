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
// Both ends open a reply stream with a transfer's reply window, not a
// channel's 65536 bytes: an answer of up to 1 MiB crosses it in pieces, and
// at 65536 its sender spent most of each answer waiting for grants. The
// caller grants per quarter of it, and its hold takes what may be in flight.
inline constexpr uint32_t kRpcReplyStreamWindow = 256'000;

Result<ChannelName, ChannelNameError> rpc_request_channel(std::string_view service);
Result<ChannelName, ChannelNameError> rpc_reply_channel(std::string_view service,
                                                        OriginHash caller);
// The reply channel's name before validation.
std::string rpc_reply_channel_text(std::string_view service, OriginHash caller);
inline uint64_t rpc_reply_stream_id(ChannelHash reply) { return reply.value | kRpcReplyStreamBit; }

// The capability tag a served service puts on this node: "zrpc:{service}".
std::string rpc_service_tag(std::string_view service);

}  // namespace zev
