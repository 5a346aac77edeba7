#include "core/identity/identity_proof.h"

#include <algorithm>

#include "platform/log.h"
#include "platform/random.h"
#include "platform/secure_bytes.h"

namespace zev {
namespace {

constexpr const char* kTarget = "zez_zori::identity";

void drop_expired(std::vector<PendingChallenge>& list, uint64_t now_ns) {
  std::erase_if(list, [now_ns](const PendingChallenge& c) { return !challenge_live(c, now_ns); });
}

}  // namespace

bool challenge_live(const PendingChallenge& c, uint64_t now_ns) {
  if (now_ns < c.issued_at_ns) return true;
  return (now_ns - c.issued_at_ns) / 1'000'000'000ULL < kChallengeLifetimeSeconds;
}

std::optional<ChallengeBytes> IdentityProof::issue_challenge(PendingChallenges& pending,
                                                             NodeId peer, SessionId session,
                                                             uint64_t now_ns) {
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
        if (list.size() >= kMaxChallengesPerPeer) list.erase(list.begin());
        list.push_back(entry);
      });
  return entry.challenge;
}

bool IdentityProof::verify(PendingChallenges& pending, NodeId peer, SessionId session,
                           const ChallengeBytes& challenge, uint64_t now_ns) {
  return pending.write_shard(pending.shard_index(peer), [&](PendingChallenges::Map& map) {
    auto it = map.find(peer);
    if (it == map.end()) return false;
    auto& list = it->second;
    drop_expired(list, now_ns);
    auto match = std::find_if(list.begin(), list.end(), [&](const PendingChallenge& c) {
      return c.session_id == session && bytes_equal_ct(c.challenge, challenge);
    });
    bool found = match != list.end();
    if (found) list.erase(match);
    if (list.empty()) map.erase(it);
    return found;
  });
}

std::optional<IdentityProofReject> IdentityProof::verify_response(
    const EntityId& own, const EntityId& prover, NodeId peer, SessionId session,
    const ChallengeBytes& challenge, const Signature& signature) {
  if (prover.node_id() != peer) return IdentityProofReject::SubjectMismatch;
  auto transcript = identity_proof_transcript(own, prover, peer, session, challenge);
  if (!prover.verify(transcript, signature).ok()) return IdentityProofReject::BadSignature;
  return std::nullopt;
}

void IdentityProof::spawn_reply(NodeId peer, const IdentityProofMessage& message,
                                IdentityProofHost& host) {
  host.send_reply_frame(peer, encode_identity_proof(message));
}

void IdentityProofVerifier::handle_event(NodeId from, ByteSpan event) {
  auto decoded = decode_identity_proof(event);
  if (!decoded.ok()) {
    std::string text = decoded.error().message();
    ZEV_LOG_WARN(kTarget, "identity proof decode failed", log_field("error", text));
    return;
  }
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, ChallengeRequest>) {
          on_challenge_request(from, m);
        } else if constexpr (std::is_same_v<T, Proof>) {
          on_proof(from, m);
        } else {
          replies_.deliver_reply(m.nonce, from, *decoded);
        }
      },
      *decoded);
}

void IdentityProofVerifier::on_challenge_request(NodeId from, const ChallengeRequest& m) {
  Verdict busy{m.nonce, false, IdentityProofReject::VerifierBusy};
  if (gate_.locked_out(from)) {
    IdentityProof::spawn_reply(from, busy, host_);
    return;
  }
  auto session = host_.peer_session(from);
  if (!session) return;
  auto challenge = IdentityProof::issue_challenge(pending_, from, *session, host_.now_ns());
  if (!challenge) {
    IdentityProof::spawn_reply(from, busy, host_);
    return;
  }
  IdentityProof::spawn_reply(from, Challenge{m.nonce, own_, *challenge}, host_);
}

void IdentityProofVerifier::on_proof(NodeId from, const Proof& m) {
  std::optional<IdentityProofReject> refusal;
  auto session = host_.peer_session(from);
  if (!session) {
    refusal = IdentityProofReject::SessionReplaced;
  } else if (!IdentityProof::verify(pending_, from, *session, m.challenge, host_.now_ns())) {
    // The challenge is gone from here on, whatever the signature says.
    refusal = IdentityProofReject::NoLiveChallenge;
  } else {
    refusal = IdentityProof::verify_response(own_, m.prover, from, *session, m.challenge,
                                             m.signature);
    if (!refusal) refusal = pin(from, m.prover, *session);
  }
  if (!refusal) {
    IdentityProof::spawn_reply(from, Verdict{m.nonce, true, std::nullopt}, host_);
    return;
  }
  if (*refusal == IdentityProofReject::SubjectMismatch ||
      *refusal == IdentityProofReject::BadSignature)
    gate_.record_failure(from);
  ZEV_LOG_DEBUG(kTarget, "identity proof refused", log_field("from_node", log_hex(from)),
                log_field("reject", message(*refusal)));
  IdentityProof::spawn_reply(from, Verdict{m.nonce, false, refusal}, host_);
}

std::optional<IdentityProofReject> IdentityProofVerifier::pin(NodeId from, const EntityId& key,
                                                              SessionId session) {
  bool conflict = false;
  bool newly_pinned = false;
  std::optional<uint64_t> generation;
  host_.with_install_lock([&] {
    if (!pins_.pinned_entities.try_insert(from, key)) {
      auto pinned = pins_.pinned_entities.get(from);
      if (pinned && *pinned != key) {
        conflict = true;
        return;
      }
      pins_.proven_sessions.insert(from, session);
      return;
    }
    pins_.origin_index.try_insert(key.origin_hash(), from);
    pins_.proven_sessions.insert(from, session);
    generation = host_.org_routing_session_change();
    newly_pinned = true;
  });
  if (conflict) {
    ZEV_LOG_WARN(kTarget,
                 "identity: proof refused — a different entity is already pinned to this "
                 "routing id",
                 log_field("from_node", log_hex(from)));
    return IdentityProofReject::PinConflict;
  }
  if (newly_pinned) host_.org_routing_notify(generation);
  return std::nullopt;
}

}  // namespace zev
