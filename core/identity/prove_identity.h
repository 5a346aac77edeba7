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
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/identity/identity_prover.h"
#include "platform/clock.h"
#include "platform/notify.h"
#include "platform/oneshot.h"
#include "platform/result.h"
#include "platform/timeout.h"

namespace zev {

// One proof to a verifier on one session. Callers that want the same proof
// while it runs wait for its outcome instead of starting their own: each
// exchange takes a challenge, the verifier keeps only a few per peer, and
// the later ones push out the earlier ones' before their proofs arrive (a
// replaced session's waiting calls and the handshake that replaced it all
// prove at once).
struct ProofInFlight {
  explicit ProofInFlight(SessionId s) : session(s) {}
  const SessionId session;
  Notify done;
  std::mutex mu;
  bool finished = false;               // under mu
  bool abandoned = false;              // under mu: cancelled before it ended
  std::optional<std::string> failure;  // under mu; nothing when proven
};

namespace prove_identity_detail {

// The proof to `verifier` on `lead`'s session already running, to wait for;
// else nothing, and `lead` is now the verifier's (replacing one of an older
// session).
inline std::shared_ptr<ProofInFlight> join_flight(ProverTables& tables, NodeId verifier,
                                                  const std::shared_ptr<ProofInFlight>& lead) {
  return tables.running_proofs.get_or_insert_with(
      verifier, [&] { return lead; },
      [&](std::shared_ptr<ProofInFlight>& running, bool inserted) -> std::shared_ptr<ProofInFlight> {
        if (!inserted && running->session == lead->session) return running;
        running = lead;
        return nullptr;
      });
}

// Ends the flight however the leading proof ends (cancellation too): its
// entry goes while it is still the verifier's, then its waiters hear.
class FlightLead {
 public:
  FlightLead(ProverTables& tables, NodeId verifier, std::shared_ptr<ProofInFlight> flight)
      : tables_(tables), verifier_(verifier), flight_(std::move(flight)) {}
  // A cancelled lead tells its waiters nothing of the verifier: each of
  // them proves on its own.
  ~FlightLead() { finish(std::nullopt, true); }
  FlightLead(const FlightLead&) = delete;
  FlightLead& operator=(const FlightLead&) = delete;

  void finish(std::optional<std::string> failure, bool abandoned = false) {
    if (!flight_) return;
    std::shared_ptr<ProofInFlight> f = std::exchange(flight_, nullptr);
    // Removed only while it is still the verifier's.
    (void)tables_.running_proofs.remove_if(verifier_, [&](const std::shared_ptr<ProofInFlight>& r) { return r == f; });
    {
      std::lock_guard lock(f->mu);
      f->finished = true;
      f->abandoned = abandoned;
      f->failure = std::move(failure);
    }
    f->done.notify_waiters();
  }

 private:
  ProverTables& tables_;
  NodeId verifier_;
  std::shared_ptr<ProofInFlight> flight_;
};

// How a flight ended for one that waited for it.
struct FlightEnd {
  bool abandoned = false;
  std::optional<std::string> failure;  // nothing when proven
};

// Waits for `f` to end; one that has not ended by `deadline` reads as
// timed out.
inline asio::awaitable<FlightEnd> flight_end(ProofInFlight& f, Clock& clock, Instant deadline) {
  for (;;) {
    const uint64_t epoch = f.done.epoch();
    {
      std::lock_guard lock(f.mu);
      if (f.finished) co_return FlightEnd{f.abandoned, f.failure};
    }
    if (!co_await f.done.wait_since_until(epoch, clock, deadline)) {
      std::lock_guard lock(f.mu);
      if (f.finished) co_return FlightEnd{f.abandoned, f.failure};
      co_return FlightEnd{false, "identity proof timeout waiting for the proof already running"};
    }
  }
}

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
  std::optional<prove_identity_detail::FlightLead> lead;
  while (const std::optional<SessionId> session = env.peer_session(verifier)) {
    auto mine = std::make_shared<ProofInFlight>(*session);
    std::shared_ptr<ProofInFlight> running = prove_identity_detail::join_flight(tables, verifier, mine);
    if (!running) {
      lead.emplace(tables, verifier, std::move(mine));
      break;
    }
    // The running proof's own legs end within its timeout; twice that only
    // guards against one that never ends.
    const Instant deadline = saturating_add(clock.now(), 2 * config.timeout);
    prove_identity_detail::FlightEnd end = co_await prove_identity_detail::flight_end(*running, clock, deadline);
    if (end.abandoned) continue;
    if (end.failure) co_return err(Transport::connection_error(std::move(*end.failure)));
    co_return Status<typename Transport::Error>();
  }
  IdentityProver prover(own, verifier, config, env);
  prove_identity_detail::LegEntry leg(tables);
  OneshotReceiver<IdentityProofMessage> slot;
  auto step = prover.start();
  for (;;) {
    switch (step.kind) {
      case IdentityProver::Step::Kind::Succeeded:
        leg.end();
        tables.proven_verifiers.insert(verifier, step.session);
        if (lead) lead->finish(std::nullopt);
        co_return Status<typename Transport::Error>();
      case IdentityProver::Step::Kind::Failed:
        if (lead) lead->finish(step.failure);
        co_return err(Transport::connection_error(std::move(step.failure)));
      case IdentityProver::Step::Kind::NewLeg:
        slot = leg.begin(step.nonce, verifier);
        break;
      case IdentityProver::Step::Kind::Resend:
        break;
    }
    auto sent = co_await transport.send_with_deadline(verifier, std::move(step.message));
    if (!sent.ok()) {
      if (lead) lead->finish("identity proof send failed");
      co_return err(std::move(sent).error());
    }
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
