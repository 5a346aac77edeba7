#include "core/zori/inbound/identity_proof_arm.h"

#include "core/zori/inbound/log_target.h"
#include "core/zori/peer_session.h"
#include "platform/log.h"

namespace zev {

namespace {

class NoAuthFailureGate final : public AuthFailureGate {
 public:
  bool locked_out(NodeId) override { return false; }
  void record_failure(NodeId) override {}
};

// Used when the node runs no prover: every reply is unmatched.
class NoProvers final : public ProofReplyRouter {
 public:
  void deliver_reply(uint64_t nonce, NodeId from, const IdentityProofMessage&) override {
    ZEV_LOG_TRACE(kZoriLogTarget,
                  "identity proof reply with no matching pending leg (duplicate, timed out, or not "
                  "from the addressed verifier)",
                  log_field("nonce", nonce), log_field("from", log_hex(from)));
  }
};

}  // namespace

IdentityProofArm::IdentityProofArm(EntityId own, IdentityTables tables,
                                   std::shared_ptr<IdentityProofHost> host)
    : tables_(std::move(tables)), host_(std::move(host)) {
  if (!tables_.auth_failures) tables_.auth_failures = std::make_shared<NoAuthFailureGate>();
  if (!tables_.replies) tables_.replies = std::make_shared<NoProvers>();
  verifier_ = std::make_unique<IdentityProofVerifier>(own, *tables_.challenges, *tables_.pins,
                                                      *tables_.auth_failures, *host_,
                                                      *tables_.replies);
}

IdentityProofArm::~IdentityProofArm() = default;

void IdentityProofArm::on_frame(const DispatchFrame& frame) {
  // Bound to the session the frame came on: it may be one held aside until
  // it proves the peer's entity.
  const SessionId on = frame.session->session_id();
  auto events = frame.events();
  while (auto e = events.next()) verifier_->handle_event(frame.from_node, on, *e);
}

}  // namespace zev
