/*
 * Plays a peer that proves its identity to the node, with each message going through
 * route_inbound_datagram to the installed IdentityProofArm. The peer asks for a challenge, signs a
 * transcript containing it and gets a Verdict; replies are read back from the recording egress.
 * The order is connect, challenge_for, proof, send, since a challenge is live only for the session
 * it was issued on. An accepted proof shows up in the pins, which the arm shares with the session
 * layer, and in the org routing snapshot.
 */
#include "core/zori/inbound/identity_proof_arm.h"

#include <gtest/gtest.h>

#include "core/identity/identity_prover.h"
#include "core/zori/inbound/auth_failure_window.h"
#include "core/zori/inbound/route_inbound.h"
#include "inbound_test_support.h"
#include "platform/log.h"

namespace zev {
namespace {

using namespace inbound_test;
using std::chrono::seconds;

struct Fixture {
  // Moves only when a test advances it, so a lockout cannot run out by itself.
  ManualClock clock;
  EntityKeypair me = EntityKeypair::generate();
  EntityKeypair prover = EntityKeypair::generate();
  // Derived from the prover's key, so the peer id and the entity being proved belong together.
  NodeId peer = prover.node_id();
  std::shared_ptr<RecordingEgress> egress = std::make_shared<RecordingEgress>();
  DispatchContext node = make_context(egress);
  IdentityTables tables;
  std::unique_ptr<SessionPair> pair;
  std::shared_ptr<AuthFailureWindow> failures;

  Fixture() {
    // The lockout test relies on the first and last values: two bad signatures shut the peer out,
    // and 300 seconds later it is served again.
    failures = std::make_shared<AuthFailureWindow>(AuthFailureSettings{2, seconds(60), seconds(300)}, clock);
    tables.auth_failures = failures;
    // The same object the session layer uses, so what the arm pins is visible there too.
    tables.pins = node.sessions->identity_pins;
    tables.replies = std::make_shared<ProverTables>();
    node.arms->install(0x0A01, std::make_shared<IdentityProofArm>(
                                   me.entity_id(), tables,
                                   std::make_shared<RecordingIdentityHost>(node.sessions, egress, clock)));
    connect();
  }
  void connect() {
    // Makes fresh keys and a new session id for the same peer. A second call replaces the
    // installed session, and pair->id() changes with it.
    pair = std::make_unique<SessionPair>(peer);
    install_peer(node, peer, pair->ours, kPeerAddr);
  }
  void send(std::vector<IdentityProofMessage> msgs) {
    std::vector<Bytes> events;
    for (auto& m : msgs) events.push_back(encode_identity_proof(m));
    route_inbound_datagram(SharedBytes::copy_of(pair->packet(0x0A01, std::move(events))), kPeerAddr,
                           node, true);
  }
  // Takes events already encoded, so a test can mix malformed ones with valid ones in one packet.
  void send_raw(std::vector<Bytes> events) {
    route_inbound_datagram(SharedBytes::copy_of(pair->packet(0x0A01, std::move(events))), kPeerAddr,
                           node, true);
  }
  // Replies sent back to the peer, decoded.
  std::vector<IdentityProofMessage> replies() {
    std::vector<IdentityProofMessage> out;
    for (auto& c : egress->controls) {
      EXPECT_EQ(c.peer, peer);
      EXPECT_EQ(c.subprotocol, 0x0A01);
      out.push_back(decode_identity_proof(c.event).value());
    }
    // Emptied so that the next call returns only replies sent after this one.
    egress->controls.clear();
    return out;
  }
  ChallengeBytes challenge_for(uint64_t nonce) {
    // Expects exactly one reply, so earlier replies must have been collected with replies() before
    // this is called.
    send({ChallengeRequest{nonce}});
    auto r = replies();
    EXPECT_EQ(r.size(), 1u);
    auto c = std::get<Challenge>(r.at(0));
    EXPECT_EQ(c.nonce, nonce);
    EXPECT_EQ(c.verifier, me.entity_id());
    return c.challenge;
  }
  Proof proof(uint64_t nonce, const ChallengeBytes& ch, SessionId session) {
    // The signature covers the verifier, the prover, the peer id, the session and the challenge.
    // The session is a parameter so that a test can sign for one that has since been replaced.
    auto t = identity_proof_transcript(me.entity_id(), prover.entity_id(), peer, session, ch);
    return Proof{nonce, prover.entity_id(), ch, prover.sign(t)};
  }
};

TEST(IdentityProofArm, ProofPinsTheEntityAndTellsOrgRouting) {
  Fixture f;
  ChallengeBytes ch = f.challenge_for(11);
  const uint64_t notices = f.node.sessions->org_notifier->notices();
  // The proof carries nonce 12 although the challenge was asked for with 11. The verdict repeats
  // the proof's own nonce.
  f.send({f.proof(12, ch, f.pair->id())});
  auto r = f.replies();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(std::get<Verdict>(r[0]), (Verdict{12, true, std::nullopt}));
  EXPECT_EQ(f.tables.pins->pinned_entities.get(f.peer), f.prover.entity_id());
  EXPECT_EQ(f.tables.pins->proven_sessions.get(f.peer), f.pair->id());
  EXPECT_EQ(f.tables.pins->origin_index.get(f.prover.entity_id().origin_hash()), f.peer);
  EXPECT_EQ(f.node.sessions->org_notifier->notices(), notices + 1);
  auto snap = f.node.sessions->org_routing.snapshot();
  ASSERT_EQ(snap->pool.count(f.prover.entity_id()), 1u);
  EXPECT_EQ(snap->pool.at(f.prover.entity_id()).session, f.pair->id());

  // A second proof on a new session moves the bound session only.
  f.connect();
  // Read after connect(), so that notices caused by the install itself are not counted against the
  // proof.
  const uint64_t after_install = f.node.sessions->org_notifier->notices();
  ch = f.challenge_for(13);
  f.send({f.proof(14, ch, f.pair->id())});
  EXPECT_EQ(std::get<Verdict>(f.replies().at(0)).accepted, true);
  EXPECT_EQ(f.tables.pins->proven_sessions.get(f.peer), f.pair->id());
  // The entity was pinned by the first proof, so proving it again on a new session gives org
  // routing nothing new to hear.
  EXPECT_EQ(f.node.sessions->org_notifier->notices(), after_install);
}

TEST(IdentityProofArm, EventsOfOnePacketAreHandledOneByOne) {
  Fixture f;
  LogCapture logs;
  Bytes ten(10, 0);  // a ChallengeRequest with a trailing byte
  Verdict stray{999, true, std::nullopt};
  // The malformed event comes first to show that a decoding failure does not stop the events
  // behind it. The request in the middle gets the only reply, and the stray verdict is just
  // traced.
  f.send_raw({ten, encode_identity_proof(ChallengeRequest{21}), encode_identity_proof(stray)});
  auto r = f.replies();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(std::get<Challenge>(r[0]).nonce, 21u);
  auto decode = logs.records();
  size_t warns = 0, traces = 0;
  for (auto& rec : decode) {
    if (rec.message == "identity proof decode failed") {
      ++warns;
      EXPECT_EQ(rec.field("error"), "trailing bytes after identity-proof challenge request");
    }
    if (rec.message.starts_with("identity proof reply with no matching pending leg")) {
      ++traces;
      EXPECT_EQ(rec.field("nonce"), "999");
    }
  }
  EXPECT_EQ(warns, 1u);
  EXPECT_EQ(traces, 1u);
}

TEST(IdentityProofArm, ChallengeOfAnEarlierSessionIsNotLive) {
  Fixture f;
  ChallengeBytes ch = f.challenge_for(1);
  SessionId old_session = f.pair->id();
  f.connect();  // the peer's session is replaced
  // The signature is correct for the old session. The refusal comes from the challenge having gone
  // with that session, not from a bad signature.
  f.send({f.proof(2, ch, old_session)});
  auto v = std::get<Verdict>(f.replies().at(0));
  EXPECT_FALSE(v.accepted);
  EXPECT_EQ(v.reason, IdentityProofReject::NoLiveChallenge);
  EXPECT_FALSE(f.tables.pins->pinned_entities.get(f.peer));
}

TEST(IdentityProofArm, BadSignaturesLockThePeerOut) {
  Fixture f;
  for (uint64_t n = 0; n < 2; ++n) {
    // Each round needs a new challenge. Getting one in the second round also shows that a single
    // failure does not lock the peer out yet.
    ChallengeBytes ch = f.challenge_for(100 + n);
    Proof p = f.proof(200 + n, ch, f.pair->id());
    p.signature[0] ^= 1;
    f.send({p});
    EXPECT_EQ(std::get<Verdict>(f.replies().at(0)).reason, IdentityProofReject::BadSignature);
  }
  // During the lockout even a plain request for a challenge is answered with a refusing Verdict.
  f.send({ChallengeRequest{300}});
  auto v = std::get<Verdict>(f.replies().at(0));
  EXPECT_EQ(v, (Verdict{300, false, IdentityProofReject::VerifierBusy}));
  f.clock.advance(seconds(300));
  // The checks inside challenge_for make this an assertion: a Challenge must come back, not
  // another Verdict.
  f.challenge_for(301);
}

}  // namespace
}  // namespace zev
