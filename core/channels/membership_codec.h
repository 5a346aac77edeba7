// The channel membership messages (subprotocol 0x0A00): Subscribe,
// Unsubscribe and the Ack that answers both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "core/channels/channel_name.h"
#include "platform/bytes.h"
#include "platform/result.h"

namespace zev {

inline constexpr uint16_t kMembershipSubprotocol = 0x0A00;
inline constexpr size_t kMembershipAckSize = 11;
inline constexpr size_t kMaxQueueGroupLen = 255;

// On the wire as the code plus 1 (0 is "no reason").
enum class RejectReason : uint8_t {
  Unauthorized = 0,
  UnknownChannel = 1,
  RateLimited = 2,
  TooManyChannels = 3,
  IdentityNotEstablished = 4,
};

// offset size field (little-endian)
//      0    1 kind 0
//      1    8 nonce
//      9    1 name_len (1..255)
//     10    n channel name, UTF-8
//   10+n    2 token_len (optional; 0 = no token)
//   next    t token chain bytes, kept raw until authorization
//   next    1 group_len (optional; 0 = no group)
//   next    g queue-group name, UTF-8; nothing may follow
struct SubscribeMessage {
  uint64_t nonce = 0;
  ChannelName channel;
  std::optional<Bytes> token;
  std::optional<std::string> group;
  friend bool operator==(const SubscribeMessage&, const SubscribeMessage&) = default;
};

// offset size field
//      0    1 kind 1
//      1    8 nonce
//      9    1 name_len (1..255)
//     10    n channel name; exactly 10 + n bytes
struct UnsubscribeMessage {
  uint64_t nonce = 0;
  ChannelName channel;
  friend bool operator==(const UnsubscribeMessage&, const UnsubscribeMessage&) = default;
};

// offset size field
//      0    1 kind 2
//      1    8 nonce of the request answered
//      9    1 accepted (0 or 1)
//     10    1 reason: 0 none, else RejectReason + 1; exactly 11 bytes
struct AckMessage {
  uint64_t nonce = 0;
  bool accepted = false;
  std::optional<RejectReason> reason;
  friend bool operator==(const AckMessage&, const AckMessage&) = default;
};

enum class MembershipDecodeErrorKind : uint8_t {
  ChannelName,
  UnknownType,
  Truncated,
  LengthExceedsRemaining,
  NameTooLong,
};

struct MembershipDecodeError {
  MembershipDecodeErrorKind kind = MembershipDecodeErrorKind::Truncated;
  ChannelNameError name_error;  // ChannelName
  uint8_t byte = 0;             // UnknownType
  std::string text;             // Truncated
  size_t length = 0;            // LengthExceedsRemaining, NameTooLong
  size_t limit = 0;             // LengthExceedsRemaining: the remaining count; NameTooLong

  std::string message() const;
};

struct MembershipMessage {
  std::variant<SubscribeMessage, UnsubscribeMessage, AckMessage> body;

  Bytes encode() const;
  static Result<MembershipMessage, MembershipDecodeError> decode(ByteSpan bytes);

  friend bool operator==(const MembershipMessage&, const MembershipMessage&) = default;
};

}  // namespace zev
