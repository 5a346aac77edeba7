// The prover's side of the identity-proof exchange, as a state machine with no
// I/O of its own: it says what to send and how long to wait, and is told what
// came back. The asynchronous driver sends, waits and feeds it; tests drive it
// directly.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/identity/entity.h"
#include "core/identity/identity_proof.h"
#include "core/identity/identity_proof_codec.h"
#include "platform/bytes.h"
#include "platform/sharded_map.h"

namespace zev {

struct IdentityProofConfig {
  std::chrono::nanoseconds timeout = std::chrono::seconds(2);  // identity_proof_timeout
  uint32_t attempts = 3;                                       // 0 counts as 1
};

// Each leg may take timeout / 4, split evenly over the attempts.
struct ProofLegTiming {
  std::chrono::nanoseconds leg{0};
  uint32_t attempts = 1;
  std::chrono::nanoseconds per_attempt{0};
};
ProofLegTiming proof_leg_timing(const IdentityProofConfig& config);

// A prover leg waiting for its reply. `deliver` hands the reply to the waiting
// leg and returns false when the leg stopped waiting (the reply is dropped).
struct PendingProofLeg {
  NodeId verifier = 0;
  std::function<bool(const IdentityProofMessage&)> deliver;
};

struct ProofInFlight;  // prove_identity.h

// The prover's tables, owned by the node.
struct ProverTables : ProofReplyRouter {
  ShardedMap<uint64_t, PendingProofLeg> pending_proof_legs;
  // Verifier -> the session on which this node last proved itself to it.
  ShardedMap<NodeId, SessionId> proven_verifiers;
  // Verifier -> the proof to it running now; the entry goes when that proof
  // ends, however it ends.
  ShardedMap<NodeId, std::shared_ptr<ProofInFlight>> running_proofs;

  // Hands a Challenge or Verdict to the leg waiting under `nonce`, but only
  // when it came from the verifier that leg addressed.
  void deliver_reply(uint64_t nonce, NodeId from, const IdentityProofMessage& reply) override;
};

class IdentityProver {
 public:
  // What the prover reads of the node while it runs.
  class Env {
   public:
    virtual ~Env() = default;
    virtual std::optional<SessionId> peer_session(NodeId peer) = 0;
    // A fresh nonce from the OS random source.
    virtual uint64_t next_nonce() = 0;
  };

  struct Step {
    enum class Kind {
      NewLeg,     // register `nonce` for the verifier, send `message`, wait `wait`
      Resend,     // send `message` again on the same leg, wait `wait`
      Succeeded,  // proven on `session`
      Failed,     // `failure` says why
    };
    Kind kind = Kind::Failed;
    uint64_t nonce = 0;
    Bytes message;
    std::chrono::nanoseconds wait{0};
    SessionId session = 0;
    std::string failure;
  };

  IdentityProver(const EntityKeypair& own, NodeId verifier, const IdentityProofConfig& config,
                 Env& env);

  Step start();
  Step on_reply(const IdentityProofMessage& reply);
  Step on_timeout();
  Step on_reply_channel_closed();

 private:
  Step begin_exchange();
  Step new_leg(const IdentityProofMessage& message);
  Step fail(std::string text);

  const EntityKeypair& own_;
  NodeId verifier_;
  ProofLegTiming timing_;
  Env& env_;
  int exchange_ = 0;  // 0 or 1
  int leg_ = 0;       // 1: challenge request, 2: proof
  uint32_t sends_ = 0;
  uint64_t nonce_ = 0;
  Bytes message_;
  SessionId session_ = 0;
};

}  // namespace zev
