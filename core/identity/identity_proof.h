// The verifier's side of the identity-proof exchange and the tables it keeps:
// challenges handed out, entities pinned to routing ids, and the sessions on
// which peers last proved themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "core/identity/entity.h"
#include "core/identity/identity_proof_codec.h"
#include "platform/bytes.h"
#include "platform/sharded_map.h"

namespace zev {

inline constexpr size_t kMaxChallengesPerPeer = 4;
// A peer without challenges is refused one while more peers than this hold
// some (after a sweep), so at most this many + 1 peers hold challenges.
inline constexpr size_t kMaxChallengePeers = 4095;
inline constexpr uint64_t kChallengeLifetimeSeconds = 30;

struct PendingChallenge {
  ChallengeBytes challenge{};
  SessionId session_id = 0;
  uint64_t issued_at_ns = 0;  // monotonic
};

using PendingChallenges = ShardedMap<NodeId, std::vector<PendingChallenge>>;

// Alive while fewer than 30 whole seconds have passed, or while the clock
// reads earlier than the issue time.
bool challenge_live(const PendingChallenge& c, uint64_t now_ns);

// The node's identity tables. A pin is never overwritten (subnet admission
// pins into the same table under the same rule).
struct IdentityPins {
  ShardedMap<NodeId, EntityId> pinned_entities;
  ShardedMap<OriginHash, NodeId> origin_index;  // first origin wins
  ShardedMap<NodeId, SessionId> proven_sessions;
};

// The per-peer authentication-failure gate shared with channel membership.
class AuthFailureGate {
 public:
  virtual ~AuthFailureGate() = default;
  virtual bool locked_out(NodeId peer) = 0;
  virtual void record_failure(NodeId peer) = 0;
};

// What the verifier needs of the node it runs in.
class IdentityProofHost {
 public:
  virtual ~IdentityProofHost() = default;
  // The SessionId of the peer's current session, or nothing when the peer has
  // no peer-table entry.
  virtual std::optional<SessionId> peer_session(NodeId peer) = 0;
  // Sends one encoded 0x0A01 message to the peer's session from a task of its
  // own, so the caller never waits on the network.
  virtual void send_reply_frame(NodeId peer, Bytes message) = 0;
  // Runs `fn` under the node's session-install lock.
  virtual void with_install_lock(const std::function<void()>& fn) = 0;
  // Org routing's view of a new pin, taken under the install lock; returns
  // the generation to notify, if it changed.
  virtual std::optional<uint64_t> org_routing_session_change() = 0;
  // Queued after the install lock is released.
  virtual void org_routing_notify(std::optional<uint64_t> generation) = 0;
  // Monotonic nanoseconds.
  virtual uint64_t now_ns() = 0;

  // A node may hold a new session for a peer aside (its message 1 named a
  // peer that is live or pinned) until it proves that peer's entity on it.
  // Whether `session` is the peer's held-aside session.
  virtual bool is_held(NodeId /*peer*/, SessionId /*session*/) { return false; }
  // Sends one encoded message on the peer's session `session`, current or
  // held aside; nothing when it is neither.
  virtual void send_reply_on(NodeId peer, SessionId /*session*/, Bytes message) {
    send_reply_frame(peer, std::move(message));
  }
  // Under the install lock: the held-aside session proved the peer's entity
  // and replaces the peer's session. False when it is no longer held.
  virtual bool promote_held_locked(NodeId /*peer*/, SessionId /*session*/) { return false; }
  // Drops the held-aside session after a refused proof.
  virtual void drop_held(NodeId /*peer*/, SessionId /*session*/) {}
};

// Challenge-response bookkeeping; free of any node state beyond its arguments.
struct IdentityProof {
  // A fresh challenge for the peer on this session, or nothing when too many
  // peers hold challenges. A failing random source aborts.
  static std::optional<ChallengeBytes> issue_challenge(PendingChallenges& pending, NodeId peer,
                                                       SessionId session, uint64_t now_ns);
  // Consumes a live challenge issued to the peer on this session.
  static bool verify(PendingChallenges& pending, NodeId peer, SessionId session,
                     const ChallengeBytes& challenge, uint64_t now_ns);
  // Nothing when the proof holds: the key must belong to the peer's routing id
  // and sign the transcript naming this verifier.
  static std::optional<IdentityProofReject> verify_response(const EntityId& own,
                                                            const EntityId& prover, NodeId peer,
                                                            SessionId session,
                                                            const ChallengeBytes& challenge,
                                                            const Signature& signature);
  // Encodes and hands the message to the host to send.
  static void spawn_reply(NodeId peer, const IdentityProofMessage& message,
                          IdentityProofHost& host);
};

// Receives the replies (Challenge and Verdict) meant for this node's provers.
class ProofReplyRouter {
 public:
  virtual ~ProofReplyRouter() = default;
  virtual void deliver_reply(uint64_t nonce, NodeId from, const IdentityProofMessage& reply) = 0;
};

// The 0x0A01 arm of the dispatcher: one event from one peer at a time.
class IdentityProofVerifier {
 public:
  IdentityProofVerifier(EntityId own, PendingChallenges& pending, IdentityPins& pins,
                        AuthFailureGate& gate, IdentityProofHost& host,
                        ProofReplyRouter& replies)
      : own_(own), pending_(pending), pins_(pins), gate_(gate), host_(host), replies_(replies) {}

  // Decodes and handles one event that arrived on the peer's current
  // session. Undecodable events are logged and dropped.
  void handle_event(NodeId from, ByteSpan event);
  // The same for an event that arrived on the session `arrived_on`: the
  // peer's current session, or one held aside for it, which a proof of the
  // peer's entity makes the peer's session.
  void handle_event(NodeId from, SessionId arrived_on, ByteSpan event);

 private:
  // The session an exchange from `from` is bound to, and whether it is held
  // aside; nothing when `arrived_on` is neither current nor held.
  struct Bound {
    SessionId session = 0;
    bool held = false;
  };
  std::optional<Bound> bind(NodeId from, std::optional<SessionId> arrived_on);
  void handle(NodeId from, std::optional<SessionId> arrived_on, ByteSpan event);
  void reply(NodeId from, const std::optional<Bound>& on, const IdentityProofMessage& m);
  void on_challenge_request(NodeId from, const std::optional<Bound>& on, const ChallengeRequest& m);
  void on_proof(NodeId from, const std::optional<Bound>& on, const Proof& m);
  std::optional<IdentityProofReject> pin(NodeId from, const EntityId& key, const Bound& on);

  EntityId own_;
  PendingChallenges& pending_;
  IdentityPins& pins_;
  AuthFailureGate& gate_;
  IdentityProofHost& host_;
  ProofReplyRouter& replies_;
};

}  // namespace zev
