// A served service's "zrpc:" tag in this node's own capability fold at once:
// under the announce lock the service is recorded as served, the node's
// announced set is rebuilt, checked and published, and a freshly signed
// self-announcement of that set (plus the tags of the scoped services, which
// only the own fold sees) is applied to the own fold, so the callee-side
// gate finds the tag without waiting for the next announcement. A
// self-index that cannot complete rolls its registration back.
//
// The generated tags never enter the node's current capability set: every
// announce pass rebuilds them from the served-services table.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "core/announce/announce_lock.h"
#include "core/channels/channel_name.h"
#include "platform/result.h"

namespace zev {

class ZoriNode;

// Blocks the calling thread up to `lock_wait` for the announce lock, so it
// never runs on a runtime worker. The failure is the display text of the
// connection error carrying its reason; the registration's handler entry and
// served entry are gone then. A capability set already published stays; the
// next announcement is built without the service.
Status<std::string> serve_rpc_self_index(ZoriNode& node, const std::string& service,
                                         ChannelHash channel, uint64_t registration_id,
                                         std::chrono::nanoseconds lock_wait = kAnnounceLockTimeout);

}  // namespace zev
