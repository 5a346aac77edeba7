// The 0x0A01 arm: this node as verifier answers challenge requests and
// proofs from its session peers, and hands challenges and verdicts meant
// for its own provers to the waiting legs.
#pragma once

#include <memory>

#include "core/identity/entity.h"
#include "core/identity/identity_proof.h"
#include "core/zori/frame_arms.h"

namespace zev {

// The identity tables the arm works on, shared with the node's provers and
// with the arms that read pins.
struct IdentityTables {
  std::shared_ptr<PendingChallenges> challenges = std::make_shared<PendingChallenges>();
  std::shared_ptr<IdentityPins> pins = std::make_shared<IdentityPins>();
  std::shared_ptr<ProofReplyRouter> replies;        // this node's waiting prover legs
  std::shared_ptr<AuthFailureGate> auth_failures;  // none: nobody is ever locked out
};

class IdentityProofArm final : public FrameArm {
 public:
  IdentityProofArm(EntityId own, IdentityTables tables, std::shared_ptr<IdentityProofHost> host);
  ~IdentityProofArm() override;

  // Each event on its own: a refused event does not stop the others.
  void on_frame(const DispatchFrame& frame) override;

 private:
  IdentityTables tables_;
  std::shared_ptr<IdentityProofHost> host_;
  std::unique_ptr<IdentityProofVerifier> verifier_;
};

}  // namespace zev
