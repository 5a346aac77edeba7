// RPC events: an EventMeta header (checksum left 0 and never checked), the
// ChannelHash of the channel the event travels on, then the body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/channels/channel_name.h"
#include "core/identity/entity.h"
#include "core/rpc/rpc_codec.h"
#include "core/talvor/event_meta.h"
#include "platform/bytes.h"
#include "platform/result.h"
#include "wire/adapter_error.h"

namespace zev {

// EventMeta dispatch codes of RPC events. The inbound path treats every code
// from 0x10 to 0x16 as RPC.
enum class RpcDispatch : uint8_t {
  Request = 0x10,       // caller to server, request channel, RpcRequest body
  Response = 0x11,      // server to caller, reply channel, RpcResponse body
  Cancel = 0x12,        // caller to server, request channel, no body
  RequestGrant = 0x16,  // to the caller, reply channel, call id and grant
};

inline constexpr uint8_t kRpcDispatchFirst = 0x10;
inline constexpr uint8_t kRpcDispatchLast = 0x16;

// Status values the RPC machinery puts into responses; 0x8000 and up belong
// to applications.
enum class RpcStatus : uint16_t {
  Ok = 0,
  NoSuchService = 1,
  BuiltinRefused = 2,
  DeadlinePassed = 3,
  CapacityExhausted = 4,
  Cancelled = 5,
  ServerFailed = 6,
  MalformedRequest = 7,
  CapabilityDenied = 8,
  OrgDenied = 9,
};
inline constexpr uint16_t kRpcStatusApplicationFirst = 0x8000;

inline constexpr size_t kRpcEventHeaderSize = 32;  // EventMeta + channel hash
// One event with its inserted channel hash must fit one packet.
inline constexpr size_t kRpcEventBudget = 8104;

// offset size field (little-endian)
//      0   24 EventMeta: dispatch, flags 0, reserved 0, origin (the sender's
//             OriginHash), seq = call id, checksum 0
//     24    8 channel hash
//     32    . body
// A RESPONSE is built without the channel hash; delivery inserts it.
EventMeta rpc_event_meta(RpcDispatch code, OriginHash origin, uint64_t call_id);

// The fields every RPC receiver reads; nothing for fewer than 24 bytes.
std::optional<EventMeta> read_rpc_event_meta(ByteSpan event);
// The channel hash at bytes 24..31; nothing for fewer than 32 bytes.
std::optional<ChannelHash> read_rpc_event_channel(ByteSpan event);

// A REQUEST on `channel`: 32 bytes and the request's encoding.
Result<Bytes, RpcCodecError> build_rpc_request_event(OriginHash origin, uint64_t call_id,
                                                     ChannelHash channel, const RpcRequest& request);
// A CANCEL on the request channel: exactly 32 bytes.
Bytes build_rpc_cancel_event(OriginHash origin, uint64_t call_id, ChannelHash channel);
// A RESPONSE as the server builds it: EventMeta, then the encoding (no hash).
Result<Bytes, RpcCodecError> build_rpc_response_event(OriginHash origin, uint64_t call_id,
                                                      const RpcResponse& response);

// offset size field
//      0   32 EventMeta (dispatch 0x16) and channel hash, as above
//     32    8 call id (little-endian), equal to the EventMeta's
//     40    4 grant value (big-endian); 0 grants nothing
// Exactly 44 bytes.
inline constexpr size_t kRpcRequestGrantSize = 44;
Bytes build_rpc_request_grant(OriginHash origin, uint64_t call_id, ChannelHash channel,
                              uint32_t grant);
// The grant value of a well-formed REQUEST_GRANT: exactly 44 bytes, code
// 0x16, payload call id equal to the EventMeta call id. Nothing otherwise.
std::optional<uint32_t> read_rpc_request_grant(ByteSpan event);

// Bytes 0..23, the hash, then bytes 24 on. Shorter than 24 bytes: unchanged.
Bytes insert_channel_hash(ByteSpan event, uint64_t hash);

// Whether `event` plus the 8 hash bytes delivery adds fits kRpcEventBudget.
// An oversized RESPONSE is replaced by a status-6 RESPONSE with the same
// EventMeta, so the caller always gets an answer; any other oversized event
// is refused with a Connection error and nothing is sent.
Result<Bytes, AdapterError> fit_rpc_event(Bytes event);

}  // namespace zev
