/*
 * Runs the verifying half of the challenge and proof exchange. An incoming event is decoded in
 * handle, tied by bind to one of the peer's sessions, and answered. A request stores a fresh
 * challenge in the pending table; a later proof on the same session consumes it, has its signature
 * checked and ends in pin, which records the entity and the session it proved. Challenge and
 * Verdict messages go to the reply router instead. The pending and pin tables are held by
 * reference, so they carry the state from one event to the next.
 */
#include "core/identity/identity_proof.h"

#include <algorithm>

#include "platform/log.h"
#include "platform/log_rate.h"
#include "platform/log_targets.h"
#include "platform/random.h"
#include "platform/secure_bytes.h"

namespace zev {
namespace {

// Callers sweep before they count or match, so an expired entry neither takes up a slot nor
// satisfies a proof.
void drop_expired(std::vector<PendingChallenge>& list, uint64_t now_ns) {
  std::erase_if(list, [now_ns](const PendingChallenge& c) { return !challenge_live(c, now_ns); });
}

}  // namespace

// The age is cut to whole seconds: 29.9 s divides to 29 and is live, 30.0 s divides to 30 and is
// not.
bool challenge_live(const PendingChallenge& c, uint64_t now_ns) {
  // The subtraction below is unsigned. Without this return, a clock reading of 5 against an issue
  // time of 10 would wrap to a huge age and expire the entry at once.
  if (now_ns < c.issued_at_ns) return true;
  return (now_ns - c.issued_at_ns) / 1'000'000'000ULL < kChallengeLifetimeSeconds;
}

std::optional<ChallengeBytes> IdentityProof::issue_challenge(PendingChallenges& pending,
                                                             NodeId peer, SessionId session,
                                                             uint64_t now_ns) {
  // A peer already in the table skips this cap, since its own list is bounded below. A new peer
  // that finds 4095 entries gets in as the 4096th; one that finds 4096 triggers the sweep and is
  // refused if no entry goes away.
  if (!pending.contains(peer) && pending.size() > kMaxChallengePeers) {
    pending.retain([now_ns](const NodeId&, std::vector<PendingChallenge>& list) {
      drop_expired(list, now_ns);
      return !list.empty();
    });
    if (pending.size() > kMaxChallengePeers) return std::nullopt;
  }
  PendingChallenge entry;
  random_bytes(entry.challenge,
               "FATAL: identity challenge getrandom failure ({}); aborting to avoid a "
               "predictable challenge");
  entry.session_id = session;
  entry.issued_at_ns = now_ns;
  pending.get_or_insert_with(
      peer, [] { return std::vector<PendingChallenge>{}; },
      [&](std::vector<PendingChallenge>& list, bool) {
        drop_expired(list, now_ns);
        // Entries are appended, so the front is the one issued first. With four live challenges, a
        // fifth request pushes out the first, and a proof for that one then finds no live
        // challenge.
        if (list.size() >= kMaxChallengesPerPeer) list.erase(list.begin());
        list.push_back(entry);
      });
  return entry.challenge;
}

bool IdentityProof::verify(PendingChallenges& pending, NodeId peer, SessionId session,
                           const ChallengeBytes& challenge, uint64_t now_ns) {
  // Lookup, match and removal share one write_shard call, so a challenge is consumed in the same
  // step that matches it and a second proof with the same bytes fails.
  return pending.write_shard(pending.shard_index(peer), [&](PendingChallenges::Map& map) {
    auto it = map.find(peer);
    if (it == map.end()) return false;
    auto& list = it->second;
    drop_expired(list, now_ns);
    auto match = std::find_if(list.begin(), list.end(), [&](const PendingChallenge& c) {
      return c.session_id == session && bytes_equal_ct(c.challenge, challenge);
    });
    // Taken before the erase, which invalidates match.
    bool found = match != list.end();
    if (found) list.erase(match);
    // An entry with an empty list would still count as a peer towards kMaxChallengePeers.
    if (list.empty()) map.erase(it);
    return found;
  });
}

std::optional<IdentityProofReject> IdentityProof::verify_response(
    const EntityId& own, const EntityId& prover, NodeId peer, SessionId session,
    const ChallengeBytes& challenge, const Signature& signature) {
  // The claimed key must map to the routing id the event came from; this cheap comparison spares
  // the signature check for a key that does not.
  if (prover.node_id() != peer) return IdentityProofReject::SubjectMismatch;
  // The verifier and session come from this node's own state, not from the message, so a signature
  // made for another verifier or another session does not verify here.
  auto transcript = identity_proof_transcript(own, prover, peer, session, challenge);
  if (!prover.verify(transcript, signature).ok()) return IdentityProofReject::BadSignature;
  return std::nullopt;
}

void IdentityProof::spawn_reply(NodeId peer, const IdentityProofMessage& message,
                                IdentityProofHost& host) {
  host.send_reply_frame(peer, encode_identity_proof(message));
}

void IdentityProofVerifier::handle_event(NodeId from, ByteSpan event) {
  handle(from, std::nullopt, event);
}

void IdentityProofVerifier::handle_event(NodeId from, SessionId arrived_on, ByteSpan event) {
  handle(from, arrived_on, event);
}

std::optional<IdentityProofVerifier::Bound> IdentityProofVerifier::bind(
    NodeId from, std::optional<SessionId> arrived_on) {
  // Held sessions are looked up first because they differ from the peer's current one and would
  // fail the comparison below. With no arrived_on, the exchange is bound to whatever session is
  // current.
  if (arrived_on && host_.is_held(from, *arrived_on)) return Bound{*arrived_on, true};
  auto current = host_.peer_session(from);
  if (!current) return std::nullopt;
  // A frame of a session that is no longer the peer's proves nothing.
  if (arrived_on && *arrived_on != *current) return std::nullopt;
  return Bound{*current, false};
}

void IdentityProofVerifier::handle(NodeId from, std::optional<SessionId> arrived_on,
                                   ByteSpan event) {
  auto decoded = decode_identity_proof(event);
  if (!decoded.ok()) {
    std::string text = decoded.error().message();
    ZEV_LOG_COUNTED(LogLevel::Warn, kLogZoriIdentity, "identity proof decode failed", log_field("error", text));
    return;
  }
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, ChallengeRequest>) {
          on_challenge_request(from, bind(from, arrived_on), m);
        } else if constexpr (std::is_same_v<T, Proof>) {
          on_proof(from, bind(from, arrived_on), m);
        } else {
          // The whole variant is passed on because the receiver tells Challenge from Verdict
          // itself.
          replies_.deliver_reply(m.nonce, from, *decoded);
        }
      },
      *decoded);
}

void IdentityProofVerifier::reply(NodeId from, const std::optional<Bound>& on,
                                  const IdentityProofMessage& m) {
  // The plain path below sends on the peer's current session, while a prover on a held session
  // waits for its answer there.
  if (on && on->held) {
    host_.send_reply_on(from, on->session, encode_identity_proof(m));
    return;
  }
  IdentityProof::spawn_reply(from, m, host_);
}

void IdentityProofVerifier::on_challenge_request(NodeId from, const std::optional<Bound>& on,
                                                 const ChallengeRequest& m) {
  Verdict busy{m.nonce, false, IdentityProofReject::VerifierBusy};
  // Tested before the session, so a locked-out peer is told the verifier is busy even when on is
  // empty, and no challenge is stored for it.
  if (gate_.locked_out(from)) {
    reply(from, on, busy);
    return;
  }
  // A challenge is stored under a session id, so without one there is nothing to issue and the
  // request gets no answer.
  if (!on) return;
  auto challenge = IdentityProof::issue_challenge(pending_, from, on->session, host_.now_ns());
  if (!challenge) {
    reply(from, on, busy);
    return;
  }
  reply(from, on, Challenge{m.nonce, own_, *challenge});
}

void IdentityProofVerifier::on_proof(NodeId from, const std::optional<Bound>& on, const Proof& m) {
  std::optional<IdentityProofReject> refusal;
  if (!on) {
    refusal = IdentityProofReject::SessionReplaced;
  } else if (!IdentityProof::verify(pending_, from, on->session, m.challenge, host_.now_ns())) {
    // The challenge is gone from here on, whatever the signature says.
    refusal = IdentityProofReject::NoLiveChallenge;
  } else {
    refusal = IdentityProof::verify_response(own_, m.prover, from, on->session, m.challenge,
                                             m.signature);
    // Pinning changes the node's tables, so it waits until the challenge, the subject and the
    // signature have all passed.
    if (!refusal) refusal = pin(from, m.prover, *on);
  }
  if (!refusal) {
    reply(from, on, Verdict{m.nonce, true, std::nullopt});
    return;
  }
  // These two say something about the key itself. A missing challenge or a replaced session can
  // come from delay alone and does not count towards a lockout.
  const bool bad = *refusal == IdentityProofReject::SubjectMismatch ||
                   *refusal == IdentityProofReject::BadSignature;
  // A held-aside session is not known to be the peer: its failures do not
  // lock the peer out, and a refused one is dropped (another try costs a new
  // handshake).
  if (bad && !(on && on->held)) gate_.record_failure(from);
  ZEV_LOG_DEBUG(kLogZoriIdentity, "identity proof refused", log_field("from_node", log_hex(from)),
                log_field("reject", message(*refusal)));
  reply(from, on, Verdict{m.nonce, false, refusal});
  // The verdict goes out first because it travels on the session dropped here. After
  // NoLiveChallenge the held session stays, so the peer can ask for another challenge on it.
  if (on && on->held && (bad || *refusal == IdentityProofReject::PinConflict)) {
    host_.drop_held(from, on->session);
  }
}

// The checks and table writes run inside the install lock and leave their outcome in these flags,
// so logging and notifying can wait until the lock is released. The conflict test precedes the
// promotion, so a different key cannot take over the session; the promotion precedes the inserts,
// so a vanished session leaves no pin behind.
std::optional<IdentityProofReject> IdentityProofVerifier::pin(NodeId from, const EntityId& key,
                                                              const Bound& on) {
  bool conflict = false;
  bool gone = false;
  bool changed = false;
  std::optional<uint64_t> generation;
  host_.with_install_lock([&] {
    auto pinned = pins_.pinned_entities.get(from);
    if (pinned && *pinned != key) {
      conflict = true;
      return;
    }
    // A held-aside session replaces the peer's only now that it proved the
    // entity the peer's id names (and the pin, when there is one).
    if (on.held && !host_.promote_held_locked(from, on.session)) {
      gone = true;
      return;
    }
    if (!pinned) {
      pins_.pinned_entities.try_insert(from, key);
      pins_.origin_index.try_insert(key.origin_hash(), from);
    }
    pins_.proven_sessions.insert(from, on.session);
    // A repeated proof of an already pinned entity on the current session gives false here, and
    // org routing is then left alone. A first pin or a promoted session gives true.
    changed = !pinned || on.held;
    if (changed) generation = host_.org_routing_session_change();
  });
  if (conflict) {
    ZEV_LOG_COUNTED(LogLevel::Warn, kLogZoriIdentity,
                 "identity: proof refused — a different entity is already pinned to this "
                 "routing id",
                 log_field("from_node", log_hex(from)));
    return IdentityProofReject::PinConflict;
  }
  if (gone) return IdentityProofReject::SessionReplaced;
  if (changed) host_.org_routing_notify(generation);
  return std::nullopt;
}

}  // namespace zev
