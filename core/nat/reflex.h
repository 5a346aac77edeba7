// The reflex subprotocol (0x0D00): a peer answers an empty probe with the
// address it sees the prober at; the answer completes the waiting probe.
#pragma once

#include <asio/awaitable.hpp>

#include <string>
#include <vector>

#include "core/nat/nat_traversal.h"
#include "platform/bytes.h"
#include "platform/result.h"

namespace zev {

// Every event by itself: an empty one is a probe, answered with the
// sender's recorded direct address (never through a relay or a route, never
// to a blocked address); a 19-byte one is a reply that completes the
// sender's waiting probe. Everything else, and any packet from sender 0, is
// dropped silently.
void handle_reflex_packet(const NatNode& node, NodeId sender, const std::vector<ByteSpan>& events);

// Sends one probe to the node that owns the peer's direct address and waits
// up to reflex_probe_timeout for the reply. A later probe to the same peer
// supersedes this one.
asio::awaitable<Result<SocketAddr, std::string>> probe_peer_reflex(NatNode node, NodeId peer);

}  // namespace zev
