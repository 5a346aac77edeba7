// Making the session of a routed handshake this node answered the peer's
// live session: gates keep a live session from being replaced by a replayed
// message 1, by a premature key rotation, or while data is in flight, and
// message 1 proves nothing about who sent it, so a session for a peer still
// heard from (or pinned) is held aside until it proves the peer's entity.
// Also the per-packet session lookup and the path refresh that keep the
// registration's records current.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "core/identity/entity.h"
#include "core/zori/dispatch_context.h"
#include "core/zori/peer_addr.h"
#include "platform/bytes.h"
#include "wire/routing_header.h"
#include "wire/session_keys.h"

namespace zev {

class InboundEgress;
class PeerSession;

struct RoutedRegistration {
  NodeId peer = 0;
  ByteArray<32> remote_static{};
  ByteArray<32> initiator_ephemeral{};
  const SessionKeys* keys = nullptr;
  ByteArray<32> handshake_hash{};
  PeerAddr from;  // where message 1 came from
  RoutingHeader header;
};

// Undoes a registration when dropped armed (message 2 could not be sent).
// Every undo step first checks that the table still holds what the
// registration wrote, so a later registration of the peer survives.
class RoutedSessionGuard {
 public:
  RoutedSessionGuard() = default;
  RoutedSessionGuard(RoutedSessionGuard&& o) noexcept { *this = std::move(o); }
  RoutedSessionGuard& operator=(RoutedSessionGuard&& o) noexcept;
  RoutedSessionGuard(const RoutedSessionGuard&) = delete;
  ~RoutedSessionGuard();

  bool armed() const { return armed_; }
  void disarm() { armed_ = false; }
  SessionId session_id() const { return session_id_; }
  NodeId peer() const { return peer_; }
  uint64_t route_token() const { return route_token_; }
  // The session was held aside: nothing of the peer's changed yet.
  bool held() const { return held_; }

 private:
  friend std::optional<RoutedSessionGuard> register_routed_session(DispatchContext&,
                                                                   const RoutedRegistration&);
  void unregister();

  std::shared_ptr<SessionLayer> sessions_;
  std::shared_ptr<InboundEgress> egress_;
  NodeId peer_ = 0;
  SessionId session_id_ = 0;
  uint64_t route_token_ = 0;
  PeerAddr addr_;
  bool owner_recorded_ = false;
  bool held_ = false;
  bool armed_ = false;
};

// Registers the session when the gates allow it; the guard comes armed.
// A refusal is logged by its gate and changes nothing.
std::optional<RoutedSessionGuard> register_routed_session(DispatchContext& node,
                                                          const RoutedRegistration& request);

// Under the install lock: makes the peer's held-aside session `held` its
// session by the registration's install steps (the displaced incarnation is
// retired, the address, owner, route and session index follow the new one).
// False when `held` is not (or no longer) the peer's held-aside session.
bool promote_held_session_locked(SessionLayer& layer, NodeId peer, SessionId held,
                                 uint64_t now_ns);

// The peer and its current session for a packet's session id, through the
// session index; nothing when that session is no longer the peer's.
std::optional<std::pair<NodeId, std::shared_ptr<PeerSession>>> session_for_packet(
    const DispatchContext& node, SessionId session_id);

// After a session packet was opened and dispatched: tells the failure
// detector (at most once a second while nothing changes) and freshens the
// peer's own route.
void refresh_peer_path(DispatchContext& node, NodeId peer, const PeerAddr& source,
                       SessionId session_id);

}  // namespace zev
