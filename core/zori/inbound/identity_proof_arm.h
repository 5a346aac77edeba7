// The 0x0A01 arm: this node as verifier answers challenge requests and
// proofs from its session peers, and hands challenges and verdicts meant
// for its own provers to the waiting legs.
#pragma once

#include <memory>

#include "core/identity/entity.h"
#include "core/identity/identity_proof.h"
#include "core/identity/identity_prover.h"
#include "core/zori/inbound/auth_failure_window.h"
#include "core/zori/inbound/frame_arms.h"
#include "core/zori/session_tables.h"
#include "platform/clock.h"

namespace zev {

class InboundEgress;

// The identity tables of a node, shared by the arm, the prover and the
// arms that read pins (membership, sensing).
struct IdentityTables {
  std::shared_ptr<PendingChallenges> challenges = std::make_shared<PendingChallenges>();
  std::shared_ptr<IdentityPins> pins = std::make_shared<IdentityPins>();
  std::shared_ptr<ProverTables> prover = std::make_shared<ProverTables>();
  std::shared_ptr<AuthFailureGate> auth_failures;
};

class IdentityProofArm final : public FrameArm {
 public:
  // `clock` (monotonic time of the challenge table) must outlive the arm.
  IdentityProofArm(EntityId own, IdentityTables tables, std::shared_ptr<SessionLayer> sessions,
                   std::shared_ptr<InboundEgress> egress, const Clock& clock);
  ~IdentityProofArm() override;

  // Each event on its own: a refused event does not stop the others.
  void on_frame(const DispatchFrame& frame) override;

 private:
  class Host;
  IdentityTables tables_;
  std::unique_ptr<Host> host_;
  std::unique_ptr<IdentityProofVerifier> verifier_;
};

}  // namespace zev
