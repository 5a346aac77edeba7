/*
 * Builds and reads the byte events RPC travels in, and holds them to a one-packet budget. A shared
 * helper lays down the EventMeta and, when given one, the channel hash; the codec's encoding or
 * the grant payload follows. Requests, cancels and grants carry the hash from the start, while a
 * response is built without it and insert_channel_hash opens the gap later. The budget check
 * therefore counts 8 bytes on top of the event's present size.
 */
#include "core/rpc/rpc_event.h"
#include "core/rpc/rpc_reply.h"

#include <algorithm>
#include <limits>
#include <string>

#include "platform/le_codec.h"

namespace zev {

EventMeta rpc_event_meta(RpcDispatch code, OriginHash origin, uint64_t call_id) {
  EventMeta m;
  m.dispatch = static_cast<uint8_t>(code);
  m.origin_hash = origin;
  m.seq = call_id;
  return m;
}

std::optional<EventMeta> read_rpc_event_meta(ByteSpan event) {
  if (event.size() < kEventMetaSize) return std::nullopt;
  return decode_event_meta(event);
}

std::optional<ChannelHash> read_rpc_event_channel(ByteSpan event) {
  if (event.size() < kRpcEventHeaderSize) return std::nullopt;
  // Only the size is tested. In a response whose hash has not been inserted yet, these bytes are
  // the start of its encoding, not a channel.
  return ChannelHash{le::load64(event.data() + kEventMetaSize)};
}

namespace {

Bytes event_head(RpcDispatch code, OriginHash origin, uint64_t call_id,
                 std::optional<ChannelHash> channel, size_t body_size) {
  const size_t head = channel ? kRpcEventHeaderSize : kEventMetaSize;
  Bytes out;
  out.reserve(head + body_size);
  // Capacity covers the body but the size stops at the head, so an encoder appends right behind
  // it.
  out.resize(head);
  encode_event_meta(rpc_event_meta(code, origin, call_id), out.data());
  if (channel) le::store64(out.data() + kEventMetaSize, channel->value);
  return out;
}

}  // namespace

Result<Bytes, RpcCodecError> build_rpc_request_event(OriginHash origin, uint64_t call_id,
                                                     ChannelHash channel,
                                                     const RpcRequest& request) {
  Bytes out = event_head(RpcDispatch::Request, origin, call_id, channel, request.encoded_size());
  ZEV_TRY(request.encode(out));
  return out;
}

Bytes build_rpc_cancel_event(OriginHash origin, uint64_t call_id, ChannelHash channel) {
  return event_head(RpcDispatch::Cancel, origin, call_id, channel, 0);
}

Result<Bytes, RpcCodecError> build_rpc_response_event(OriginHash origin, uint64_t call_id,
                                                      const RpcResponse& response) {
  Bytes out =
      event_head(RpcDispatch::Response, origin, call_id, std::nullopt, response.encoded_size());
  ZEV_TRY(response.encode(out));
  return out;
}

Bytes build_rpc_request_grant(OriginHash origin, uint64_t call_id, ChannelHash channel,
                              uint32_t grant) {
  Bytes out = event_head(RpcDispatch::RequestGrant, origin, call_id, channel, 12);
  // Grows the event from 32 to 44 bytes so that both stores below land inside it.
  out.resize(kRpcRequestGrantSize);
  le::store64(out.data() + 32, call_id);
  // Big-endian, unlike the call id before it: a grant of 256,000 is written as 00 03 E8 00.
  be::store32(out.data() + 40, grant);
  return out;
}

std::optional<uint32_t> read_rpc_request_grant(ByteSpan event) {
  // The exact size comes first because the fixed offsets read below, up to byte 43, rely on it.
  if (event.size() != kRpcRequestGrantSize) return std::nullopt;
  const EventMeta m = decode_event_meta(event);
  if (m.dispatch != static_cast<uint8_t>(RpcDispatch::RequestGrant)) return std::nullopt;
  if (le::load64(event.data() + 32) != m.seq) return std::nullopt;
  return be::load32(event.data() + 40);
}

Bytes insert_channel_hash(ByteSpan event, uint64_t hash) {
  if (event.size() < kEventMetaSize) return Bytes(event.begin(), event.end());
  Bytes out(event.size() + 8);
  std::copy_n(event.data(), kEventMetaSize, out.data());
  le::store64(out.data() + kEventMetaSize, hash);
  // The tail moves from offset 24 to 32: a 30-byte event becomes 38 bytes, its last six now at 32
  // to 37.
  std::copy(event.begin() + kEventMetaSize, event.end(), out.begin() + kRpcEventHeaderSize);
  return out;
}

Result<Bytes, AdapterError> fit_rpc_event(Bytes event) {
  // Saturates so that adding 8 cannot wrap to a small number and pass. Against the budget of 8104,
  // an event of 8096 bytes is the largest let through; 8097 needs 8105.
  const uint64_t needed = event.size() > std::numeric_limits<uint64_t>::max() - 8
                              ? std::numeric_limits<uint64_t>::max()
                              : event.size() + 8;
  if (needed <= kRpcEventBudget) return event;
  const std::string need = std::to_string(needed), limit = std::to_string(kRpcEventBudget);
  // The size test guards the read of byte 0 and the 24-byte copy below.
  if (event.size() >= kEventMetaSize &&
      event[0] == static_cast<uint8_t>(RpcDispatch::Response)) {
    const std::string text = "RPC response event of " + need + " bytes exceeds the " + limit +
                             "-byte single-packet limit; large-response transport is not "
                             "supported on this path. The handler may have completed; do not "
                             "automatically retry.";
    const RpcResponse refusal = rpc_reply(static_cast<uint16_t>(RpcStatus::ServerFailed), text);
    // Keeping the original EventMeta preserves origin and call id, so the refusal still belongs to
    // the same call. Only the encoding behind it is replaced.
    Bytes out(event.begin(), event.begin() + kEventMetaSize);
    // No headers: the encoding cannot be refused.
    (void)refusal.encode(out);
    return out;
  }
  return err(AdapterError::connection("RPC control event of " + need + " bytes exceeds the " +
                                      limit + "-byte single-packet limit; nothing was sent"));
}

}  // namespace zev
