// Reaching a provider this node may know only from an announcement a peer
// passed on: a session opened with the provider's announced Noise key, then
// this node's identity proven on it, so that the provider's first answer
// already judges the caller by who it is.
#pragma once

#include <asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

#include "core/identity/entity.h"
#include "platform/clock.h"
#include "platform/result.h"

namespace zev {

class ZoriNode;

// How long a held session may take to answer before it is replaced (at
// most a quarter of the budget).
inline constexpr Duration kHeldSessionConfirmBound = std::chrono::seconds(1);
// A held session quiet for longer must answer before it is used.
inline constexpr Duration kHeldSessionQuietBound = std::chrono::milliseconds(500);

// An existing session is used as it is while the provider answers on it:
// one made with a Noise key the provider no longer announces, or whose
// peer the failure detector suspects or gave up, is replaced; one quiet
// for kHeldSessionQuietBound, or that the provider announced again since
// it was last heard on, must answer an identity proof within
// kHeldSessionConfirmBound first. Otherwise a handshake with the
// provider's announced Noise key: straight to its announced reflex first
// (at most half the budget, at most 3 s), then along its path, the
// session's own when there is one, else the route learnt through the peer
// that delivered its announcement. Failures: "no session with {:#x} and it
// announced no Noise key to open one with", "connect_routed: no route to
// peer {:#x}", "no session with {:#x} within {}", the handshake's text, or
// "identity proof to {:#x} failed: {}".
// Whether the provider's capability announcement was folded after it was
// last heard on the session this node holds with it (false without one):
// possibly a restart under the same keys, which nothing else tells of.
bool announced_since_heard(const ZoriNode& node, NodeId provider);

// Why the provider is taken for unreachable though this node holds its
// announcement: a route withdrawal left no route to it, it was not
// announced again since, and neither a route to it nor its answer on a
// session has come back since. Nothing otherwise.
std::optional<std::string> unreachable_since_withdrawn(const ZoriNode& node, NodeId provider);

asio::awaitable<Status<std::string>> open_provider_session(std::shared_ptr<ZoriNode> node, NodeId provider,
                                                           Duration budget);

}  // namespace zev
