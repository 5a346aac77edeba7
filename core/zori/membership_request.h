// The subscribing side of channel membership: a Subscribe or Unsubscribe
// sent to a publisher over its session and sent again, with the same
// nonce, until its Ack arrives or the attempts run out.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "core/channels/channel_name.h"
#include "core/channels/membership_codec.h"
#include "core/identity/entity.h"
#include "platform/bytes.h"
#include "platform/result.h"

namespace zev {

class ZoriNode;

enum class MembershipOp : uint8_t { Subscribe, Unsubscribe };

// The publisher's answer: accepted, or refused with its reason if it gave one.
struct MembershipOutcome {
  bool accepted = false;
  std::optional<RejectReason> reason;
  friend bool operator==(const MembershipOutcome&, const MembershipOutcome&) = default;
};

// "Unauthorized", "UnknownChannel", "RateLimited", "TooManyChannels",
// "IdentityNotEstablished".
std::string_view to_string(RejectReason r);

// Fails with a text: no session, no nonce, the pending slot closed, or every
// attempt timed out (membership_ack_timeout spread over
// membership_attempts, on the node's clock). A refusal is an outcome.
asio::awaitable<Result<MembershipOutcome, std::string>> subscribe_with_ack(
    ZoriNode& node, NodeId publisher, ChannelName channel, MembershipOp op,
    std::optional<Bytes> token = std::nullopt, std::optional<std::string> group = std::nullopt);

// A Subscribe for the control plane: a refusal becomes
// "membership request rejected: Some(<reason>)" (or "None").
asio::awaitable<Status<std::string>> request_channel_membership(
    ZoriNode& node, NodeId publisher, ChannelName channel,
    std::optional<Bytes> token = std::nullopt, std::optional<std::string> group = std::nullopt);

}  // namespace zev
