// The standalone channel relations of a running joined device: a channel
// link redeemed at the node the device enrolled with, its chain kept in a
// store of its own under `channels`, and the relation attached on the
// running node (`channel_join`); and the relations `up` restores at start.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/control/channel_status.h"
#include "core/identity/entity.h"
#include "platform/clock.h"
#include "platform/result.h"

namespace zev {

struct SubnetRelations;
class StandaloneMembership;

// How long a link to the enroller lost under a request takes to be noticed
// and attached again: two heartbeat intervals of silence at the default
// 5 s, a pass of the link watch, and the handshake, with a margin.
inline constexpr std::chrono::seconds kEnrollerLinkRecovery{15};
// How long the node's redemption of a standalone link may take (the default
// of SubnetRelations::redeem_limit): the answer's 10 s, after a link lost
// under the request has come back and the request has gone out once more;
// and the attach of a channel link.
inline constexpr std::chrono::seconds kStandaloneRedeemLimit = std::chrono::seconds(10) + kEnrollerLinkRecovery;
inline constexpr std::chrono::seconds kChannelAttachLimit{10};
// How long `channel join` waits for the node's answer: the redemption, the
// attach and a margin for the node's file steps.
inline constexpr std::chrono::seconds kChannelJoinLimit =
    kStandaloneRedeemLimit + kChannelAttachLimit + std::chrono::seconds(5);

// The channel membership whose standalone identity is `identity`; the
// caller holds `relations.channels_mu`.
StandaloneMembership* find_standalone_channel_record(SubnetRelations& relations, const std::string& identity);

// Whether an active relation for `channel` exists under another standalone
// identity than `identity` (the join's own relation has none, so it always
// differs).
bool control_entry_matches(const std::vector<ChannelRelation>& relations, const std::string& channel,
                           const std::string& identity);

// The `channel_join` operation: the new relation's status plus `device`,
// {"channel", "next", "state": "pending_approval"} while the link waits for
// the operator, or {"error": …}. A link already redeemed is attached again
// without asking the node a second time.
std::string channel_join_operation(SubnetRelations& relations, const std::string& request,
                                   Duration attach_limit = kChannelAttachLimit);

// Loads the stored channel memberships into `relations.standalone_channels`
// and attaches those holding a chain, in directory order, subscribing
// through their node when a session to it exists; a left one is only
// reported as left, a pending one waits for `channel join`. The load's
// failure text.
Result<std::vector<ChannelRelation>, std::string> restore_standalone_channels(
    SubnetRelations& relations, Duration attach_limit = std::chrono::seconds(20));

}  // namespace zev
