// Reaching a provider this node may know only from an announcement a peer
// passed on: a session opened with the provider's announced Noise key, then
// this node's identity proven on it, so that the provider's first answer
// already judges the caller by who it is.
#pragma once

#include <asio/awaitable.hpp>

#include <memory>
#include <string>

#include "core/identity/entity.h"
#include "platform/clock.h"
#include "platform/result.h"

namespace zev {

class ZoriNode;

// An existing session is used as it is. Otherwise a handshake with the
// provider's announced Noise key: straight to its announced reflex first
// (at most half the budget, at most 3 s), then along its path, the
// session's own when there is one, else the route learnt through the peer
// that delivered its announcement. Failures: "no session with {:#x} and it
// announced no Noise key to open one with", "connect_routed: no route to
// peer {:#x}", "no session with {:#x} within {}", the handshake's text, or
// "identity proof to {:#x} failed: {}".
asio::awaitable<Status<std::string>> open_provider_session(std::shared_ptr<ZoriNode> node, NodeId provider,
                                                           Duration budget);

}  // namespace zev
