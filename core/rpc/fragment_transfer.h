// The large-response path of a served call: the pieces of one response sent
// one at a time, straight to the peer that delivered the REQUEST and only
// over the session that carried it, under a deadline of at most 30 s and
// one of the node's 8 transfer permits, waited for in arrival order within
// the node's bounds when none is free. It ends silently when the call is
// cancelled or the caller's session goes; when it cannot start or finish it
// sends one short failure response instead.
#pragma once

#include <asio/awaitable.hpp>

#include <string>

#include "core/rpc/rpc_handler.h"
#include "platform/clock.h"

namespace zev {

class ZoriNode;

inline constexpr Duration kMaxTransferTime = std::chrono::seconds(30);
inline constexpr Duration kTransferFailureSendLimit = std::chrono::milliseconds(50);

// How long a transfer may take: 30 s without a deadline, else the time to
// the deadline capped at 30 s, 0 when it has passed.
Duration transfer_budget(uint64_t deadline_ns, const Clock& clock);

asio::awaitable<void> send_rpc_response_fragments(ZoriNode& node, std::string service,
                                                  LargeResponseJob job);

}  // namespace zev
