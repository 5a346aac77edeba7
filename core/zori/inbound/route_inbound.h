// The per-datagram routing step both receive loops call: it tells mesh
// packets from heartbeats, handshakes, routed packets, route-hop envelopes,
// pingwaves and rendezvous keep-alives, and hands each to its path. It
// never waits; what must wait is spawned by the paths it calls.
#pragma once

#include <memory>

#include "core/zori/dispatch_context.h"
#include "core/zori/inbound/inbound_packet.h"
#include "core/zori/peer_addr.h"
#include "wire/shared_bytes.h"

namespace zev {

class PeerSession;
class SessionHint;

// `exclusive`: nothing else reads the datagram's bytes (a receive loop's own
// buffer), so opening and forwarding may work on them in place. `hint`: the
// calling loop's own, to find a mesh packet's session (none: the tables).
// `opened`: the loop opened this datagram's payload ahead.
void route_inbound_datagram(SharedBytes datagram, const PeerAddr& source, DispatchContext& node,
                            bool exclusive = false, SessionHint* hint = nullptr,
                            const OpenedAhead* opened = nullptr);

// A heartbeat packet (empty payload, 16-byte tag) of the session: the tag over
// the authenticated header bytes, then the anti-replay window; stamps the
// session's activity and receive times with `now` (Unix ns) when both pass.
bool verify_heartbeat(PeerSession& session, const InboundPacket& packet, uint64_t now);

}  // namespace zev
