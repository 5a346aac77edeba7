/*
 * Drives the proving half of the exchange as a state machine that does no sending or waiting
 * itself. Each call returns a Step telling the caller what to send and how long to wait, or that
 * the proof succeeded or failed. Leg 1 asks for a challenge and leg 2 sends the signed proof;
 * start comes first, then one call per reply or timeout. ProverTables matches incoming replies to
 * the waiting leg by nonce and sender.
 */
#include "core/identity/identity_prover.h"

#include <cstdio>

#include "platform/duration.h"
#include "platform/log.h"
#include "platform/log_targets.h"

namespace zev {
ProofLegTiming proof_leg_timing(const IdentityProofConfig& config) {
  ProofLegTiming t;
  // Two exchanges of two legs each are the most a run can take, so a leg gets a quarter of the
  // timeout. With 8 s and 2 attempts, a leg has 2 s and each attempt 1 s.
  t.leg = config.timeout / 4;
  // Zero would divide by zero in the next step.
  t.attempts = config.attempts == 0 ? 1 : config.attempts;
  t.per_attempt = t.leg / t.attempts;
  return t;
}

void ProverTables::deliver_reply(uint64_t nonce, NodeId from, const IdentityProofMessage& reply) {
  // The leg is removed as it matches, so a duplicate reply finds nothing. A reply from another
  // node fails the predicate and leaves the leg waiting.
  auto leg = pending_proof_legs.remove_if(
      nonce, [from](const PendingProofLeg& l) { return l.verifier == from; });
  if (!leg) {
    ZEV_LOG_TRACE(kLogZoriIdentity,
                  "identity proof reply with no matching pending leg (duplicate, timed out, or "
                  "not from the addressed verifier)",
                  log_field("nonce", nonce), log_field("from", log_hex(from)));
    return;
  }
  if (leg->deliver) (void)leg->deliver(reply);
}

IdentityProver::IdentityProver(const EntityKeypair& own, NodeId verifier,
                               const IdentityProofConfig& config, Env& env)
    : own_(own), verifier_(verifier), timing_(proof_leg_timing(config)), env_(env) {}

IdentityProver::Step IdentityProver::fail(std::string text) {
  Step s;
  s.kind = Step::Kind::Failed;
  s.failure = std::move(text);
  return s;
}

IdentityProver::Step IdentityProver::start() {
  exchange_ = 0;
  return begin_exchange();
}

IdentityProver::Step IdentityProver::begin_exchange() {
  // Read anew for each exchange, since the session may have been replaced and its id goes into the
  // signed transcript.
  auto session = env_.peer_session(verifier_);
  if (!session) return fail("no session to identity verifier " + node_id_text(verifier_));
  session_ = *session;
  leg_ = 1;
  return new_leg(ChallengeRequest{env_.next_nonce()});
}

IdentityProver::Step IdentityProver::new_leg(const IdentityProofMessage& message) {
  // Nonce and bytes are kept so that a resend is identical, and a late answer to an earlier send
  // still matches the leg. The count starts at 1 for the send this step asks for.
  nonce_ = identity_proof_nonce(message);
  message_ = encode_identity_proof(message);
  sends_ = 1;
  Step s;
  s.kind = Step::Kind::NewLeg;
  s.nonce = nonce_;
  s.message = message_;
  s.wait = timing_.per_attempt;
  return s;
}

IdentityProver::Step IdentityProver::on_timeout() {
  // With 3 attempts, the first two timeouts resend and the third one fails.
  if (sends_ >= timing_.attempts)
    return fail("identity proof timeout (" + format_duration(timing_.leg) + ", " +
                std::to_string(timing_.attempts) + " attempts) with verifier " +
                node_id_text(verifier_));
  ++sends_;
  Step s;
  s.kind = Step::Kind::Resend;
  s.nonce = nonce_;
  s.message = message_;
  s.wait = timing_.per_attempt;
  return s;
}

IdentityProver::Step IdentityProver::on_reply_channel_closed() {
  return fail("identity proof reply channel closed");
}

IdentityProver::Step IdentityProver::on_reply(const IdentityProofMessage& reply) {
  const std::string v = node_id_text(verifier_);
  const auto* verdict = std::get_if<Verdict>(&reply);
  const auto* challenge = std::get_if<Challenge>(&reply);
  if (leg_ == 1) {
    // A verdict at this point is a refusal, such as a busy verifier, and its reason goes into the
    // failure text.
    if (challenge == nullptr) {
      auto reason = verdict ? verdict->reason : std::nullopt;
      return fail("identity verifier " + v + " refused to issue a challenge: " +
                  std::string(reason_text(reason)));
    }
    if (own_.is_read_only())
      return fail("cannot prove identity without a signing key: " +
                  std::string(message(EntityError::PublicOnly)));
    auto transcript = identity_proof_transcript(challenge->verifier, own_.entity_id(),
                                                own_.node_id(), session_, challenge->challenge);
    auto signature = own_.try_sign(transcript);
    if (!signature.ok())
      return fail("cannot prove identity without a signing key: " +
                  std::string(message(signature.error())));
    // The proof gets a nonce of its own, so a late second challenge cannot be taken for its
    // verdict.
    leg_ = 2;
    return new_leg(Proof{env_.next_nonce(), own_.entity_id(), challenge->challenge, *signature});
  }
  if (verdict == nullptr) return fail("identity verifier " + v + " answered a proof with a challenge");
  if (verdict->accepted) {
    Step s;
    s.kind = Step::Kind::Succeeded;
    s.session = session_;
    return s;
  }
  // The challenge may have expired, been pushed out, or been used up by an earlier send whose
  // verdict was lost. One new exchange is tried; exchange_ stays 1 after that, so a second such
  // refusal fails.
  if (verdict->reason == IdentityProofReject::NoLiveChallenge && exchange_ == 0) {
    exchange_ = 1;
    return begin_exchange();
  }
  return fail("identity verifier " + v + " refused the proof: " +
              std::string(reason_text(verdict->reason)));
}

}  // namespace zev
