// A served service's "zrpc:" tag in this node's own capability fold at once:
// the service is recorded as served and a freshly signed self-announcement
// carrying the tags of every served service is applied to the own fold, so
// the callee-side gate finds it without waiting for the next announcement.
// A self-index that cannot complete rolls its registration back.
#pragma once

#include <cstdint>
#include <string>

#include "core/channels/channel_name.h"
#include "platform/result.h"

namespace zev {

class ZoriNode;

// The failure is the display text of the connection error carrying its
// reason; the registration's handler entry and served entry are gone then.
Status<std::string> serve_rpc_self_index(ZoriNode& node, const std::string& service,
                                         ChannelHash channel, uint64_t registration_id);

}  // namespace zev
