// What the inbound path needs of the egress side (transport, routes and
// liveness): the calls it makes, as one small interface the egress
// implements. Only the inbound path and that implementation include this.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/identity/entity.h"
#include "core/zori/egress/pending_grants.h"
#include "core/zori/peer_addr.h"
#include "core/zori/transport_error.h"
#include "platform/bytes.h"
#include "platform/result.h"
#include "wire/packet.h"

namespace zev {

class PeerSession;
enum class PeerLiveness : uint8_t;

class InboundEgress {
 public:
  virtual ~InboundEgress() = default;

  // ---- transport ----

  // One attempt that never waits: a socket or relay tunnel that is not ready
  // fails (like a lost datagram).
  virtual Status<TransportError> try_send_to_peer(ByteSpan datagram, const PeerAddr& to) = 0;
  // One datagram under the datagram deadline, by UDP or the relay path.
  virtual asio::awaitable<Status<TransportError>> send_to_peer(Bytes datagram, PeerAddr to) = 0;
  // Seals `event` as the single event of one packet of `subprotocol` on the
  // peer's control stream of that id and sends it from a task of its own;
  // nothing is sent when the peer has no session or path.
  virtual void spawn_control_frame(NodeId peer, SubprotocolId subprotocol, Bytes event) = 0;

  // ---- routes ----

  // The best next hop towards `dest`, from either route slot.
  virtual std::optional<PeerAddr> next_hop(NodeId dest) = 0;
  // From the first route slot only: present, naming its next-hop node,
  // valid and no older than the table's maximum age.
  virtual std::optional<std::pair<NodeId, PeerAddr>> next_hop_node(NodeId dest) = 0;
  // Offers `via` as a way to `dest` at `metric` (pingwave intake).
  virtual void offer_route_candidate_by_addr(NodeId dest, const PeerAddr& via, uint16_t metric) = 0;
  // Installs or refreshes the direct route of a peer at its address; the
  // token (0: nothing installed) lets a later undo check ownership.
  virtual uint64_t update_direct_adjacency_routes(NodeId peer, const PeerAddr& addr) = 0;
  // Clears the primary slot of the peer's route if it still carries `token`.
  virtual void withdraw_direct_route(NodeId peer, uint64_t token) = 0;
  // After an authenticated packet: a secondary slot of the peer's own route
  // that is a second or more old is stamped fresh.
  virtual void refresh_peer_route(NodeId peer) = 0;

  // ---- liveness ----

  // True when the failure detector holds the peer alive at `source` on
  // `session` and heard it less than a second ago (nothing to record).
  virtual bool liveness_is_current(NodeId peer, const PeerAddr& source, SessionId session) = 0;
  virtual void record_heartbeat(NodeId peer, const PeerAddr& source, SessionId session) = 0;
  // A peer whose session was just installed is watched from then on.
  virtual void watch_peer(NodeId peer, const PeerAddr& source, SessionId session) {
    (void)peer;
    (void)source;
    (void)session;
  }
  // The failure detector's judgement of the peer now; nothing when it holds
  // no record of it.
  virtual std::optional<PeerLiveness> peer_liveness(NodeId peer) {
    (void)peer;
    return std::nullopt;
  }

  // ---- stream window grants ----

  // Inserts or replaces the pending grant of (session, stream) and wakes the
  // grant task; `window` is the stream's receive window, `timing` when the
  // grant is due (core/zori/egress/pending_grants.h).
  virtual void queue_window_grant(const std::shared_ptr<PeerSession>& session, StreamId stream,
                                  uint64_t consumed, const PeerAddr& to, uint64_t window,
                                  GrantTiming timing) = 0;
};

}  // namespace zev
