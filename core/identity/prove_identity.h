// prove_identity: runs the prover to completion over a live session. This
// header exposes asio (it is a coroutine API); include it only where needed.
//
// The transport is the node's egress for one 0x0A01 frame:
//   struct Transport {
//     using Error = ...;                                  // the send's own error
//     asio::awaitable<Status<Error>> send_with_deadline(NodeId peer, Bytes message);
//     static Error connection_error(std::string text);    // the prover's failures
//   };
// Every failure of the proof is connection_error(text), except a failed send,
// whose error is returned unchanged.
#pragma once

#include <asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/identity/identity_prover.h"
#include "platform/clock.h"
#include "platform/oneshot.h"
#include "platform/result.h"
#include "platform/timeout.h"

namespace zev {

namespace prove_identity_detail {

// Removes the current leg's entry however the proof ends (cancellation too).
class LegEntry {
 public:
  explicit LegEntry(ProverTables& tables) : tables_(tables) {}
  ~LegEntry() { end(); }
  LegEntry(const LegEntry&) = delete;
  LegEntry& operator=(const LegEntry&) = delete;

  // Registers `nonce` for `verifier`; a leg already under that nonce loses its
  // slot. Returns the receiving end of the new slot.
  OneshotReceiver<IdentityProofMessage> begin(uint64_t nonce, NodeId verifier) {
    end();
    auto ch = oneshot<IdentityProofMessage>();
    auto sender = std::make_shared<OneshotSender<IdentityProofMessage>>(std::move(ch.sender));
    tables_.pending_proof_legs.insert(
        nonce, PendingProofLeg{verifier, [sender](const IdentityProofMessage& m) {
                                 return sender->send(m).ok();
                               }});
    nonce_ = nonce;
    return std::move(ch.receiver);
  }

  void end() {
    if (nonce_) tables_.pending_proof_legs.remove(*nonce_);
    nonce_.reset();
  }

 private:
  ProverTables& tables_;
  std::optional<uint64_t> nonce_;
};

}  // namespace prove_identity_detail

// Proves this node's entity to `verifier`. On success the verifier's entry in
// proven_verifiers names the session the proof was made on.
template <class Transport>
asio::awaitable<Status<typename Transport::Error>> prove_identity(
    const EntityKeypair& own, NodeId verifier, IdentityProofConfig config,
    IdentityProver::Env& env, ProverTables& tables, Transport& transport, Clock& clock) {
  IdentityProver prover(own, verifier, config, env);
  prove_identity_detail::LegEntry leg(tables);
  OneshotReceiver<IdentityProofMessage> slot;
  auto step = prover.start();
  for (;;) {
    switch (step.kind) {
      case IdentityProver::Step::Kind::Succeeded:
        leg.end();
        tables.proven_verifiers.insert(verifier, step.session);
        co_return Status<typename Transport::Error>();
      case IdentityProver::Step::Kind::Failed:
        co_return err(Transport::connection_error(std::move(step.failure)));
      case IdentityProver::Step::Kind::NewLeg:
        slot = leg.begin(step.nonce, verifier);
        break;
      case IdentityProver::Step::Kind::Resend:
        break;
    }
    auto sent = co_await transport.send_with_deadline(verifier, std::move(step.message));
    if (!sent.ok()) co_return err(std::move(sent).error());
    auto reply = co_await with_timeout(clock, slot.recv(), step.wait);
    if (!reply.ok()) {
      step = prover.on_timeout();
    } else if (!reply->ok()) {
      step = prover.on_reply_channel_closed();
    } else {
      step = prover.on_reply(**reply);
    }
  }
}

}  // namespace zev
