/*
 * Feeds encoded messages to the identity-proof verifier and checks its replies, pins, pending
 * challenges and failure counts. The usual path is a challenge request, a challenge in reply, a
 * proof signed over a transcript of both entities, the routing id, the session and the challenge,
 * and then a verdict. The rig joins a fake node, a prover key and a verifier, with 41 as the
 * peer's current session. Tests of challenge lifetime and table size call the challenge functions
 * directly with chosen times, so they need no waiting.
 */
#include "core/identity/identity_proof.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "core/identity/identity_node_support.h"
#include "platform/log.h"

namespace zev {
namespace identity_proof_test {
namespace {

using identity_test::FakeIdentityNode;
using identity_test::TestGate;

constexpr uint64_t kSecond = 1'000'000'000ULL;

// Collects the challenges and verdicts that the verifier passes on instead of answering. The
// vector has no lock, so threads sharing one instance must send only requests and proofs.
struct FakeReplies : ProofReplyRouter {
  std::vector<std::pair<NodeId, IdentityProofMessage>> delivered;
  void deliver_reply(uint64_t, NodeId from, const IdentityProofMessage& reply) override {
    delivered.emplace_back(from, reply);
  }
};

// A verifier node and a prover keypair whose node id is the peer's routing id.
struct Rig {
  FakeIdentityNode host;  // the verifier's node
  const EntityKeypair& verifier_key = host.key;
  EntityKeypair prover_key = EntityKeypair::generate();
  NodeId peer = prover_key.node_id();
  PendingChallenges& pending = host.pending;
  IdentityPins& pins = host.pins;
  TestGate& gate = host.gate;
  FakeReplies replies;
  // Works on the same tables as the host's own verifier but routes replies to the collector above.
  // It holds on to the members it is given, so it is declared after them.
  IdentityProofVerifier verifier{verifier_key.entity_id(), pending, pins, gate, host, replies};

  // The session matches the default of proof_for, and 7 is the generation that org routing reports
  // for a new pin.
  Rig() {
    host.sessions[peer] = 41;
    host.next_generation = 7;
    gate.threshold = 2;
  }

  void send(const IdentityProofMessage& m) { verifier.handle_event(peer, encode_identity_proof(m)); }

  // Asks for a challenge; returns it (or nothing when refused).
  std::optional<ChallengeBytes> request(uint64_t nonce) {
    // Without the count, a silent verifier would go unnoticed, because last_reply would return an
    // older message. A refusal arrives as a verdict and also yields nothing.
    size_t before = host.sent.size();
    send(ChallengeRequest{nonce});
    if (host.sent.size() == before) return std::nullopt;
    auto reply = host.last_reply();
    if (auto* c = std::get_if<Challenge>(&reply)) {
      EXPECT_EQ(c->nonce, nonce);
      EXPECT_EQ(c->verifier, verifier_key.entity_id());
      return c->challenge;
    }
    return std::nullopt;
  }

  // The session is signed but not carried in the proof, so a caller that moves the peer to another
  // session must pass the new id. The nonce is outside the transcript, which lets a proof use a
  // different one from its request.
  Proof proof_for(const ChallengeBytes& c, uint64_t nonce, SessionId session = 41) {
    auto t = identity_proof_transcript(verifier_key.entity_id(), prover_key.entity_id(),
                                       prover_key.node_id(), session, c);
    return Proof{nonce, prover_key.entity_id(), c, prover_key.sign(t)};
  }

  // If the proof went unanswered, the last reply would normally still be the challenge, and the
  // variant check would fail the test.
  Verdict prove(const Proof& p) {
    send(p);
    auto reply = host.last_reply();
    auto* v = std::get_if<Verdict>(&reply);
    EXPECT_NE(v, nullptr);
    if (v == nullptr) return {};
    EXPECT_EQ(v->nonce, p.nonce);
    return *v;
  }
};

const Verdict kAccepted{0, true, std::nullopt};
Verdict refused(uint64_t nonce, IdentityProofReject r) { return Verdict{nonce, false, r}; }

TEST(IdentityProofVerifier, AcceptedProofPinsIndexesAndRecordsSession) {
  Rig rig;
  auto c = rig.request(10);
  ASSERT_TRUE(c);
  EXPECT_EQ(rig.prove(rig.proof_for(*c, 11)), (Verdict{11, true, std::nullopt}));
  EXPECT_EQ(rig.pins.pinned_entities.get(rig.peer), rig.prover_key.entity_id());
  EXPECT_EQ(rig.pins.origin_index.get(rig.prover_key.origin_hash()), rig.peer);
  EXPECT_EQ(rig.pins.proven_sessions.get(rig.peer), 41u);
  EXPECT_EQ(rig.host.session_changes.load(), 1);
  EXPECT_EQ(rig.host.notified, std::vector<std::optional<uint64_t>>{7});
  // The accepted proof used up the only challenge, and the peer's empty list went with it.
  EXPECT_TRUE(rig.pending.empty());

  // A second proof with the same key on a new session refreshes the session
  // only: no new index entry, no org routing change.
  rig.host.sessions[rig.peer] = 42;
  // Plants a wrong owner on purpose: had the second proof rewritten the index, the entry would
  // read rig.peer again instead of 999.
  rig.pins.origin_index.insert(rig.prover_key.origin_hash(), 999);  // must stay
  c = rig.request(12);
  ASSERT_TRUE(c);
  EXPECT_TRUE(rig.prove(rig.proof_for(*c, 13, 42)).accepted);
  EXPECT_EQ(rig.pins.proven_sessions.get(rig.peer), 42u);
  EXPECT_EQ(rig.pins.origin_index.get(rig.prover_key.origin_hash()), 999u);
  EXPECT_EQ(rig.host.session_changes.load(), 1);
  EXPECT_EQ(rig.host.notified.size(), 1u);
  // A notification is queued even when org routing reports no change.
  Rig other;
  other.host.next_generation = std::nullopt;
  auto oc = other.request(1);
  ASSERT_TRUE(oc);
  EXPECT_TRUE(other.prove(other.proof_for(*oc, 2)).accepted);
  EXPECT_EQ(other.host.notified, std::vector<std::optional<uint64_t>>{std::nullopt});
}

TEST(IdentityProofVerifier, Refusals) {
  using R = IdentityProofReject;
  {
    SCOPED_TRACE("challenge of an earlier session");
    Rig rig;
    auto c = rig.request(1);
    // The proof is signed correctly for session 50, so what refuses it is that its challenge was
    // issued on session 41.
    rig.host.sessions[rig.peer] = 50;
    EXPECT_EQ(rig.prove(rig.proof_for(*c, 2, 50)), refused(2, R::NoLiveChallenge));
  }
  {
    SCOPED_TRACE("a bad signature consumes the challenge");
    Rig rig;
    auto c = rig.request(1);
    Proof bad = rig.proof_for(*c, 2);
    bad.signature[0] ^= 1;
    EXPECT_EQ(rig.prove(bad), refused(2, R::BadSignature));
    // The same challenge with a good signature now fails too: a challenge allows one attempt,
    // whatever its outcome.
    EXPECT_EQ(rig.prove(rig.proof_for(*c, 3)), refused(3, R::NoLiveChallenge));
    EXPECT_FALSE(rig.pins.pinned_entities.contains(rig.peer));
  }
  {
    SCOPED_TRACE("transcript naming another verifier");
    Rig rig;
    auto c = rig.request(1);
    auto elsewhere = EntityKeypair::generate();
    // The signature is genuine but covers another verifier's entity id. Refusing it keeps a proof
    // made for one verifier from being replayed to another.
    auto t = identity_proof_transcript(elsewhere.entity_id(), rig.prover_key.entity_id(),
                                       rig.peer, 41, *c);
    EXPECT_EQ(rig.prove(Proof{2, rig.prover_key.entity_id(), *c, rig.prover_key.sign(t)}),
              refused(2, R::BadSignature));
  }
  {
    SCOPED_TRACE("key of another routing id");
    Rig rig;
    auto c = rig.request(1);
    auto stranger = EntityKeypair::generate();
    // The stranger signs properly with its own key, so the refusal rests only on that key's node
    // id differing from the peer's.
    auto t = identity_proof_transcript(rig.verifier_key.entity_id(), stranger.entity_id(),
                                       rig.peer, 41, *c);
    EXPECT_EQ(rig.prove(Proof{2, stranger.entity_id(), *c, stranger.sign(t)}),
              refused(2, R::SubjectMismatch));
  }
  {
    SCOPED_TRACE("peer without a peer-table entry");
    Rig rig;
    auto c = rig.request(1);
    rig.host.sessions.clear();
    // The verdict still gets out with no session on record. It has to travel through
    // send_reply_frame, since send_reply_on would drop it here.
    EXPECT_EQ(rig.prove(rig.proof_for(*c, 2)), refused(2, R::SessionReplaced));
    size_t sent = rig.host.sent.size();
    rig.send(ChallengeRequest{3});  // no entry: no answer at all
    EXPECT_EQ(rig.host.sent.size(), sent);
  }
  {
    SCOPED_TRACE("entity pinned by subnet admission");
    Rig rig;
    auto first = EntityKeypair::generate();
    rig.pins.pinned_entities.insert(rig.peer, first.entity_id());
    auto c = rig.request(1);
    // Capturing starts after the challenge was issued, so only lines logged for the proof are
    // counted.
    LogCapture capture;
    // The key does belong to this routing id and the signature is good; the earlier pin wins all
    // the same and stays unchanged below.
    EXPECT_EQ(rig.prove(rig.proof_for(*c, 2)), refused(2, R::PinConflict));
    EXPECT_EQ(capture.count("identity: proof refused — a different entity is already pinned to "
                            "this routing id"),
              1u);
    EXPECT_EQ(capture.count("identity proof refused"), 1u);
    EXPECT_EQ(rig.pins.pinned_entities.get(rig.peer), first.entity_id());
    EXPECT_FALSE(rig.pins.proven_sessions.contains(rig.peer));
    EXPECT_EQ(rig.host.session_changes.load(), 0);
    EXPECT_TRUE(rig.gate.failures.empty());  // a conflict is not a forgery
  }
}

TEST(IdentityProofVerifier, FailuresLockThePeerOut) {
  Rig rig;
  auto stranger = EntityKeypair::generate();
  // The threshold is 2, so the second round still gets its challenge with one failure on record.
  // The lockout shows only on the request after the loop.
  for (uint64_t n = 1; n <= 2; ++n) {
    auto c = rig.request(n * 10);
    ASSERT_TRUE(c);
    auto t = identity_proof_transcript(rig.verifier_key.entity_id(), stranger.entity_id(),
                                       rig.peer, 41, *c);
    EXPECT_FALSE(rig.prove(Proof{n * 10 + 1, stranger.entity_id(), *c, stranger.sign(t)}).accepted);
  }
  // A subject mismatch counts as a failure, unlike the pin conflict tested above.
  EXPECT_EQ(rig.gate.failures[rig.peer], 2);
  size_t pending_before = rig.pending.size();
  rig.send(ChallengeRequest{99});
  // A locked-out peer gets an answer that echoes its nonce, not silence.
  EXPECT_EQ(rig.host.last_reply(),
            IdentityProofMessage(refused(99, IdentityProofReject::VerifierBusy)));
  EXPECT_EQ(rig.pending.size(), pending_before);  // no challenge issued while locked out
}

TEST(IdentityProofVerifier, FourChallengesPerPeerOldestEvicted) {
  Rig rig;
  std::vector<ChallengeBytes> issued;
  for (uint64_t n = 0; n < 5; ++n) {
    // Moving the clock gives each challenge its own issue time, so there is no tie over which is
    // the oldest.
    rig.host.now += 1;
    auto c = rig.request(n);
    ASSERT_TRUE(c);
    issued.push_back(*c);
  }
  EXPECT_EQ(rig.pending.get(rig.peer)->size(), 4u);
  EXPECT_FALSE(IdentityProof::verify(rig.pending, rig.peer, 41, issued[0], rig.host.now));
  // Each successful check also removes its challenge, so the fourth one empties the list.
  for (size_t i = 1; i < 5; ++i)
    EXPECT_TRUE(IdentityProof::verify(rig.pending, rig.peer, 41, issued[i], rig.host.now)) << i;
  EXPECT_FALSE(rig.pending.contains(rig.peer));  // the emptied list goes with its peer
}

TEST(IdentityProofVerifier, ChallengeLifetime) {
  PendingChallenge c{{}, 1, 100 * kSecond};
  EXPECT_TRUE(challenge_live(c, 100 * kSecond));
  // This is one nanosecond short of 130 s. The age is just under 30 s and the challenge still
  // lives; at exactly 30 s it does not.
  EXPECT_TRUE(challenge_live(c, 129 * kSecond + kSecond - 1));  // 29 whole seconds
  EXPECT_FALSE(challenge_live(c, 130 * kSecond));
  // A plain unsigned subtraction would wrap to a huge age here and expire a fresh challenge.
  EXPECT_TRUE(challenge_live(c, 50 * kSecond));  // clock reads earlier than the issue

  PendingChallenges pending;
  auto ch = IdentityProof::issue_challenge(pending, 5, 1, 100 * kSecond);
  ASSERT_TRUE(ch);
  // The check that finds the challenge expired removes it as well.
  EXPECT_FALSE(IdentityProof::verify(pending, 5, 1, *ch, 130 * kSecond));
  EXPECT_TRUE(pending.empty());
}

TEST(IdentityProofVerifier, PeerTableOfChallengesIsBounded) {
  PendingChallenges pending;
  const uint64_t t0 = 1000 * kSecond;
  // The table accepts one peer more than the constant before it starts refusing new ones.
  for (NodeId p = 1; p <= kMaxChallengePeers + 1; ++p)
    ASSERT_TRUE(IdentityProof::issue_challenge(pending, p, 1, t0)) << p;
  EXPECT_EQ(pending.size(), kMaxChallengePeers + 1);
  // A new peer is refused while all of them hold live challenges...
  EXPECT_FALSE(IdentityProof::issue_challenge(pending, 100000, 1, t0 + kSecond));
  // ...but a peer that already holds some is still served.
  EXPECT_TRUE(IdentityProof::issue_challenge(pending, 1, 1, t0 + kSecond));
  // Once the old ones expire the sweep makes room.
  EXPECT_TRUE(IdentityProof::issue_challenge(pending, 100000, 1, t0 + 30 * kSecond));
  // At t0 + 30 s the first batch is exactly 30 s old and is swept out, while the second challenge
  // of peer 1, issued at t0 + 1 s, is 29 s old and stays.
  EXPECT_EQ(pending.size(), 2u);  // peer 1's newer challenge and the new peer
}

TEST(IdentityProofVerifier, RepliesAndUndecodableEvents) {
  Rig rig;
  LogCapture capture;
  // The type byte 9 is unknown too, but the error concerns the nonce, so the length is checked
  // before the type.
  rig.verifier.handle_event(rig.peer, Bytes{9, 1, 2});
  EXPECT_EQ(capture.count("identity proof decode failed"), 1u);
  auto records = capture.records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records[0].field("error"), "truncated identity-proof message: nonce");
  EXPECT_TRUE(rig.host.sent.empty());

  // Challenges and verdicts are meant for a prover, so they go to the reply router, even though no
  // request with these nonces was made here.
  rig.send(Challenge{5, rig.prover_key.entity_id(), {}});
  rig.send(Verdict{6, true, std::nullopt});
  ASSERT_EQ(rig.replies.delivered.size(), 2u);
  EXPECT_EQ(rig.replies.delivered[0].first, rig.peer);
  EXPECT_EQ(identity_proof_nonce(rig.replies.delivered[1].second), 6u);
}

}  // namespace
}  // namespace identity_proof_test
}  // namespace zev

namespace zev {
namespace identity_proof_test {
namespace {

using identity_test::FakeIdentityNode;

// Dispatcher tasks run the verifier for many peers at once.
TEST(IdentityProofVerifier, ConcurrentPeers) {
  FakeIdentityNode host;
  const EntityKeypair& verifier_key = host.key;
  PendingChallenges& pending = host.pending;
  IdentityPins& pins = host.pins;
  FakeReplies replies;
  IdentityProofVerifier verifier(verifier_key.entity_id(), pending, pins, host.gate, host, replies);

  constexpr int kThreads = 8;
  std::vector<EntityKeypair> provers;
  for (int i = 0; i < kThreads; ++i) provers.push_back(EntityKeypair::generate());
  const NodeId shared_peer = 0x5ead;
  host.sessions[shared_peer] = 5;
  // The session table has no lock of its own, so it is filled completely before the first thread
  // starts.
  for (const auto& key : provers) host.sessions[key.node_id()] = 5;
  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      const auto& key = provers[static_cast<size_t>(i)];
      for (int round = 0; round < 20; ++round) {
        // Everyone also hammers one peer's challenge list.
        verifier.handle_event(shared_peer, encode_identity_proof(ChallengeRequest{1}));
        verifier.handle_event(key.node_id(),
                              encode_identity_proof(ChallengeRequest{uint64_t(round)}));
        // Replies of all threads share one list. Only this thread sends on behalf of this key, so
        // the newest reply to its node id answers its latest event.
        auto reply = host.last_reply_to(key.node_id());
        auto* c = reply ? std::get_if<Challenge>(&*reply) : nullptr;
        // Skipping the round is not lenient: it leaves the total below the count expected after
        // the join.
        if (c == nullptr) continue;
        auto t = identity_proof_transcript(verifier_key.entity_id(), key.entity_id(),
                                           key.node_id(), 5, c->challenge);
        verifier.handle_event(key.node_id(), encode_identity_proof(Proof{
                                                 99, key.entity_id(), c->challenge, key.sign(t)}));
        auto verdict = host.last_reply_to(key.node_id());
        if (verdict && std::get_if<Verdict>(&*verdict) && std::get<Verdict>(*verdict).accepted)
          ++accepted;
      }
    });
  }
  for (auto& t : threads) t.join();
  // Eight threads with 20 rounds each must give 160 accepted proofs, so no round may fail.
  EXPECT_EQ(accepted.load(), kThreads * 20);
  // Only a prover's first accepted proof creates a pin; the other 19 refresh the session without a
  // routing change.
  EXPECT_EQ(host.session_changes.load(), kThreads);  // one new pin per prover
  for (const auto& key : provers) {
    EXPECT_EQ(pins.pinned_entities.get(key.node_id()), key.entity_id());
    EXPECT_EQ(pins.origin_index.get(key.origin_hash()), key.node_id());
  }
  // The shared peer made 160 requests and proved nothing, yet its list holds no more than the cap,
  // even with eight threads adding to it.
  EXPECT_EQ(pending.get(shared_peer)->size(), kMaxChallengesPerPeer);
}

}  // namespace
}  // namespace identity_proof_test
}  // namespace zev

namespace zev {
namespace identity_proof_test {
namespace {

// A session held aside for the peer (its message 1 named a live or pinned
// peer) runs the whole exchange on its own id: challenge, transcript and
// replies. Proving the entity the peer's id names makes it the peer's
// session; a refused proof drops it without counting against the peer.
TEST(IdentityProof, HeldSessionIsPromotedOnlyByAProofOfThePeersEntity) {
  // An empty refusal means the proof is expected to be accepted and the held session promoted.
  struct Case {
    const char* name;
    bool wrong_key;   // signs with a key whose id is another routing id
    bool pinned_other;
    std::optional<IdentityProofReject> refusal;
  };
  const Case cases[] = {
      {"proven", false, false, std::nullopt},
      {"another entity", true, false, IdentityProofReject::SubjectMismatch},
      {"pinned to another entity", false, true, IdentityProofReject::PinConflict},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    constexpr SessionId kHeld = 42;
    // The current session stays 41 throughout the setup, so a mix-up of the two ids shows in every
    // later check.
    rig.host.held[rig.peer] = kHeld;
    if (c.pinned_other) rig.pins.pinned_entities.insert(rig.peer, EntityId(ByteArray<32>{7}));
    rig.verifier.handle_event(rig.peer, kHeld, encode_identity_proof(ChallengeRequest{5}));
    auto reply = rig.host.last_reply();
    auto* ch = std::get_if<Challenge>(&reply);
    ASSERT_NE(ch, nullptr);
    EXPECT_EQ(rig.host.sent_on.back(), kHeld);
    // The challenge is bound to the held session, not the current one.
    EXPECT_FALSE(IdentityProof::verify(rig.pending, rig.peer, 41, ch->challenge, rig.host.now));

    EntityKeypair other = EntityKeypair::generate();
    // The other key signs a consistent transcript with its own node id, which leaves the subject
    // as the only thing wrong.
    const EntityKeypair& signer = c.wrong_key ? other : rig.prover_key;
    auto t = identity_proof_transcript(rig.verifier_key.entity_id(), signer.entity_id(),
                                       signer.node_id(), kHeld, ch->challenge);
    rig.verifier.handle_event(rig.peer, kHeld,
                              encode_identity_proof(Proof{6, signer.entity_id(), ch->challenge,
                                                          signer.sign(t)}));
    auto verdict_msg = rig.host.last_reply();
    auto* v = std::get_if<Verdict>(&verdict_msg);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->accepted, !c.refusal);
    EXPECT_EQ(v->reason, c.refusal);
    // On a refusal the verdict has to go out before the held session is dropped. Afterwards 42
    // would be neither held nor current, and send_reply_on would discard it.
    EXPECT_EQ(rig.host.sent_on.back(), kHeld);
    if (!c.refusal) {
      EXPECT_EQ(rig.host.promoted, (std::vector<std::pair<NodeId, SessionId>>{{rig.peer, kHeld}}));
      EXPECT_EQ(rig.host.sessions[rig.peer], kHeld);
      EXPECT_EQ(rig.pins.pinned_entities.get(rig.peer), rig.prover_key.entity_id());
      EXPECT_EQ(rig.pins.proven_sessions.get(rig.peer), kHeld);
      EXPECT_EQ(rig.host.session_changes.load(), 1);
    } else {
      EXPECT_TRUE(rig.host.promoted.empty());
      EXPECT_EQ(rig.host.dropped, (std::vector<std::pair<NodeId, SessionId>>{{rig.peer, kHeld}}));
      // A refused proof on the held session leaves the peer's existing session in place.
      EXPECT_EQ(rig.host.sessions[rig.peer], 41u);
      EXPECT_FALSE(rig.pins.proven_sessions.get(rig.peer));
      // Not known to be the peer: the peer is not locked out by it.
      EXPECT_TRUE(rig.gate.failures.empty());
    }
  }
}

// An event on a session that is neither the peer's nor held for it binds
// to nothing: no challenge, and a proof is refused as replaced.
TEST(IdentityProof, EventsOfAnUnknownSessionBindToNothing) {
  Rig rig;
  const size_t before = rig.host.sent.size();
  rig.verifier.handle_event(rig.peer, 43, encode_identity_proof(ChallengeRequest{5}));
  EXPECT_EQ(rig.host.sent.size(), before);
  // The fake drops replies on unknown sessions by itself, so an unchanged send count proves
  // little. The empty table shows that no challenge was issued.
  EXPECT_FALSE(rig.pending.contains(rig.peer));
  auto c = rig.request(6);
  ASSERT_TRUE(c);
  // The challenge is live and the proof is signed for session 41, so only its arrival on session
  // 43 is wrong.
  rig.verifier.handle_event(rig.peer, 43, encode_identity_proof(rig.proof_for(*c, 7)));
  auto reply = rig.host.last_reply();
  auto* v = std::get_if<Verdict>(&reply);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->reason, IdentityProofReject::SessionReplaced);
}

}  // namespace
}  // namespace identity_proof_test
}  // namespace zev
