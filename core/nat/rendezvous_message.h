// The rendezvous messages of subprotocol 0x0D01: one message per event, a
// kind byte, then fixed big-endian fields; each kind has one exact length.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "core/identity/entity.h"
#include "platform/bytes.h"
#include "platform/socket_addr.h"

namespace zev {

enum class PunchRejectReason : uint8_t {
  RateLimited = 1,
  UnknownTargetReflex = 2,
  NoSessionWithTarget = 3,
  ReflexMismatch = 4,
  Unspecified = 255,
};
// "rate-limited", "unknown-target-reflex", "no-session-with-target",
// "reflex-mismatch", "unspecified".
std::string_view message(PunchRejectReason r);

// offset size field
//      0    1 kind 1
//      1    8 target NodeId
//      9    4 punch_id
//     13   19 self_reflex (ReflexAddress)
struct PunchRequest {
  NodeId target = 0;
  uint32_t punch_id = 0;
  SocketAddr self_reflex;
  friend bool operator==(const PunchRequest&, const PunchRequest&) = default;
};

// offset size field
//      0    1 kind 2
//      1    8 peer NodeId (the counterpart)
//      9   19 peer_reflex (ReflexAddress)
//     28    8 fire_at_ms, Unix milliseconds
struct PunchIntroduce {
  NodeId peer = 0;
  SocketAddr peer_reflex;
  uint64_t fire_at_ms = 0;
  friend bool operator==(const PunchIntroduce&, const PunchIntroduce&) = default;
};

// offset size field
//      0    1 kind 3
//      1    8 from NodeId (the acknowledging end)
//      9    8 to_peer NodeId
//     17    4 punch_id (0 from an acknowledging end)
struct PunchAck {
  NodeId from = 0;
  NodeId to_peer = 0;
  uint32_t punch_id = 0;
  friend bool operator==(const PunchAck&, const PunchAck&) = default;
};

// offset size field
//      0    1 kind 4
//      1    8 target NodeId
//      9    4 punch_id
//     13    1 reason (PunchRejectReason; unknown codes read as 255)
struct PunchReject {
  NodeId target = 0;
  uint32_t punch_id = 0;
  PunchRejectReason reason = PunchRejectReason::Unspecified;
  friend bool operator==(const PunchReject&, const PunchReject&) = default;
};

struct RendezvousMessage {
  std::variant<PunchRequest, PunchIntroduce, PunchAck, PunchReject> value;

  Bytes encode() const;
  static std::optional<RendezvousMessage> decode(ByteSpan event);
  // "PunchRequest", "PunchIntroduce", "PunchAck", "PunchReject".
  std::string_view kind_name() const;
};

}  // namespace zev
