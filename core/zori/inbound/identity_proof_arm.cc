#include "core/zori/inbound/identity_proof_arm.h"

#include <mutex>

#include "core/zori/inbound/egress_calls.h"
#include "core/zori/peer_session.h"

namespace zev {

class IdentityProofArm::Host final : public IdentityProofHost {
 public:
  Host(std::shared_ptr<SessionLayer> sessions, std::shared_ptr<InboundEgress> egress,
       std::shared_ptr<IdentityPins> pins, const Clock& clock)
      : sessions_(std::move(sessions)), egress_(std::move(egress)), pins_(std::move(pins)),
        clock_(clock) {}

  std::optional<SessionId> peer_session(NodeId peer) override {
    auto s = sessions_->session_of(peer);
    if (!s) return std::nullopt;
    return s->session_id();
  }

  void send_reply_frame(NodeId peer, Bytes message) override {
    if (egress_) egress_->spawn_control_frame(peer, kIdentityProofSubprotocol, std::move(message));
  }

  void with_install_lock(const std::function<void()>& fn) override {
    std::lock_guard lock(sessions_->install_lock);
    fn();
  }

  std::optional<uint64_t> org_routing_session_change() override {
    // Org routing reads the session layer's pin table: bring it up to date
    // with the pins proven here (pins are never replaced, only added).
    pins_->pinned_entities.for_each([&](const NodeId& node, const EntityId& entity) {
      sessions_->pinned_entities->try_insert(node, entity);
    });
    uint64_t g = sessions_->org_routing_step_locked();
    if (g == UINT64_MAX) return std::nullopt;
    return g;
  }

  void org_routing_notify(std::optional<uint64_t> generation) override {
    sessions_->org_notifier->notify_session_event(generation.value_or(UINT64_MAX));
  }

  uint64_t now_ns() override {
    return static_cast<uint64_t>(clock_.now().time_since_epoch().count());
  }

 private:
  std::shared_ptr<SessionLayer> sessions_;
  std::shared_ptr<InboundEgress> egress_;
  std::shared_ptr<IdentityPins> pins_;
  const Clock& clock_;
};

namespace {
// Used when the node keeps no failure window: nobody is ever locked out.
class NoAuthFailureGate final : public AuthFailureGate {
 public:
  bool locked_out(NodeId) override { return false; }
  void record_failure(NodeId) override {}
};
}  // namespace

IdentityProofArm::IdentityProofArm(EntityId own, IdentityTables tables,
                                   std::shared_ptr<SessionLayer> sessions,
                                   std::shared_ptr<InboundEgress> egress, const Clock& clock)
    : tables_(std::move(tables)) {
  if (!tables_.auth_failures) tables_.auth_failures = std::make_shared<NoAuthFailureGate>();
  host_ = std::make_unique<Host>(std::move(sessions), std::move(egress), tables_.pins, clock);
  verifier_ = std::make_unique<IdentityProofVerifier>(own, *tables_.challenges, *tables_.pins,
                                                      *tables_.auth_failures, *host_,
                                                      *tables_.prover);
}

IdentityProofArm::~IdentityProofArm() = default;

void IdentityProofArm::on_frame(const DispatchFrame& frame) {
  auto events = frame.events();
  while (auto e = events.next()) verifier_->handle_event(frame.from_node, *e);
}

}  // namespace zev
