/*
 * Answers subnet admission's questions from the node's live state: session lookups, wall time,
 * identity pins and outgoing legs. State held by weak pointer may be gone, and each use has a
 * fallback for that.
 */
#include "core/zori/subnet_host.h"

#include "core/zori/egress/send_packet.h"
#include "core/zori/inbound/protected_forward.h"
#include "core/zori/peer_session.h"
#include "core/zori/session_tables.h"
#include "core/zori/subprotocol_table.h"

namespace zev {

std::optional<SessionId> NodeSubnetHost::peer_session(NodeId peer) {
  auto s = sessions_->session_of(peer);
  if (!s) return std::nullopt;
  return s->session_id();
}

uint64_t NodeSubnetHost::wall_now_secs() {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(clock_.wall_now().time_since_epoch()).count();
  // A clock set before the epoch gives a negative count, which the cast would turn into a huge
  // time; it reads as 0 instead.
  return secs > 0 ? static_cast<uint64_t>(secs) : 0;
}

bool NodeSubnetHost::pin_admitted(NodeId peer, const EntityId& subject, SessionId session) {
  std::optional<uint64_t> generation;
  bool newly = false;
  {
    // One lock covers the check, the pin and the generation step, so two admissions cannot both
    // find the peer unpinned. A different subject returns false with nothing changed; the same one
    // only records the session.
    std::lock_guard lock(sessions_->install_lock);
    auto& pins = sessions_->identity_pins->pinned_entities;
    if (auto pinned = pins.get(peer)) {
      if (*pinned != subject) return false;
    } else {
      pins.insert(peer, subject);
      newly = true;
    }
    if (auto state = state_.lock()) state->admitted_sessions.insert(peer, session);
    if (newly) generation = sessions_->org_routing_step_locked();
  }
  // Notified after the lock is released, and only for a new pin. Without a generation, UINT64_MAX
  // is passed.
  if (newly) sessions_->org_notifier->notify_session_event(generation.value_or(UINT64_MAX));
  return true;
}

uint64_t NodeSubnetHost::context_generation() {
  auto pf = forwarding_.lock();
  return pf ? pf->current_generation() : 0;
}

asio::awaitable<Status<std::string>> NodeSubnetHost::send_leg(NodeId verifier, Bytes leg) {
  auto sent = co_await send_packet(egress_, verifier, subprotocol::kSubnetAdmission, std::move(leg));
  if (!sent.ok()) co_return err(sent.error().message());
  co_return Status<std::string>{};
}

}  // namespace zev
