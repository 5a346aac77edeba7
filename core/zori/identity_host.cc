#include "core/zori/identity_host.h"

#include "core/zori/session_tables.h"
#include "platform/runtime.h"
#include "core/identity/identity_proof_egress.h"

namespace zev {

NodeIdentityHost::NodeIdentityHost(std::shared_ptr<SessionLayer> sessions,
                                   std::shared_ptr<ControlEgress> egress, Clock& clock)
    : sessions_(std::move(sessions)), egress_(std::move(egress)), clock_(clock) {}

std::optional<SessionId> NodeIdentityHost::peer_session(NodeId peer) {
  auto s = sessions_->session_of(peer);
  if (!s) return std::nullopt;
  return s->session_id();
}

void NodeIdentityHost::send_reply_frame(NodeId peer, Bytes message) {
  Runtime* rt = Runtime::current();
  if (rt == nullptr) return;
  spawn_identity_reply(*rt, egress_, peer, std::move(message));
}

void NodeIdentityHost::with_install_lock(const std::function<void()>& fn) {
  std::lock_guard lock(sessions_->install_lock);
  fn();
}

std::optional<uint64_t> NodeIdentityHost::org_routing_session_change() {
  return sessions_->org_routing_step_locked();
}

void NodeIdentityHost::org_routing_notify(std::optional<uint64_t> generation) {
  sessions_->org_notifier->notify_session_event(generation.value_or(UINT64_MAX));
}

uint64_t NodeIdentityHost::now_ns() {
  return static_cast<uint64_t>(clock_.now().time_since_epoch().count());
}

}  // namespace zev
