/*
 * Connects the identity-proof exchange to the session tables and the send path. A reply goes
 * either through the control send to a peer or, for a session still held aside, over that
 * session's own path. A held session leaves that state by promotion or by being dropped. The
 * install lock guards these changes: with_install_lock runs a callback under it, and drop_held
 * takes it itself.
 */
#include "core/zori/identity_host.h"

#include "core/identity/identity_proof_codec.h"
#include "core/identity/identity_proof_egress.h"
#include "core/zori/egress/send_packet.h"
#include "core/zori/inbound/routed_registration.h"
#include "core/zori/session_tables.h"
#include "platform/random.h"
#include "platform/runtime.h"

namespace zev {

NodeIdentityHost::NodeIdentityHost(std::shared_ptr<SessionLayer> sessions,
                                   std::shared_ptr<ControlEgress> control,
                                   std::shared_ptr<EgressNode> egress, Clock& clock)
    : sessions_(std::move(sessions)),
      control_(std::move(control)),
      egress_(std::move(egress)),
      clock_(clock) {}

std::optional<SessionId> NodeIdentityHost::peer_session(NodeId peer) {
  auto s = sessions_->session_of(peer);
  if (!s) return std::nullopt;
  return s->session_id();
}

// Without a runtime on the calling thread the reply is dropped silently.
void NodeIdentityHost::send_reply_frame(NodeId peer, Bytes message) {
  Runtime* rt = Runtime::current();
  if (rt == nullptr) return;
  spawn_identity_reply(*rt, control_, peer, std::move(message));
}

void NodeIdentityHost::with_install_lock(const std::function<void()>& fn) {
  std::lock_guard lock(sessions_->install_lock);
  fn();
}

// Takes no lock here; the caller must already hold the install lock.
std::optional<uint64_t> NodeIdentityHost::org_routing_session_change() {
  return sessions_->org_routing_step_locked();
}

// An absent generation is passed on as UINT64_MAX, so the notifier is called either way.
void NodeIdentityHost::org_routing_notify(std::optional<uint64_t> generation) {
  sessions_->org_notifier->notify_session_event(generation.value_or(UINT64_MAX));
}

// A negative clock reading becomes 0; a plain cast would turn -1 into the largest uint64_t.
uint64_t NodeIdentityHost::now_ns() {
  const auto ns = clock_.now().time_since_epoch().count();
  return ns > 0 ? static_cast<uint64_t>(ns) : 0;
}

// The lookup goes by session id alone, so the owner still has to be compared.
bool NodeIdentityHost::is_held(NodeId peer, SessionId session) {
  auto held = sessions_->find_held(session, now_ns());
  return held && held->first == peer;
}

// Copies the held entry out of the table, so the send does not depend on the entry staying there.
void NodeIdentityHost::send_reply_on(NodeId peer, SessionId session, Bytes message) {
  auto held = sessions_->held->with(peer, [&](const HeldSession& h) -> std::optional<HeldSession> {
    if (h.entry.session->session_id() != session) return std::nullopt;
    return h;
  });
  // The outer optional is empty when the peer has no held entry, the inner one when that entry has
  // another session id.
  if (!held || !*held) {
    // Proven meanwhile (or never held): the peer's current session, if it is this one.
    if (peer_session(peer) == session) send_reply_frame(peer, std::move(message));
    return;
  }
  Runtime* rt = Runtime::current();
  if (rt == nullptr || !egress_) return;
  // The task captures its own copies and not `this`, so it may outlive the host.
  spawn(*rt, [egress = egress_, peer, h = std::move(**held),
              m = std::move(message)]() mutable -> asio::awaitable<void> {
    (void)co_await send_on_session(egress, peer, h.entry.session, h.entry.path,
                                   kIdentityProofSubprotocol, std::move(m));
  });
}

bool NodeIdentityHost::promote_held_locked(NodeId peer, SessionId session) {
  return promote_held_session_locked(*sessions_, peer, session, now_ns());
}

// The install lock comes before the stripe lock, and the session is marked retired while both are
// held.
void NodeIdentityHost::drop_held(NodeId peer, SessionId session) {
  std::lock_guard install(sessions_->install_lock);
  std::lock_guard stripe(sessions_->stripe_for(peer));
  if (auto gone = sessions_->drop_held_locked(peer, session)) {
    gone->entry.session->retired.store(true, std::memory_order_release);
  }
}

uint64_t NodeIdentityHost::next_nonce() {
  return random_u64("FATAL: identity proof nonce getrandom failure ({})");
}

}  // namespace zev
