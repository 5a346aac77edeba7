// The root-signed channel grants `up --enroll` is given: each delegates
// rights on one channel from its root to this node's enrollment issuer, so
// that the responder can mint a device's chain root -> issuer -> device.
#pragma once

#include <string>
#include <vector>

#include "core/channels/channel_name.h"
#include "core/channels/token_chain.h"
#include "core/identity/entity.h"
#include "platform/file_ops.h"
#include "platform/result.h"

namespace zev {

struct AcceptedChannelGrant {
  ChannelName channel;
  PermissionToken grant;  // 169 bytes as issued; not_after is only reported
};

// The grant file is one JSON object: {"channel", "grant_hex", "kind":
// "channel-grant"}; other members are ignored.
//
// Checks every path in order and stops at the first refusal, whose text is
// "--channel-grant {path}: {reason}" (or "two --channel-grant files name
// channel {name}"). The subject is checked before the signature, so a grant
// for another issuer is named as such even when it verifies.
Result<std::vector<AcceptedChannelGrant>, std::string> read_channel_grants(
    const std::vector<std::string>& paths, const EntityId& issuer,
    FileOps& ops = default_file_ops());

}  // namespace zev
