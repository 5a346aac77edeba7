/*
 * Runs the verifier's side of subnet admission against a fake host whose sessions, pins and clock
 * are set by hand. A normal pass asks for a challenge, signs a presentation that echoes it, and
 * submits that for an outcome code; admit chains these steps for the fixture's subject. Success
 * uses up the challenge, stores a record in the node state and pins the subject in the host.
 * Refusal tests disturb one of the steps, and the returned code shows which check stopped the
 * request.
 */
#include "core/subnet/admission_verifier.h"

#include <gtest/gtest.h>

#include <map>

#include "core/subnet/subnet_support.h"
#include "platform/log_capture.h"

namespace zev {
namespace {

using testing::kSubnetNow;
using testing::subnet;
using testing::subnet_key;

// The answer at the challenge stage for three causes tested below: a default node state, a sender
// without a session and a full challenge table. The reply does not tell them apart.
constexpr uint8_t kCode0 = 0;
constexpr const char* kPinConflict =
    "subnet: admission refused — a different entity is already pinned to this routing id";

uint8_t code(SubnetError e) { return static_cast<uint8_t>(e); }

class FakeHost final : public SubnetVerifierHost {
 public:
  std::optional<SessionId> peer_session(NodeId peer) override {
    auto it = sessions.find(peer);
    if (it == sessions.end()) return std::nullopt;
    return it->second;
  }
  Instant mono_now() override { return mono; }
  // Fixed, so moving mono ages challenges without bringing credentials closer to their end.
  uint64_t wall_now_secs() override { return kSubnetNow; }
  // The first admission pins the subject to the peer and a repeat by the same subject succeeds
  // without a new pin. Another subject gets false before admitted is touched, so the earlier
  // session entry survives.
  bool pin_admitted(NodeId peer, const EntityId& subject, SessionId session) override {
    // try_emplace leaves an existing pin as it was, which lets the next line compare against the
    // entity pinned first.
    auto [it, fresh] = pins.try_emplace(peer, subject);
    if (!fresh && it->second != subject) return false;
    admitted[peer] = session;
    if (fresh) ++new_pins;
    return true;
  }
  uint64_t context_generation() override { return 6; }

  std::map<NodeId, SessionId> sessions;
  std::map<NodeId, EntityId> pins;
  std::map<NodeId, SessionId> admitted;
  int new_pins = 0;
  Instant mono{std::chrono::seconds(1000)};
};

class Verifier : public ::testing::Test {
 public:
  // config() runs before state_ is constructed; that works because it reads no members.
  Verifier() : state_(std::vector<SubnetAuthorityConfig>{config()}) {
    // The grant and the floor facts signed further down pass this same 4.
    state_.topology_epoch = 4;
    host_.sessions[subject_.node_id()] = 70;
  }
  SubnetAuthorityConfig config() const { return testing::rooted_authority(subnet_key(1)); }
  SubnetAdmissionLeg ask(NodeId from, uint64_t id = 1) {
    return handle_subnet_admission_request({SubnetAdmissionLeg::ChallengeRequest{id}}, from, own_,
                                           state_, host_);
  }
  SubnetAdmissionLeg::AdmissionChallenge challenge(NodeId from) {
    auto leg = ask(from);
    auto* c = std::get_if<SubnetAdmissionLeg::AdmissionChallenge>(&leg.value);
    EXPECT_NE(c, nullptr);
    // A wrong leg type is reported above and then replaced by an empty challenge, so the test
    // fails without a null dereference. ASSERT macros cannot be used in a function that returns a
    // value.
    return c ? *c : SubnetAdmissionLeg::AdmissionChallenge{};
  }
  // Signs last, over values copied from the challenge. Changing c before this call therefore gives
  // a validly signed presentation with wrong contents, while changing the result afterwards breaks
  // the signature unless it is signed again. A null signer means subject_.
  SubnetAdmissionLeg::Presentation presentation(const SubnetAdmissionLeg::AdmissionChallenge& c,
                                                const SubnetCredentialSet& set, SubnetId at,
                                                uint8_t rights,
                                                const EntityKeypair* signer = nullptr) {
    SubnetAdmissionLeg::Presentation p;
    p.request_id = 2;
    p.credentials = set;
    p.body.credential_digest = credential_set_digest(set);
    p.body.session = c.session;
    p.body.verifier = c.verifier;
    p.body.challenge = c.challenge;
    p.body.authority = subnet_key(1).entity_id();
    p.body.subnet = at;
    p.body.rights = rights;
    EXPECT_TRUE(p.body.sign(signer ? *signer : subject_).ok());
    return p;
  }
  uint8_t present(const SubnetAdmissionLeg::Presentation& p, NodeId from) {
    auto leg = handle_subnet_admission_request({p}, from, own_, state_, host_);
    // std::get throws if the reply is not an outcome, so a challenge or an ack cannot pass for a
    // code.
    return std::get<SubnetAdmissionLeg::AdmissionOutcome>(leg.value).code;
  }
  uint8_t admit(const SubnetCredentialSet& set, SubnetId at, uint8_t rights) {
    const NodeId from = subject_.node_id();
    return present(presentation(challenge(from), set, at, rights), from);
  }

  EntityKeypair subject_ = subnet_key(3);
  EntityId own_ = subnet_key(20).entity_id();
  SubnetNodeState state_;
  FakeHost host_;
};

TEST_F(Verifier, AdmitsRootDirectAndDelegatedSubjects) {
  // Kept in a variable because the stored digest is compared with it below; a second call would
  // give another digest.
  const SubnetCredentialSet set = testing::direct_set();  // a fresh nonce each issue
  ASSERT_EQ(admit(set, subnet(3, 7, 9), kSubnetRightAttach), kAdmitted);
  auto r = state_.admissions->get(subject_.node_id());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->subject, subject_.entity_id());
  EXPECT_EQ(r->session, 70u);
  EXPECT_EQ(r->subnet, subnet(3, 7, 9));
  // The record keeps both the subnet asked for, 3.7.9, and the wider scope of the credential that
  // allowed it, 3.7.
  EXPECT_EQ(r->scope, subnet(3, 7));
  EXPECT_EQ(r->generation, 9u);
  EXPECT_EQ(r->context_generation, 6u);
  EXPECT_EQ(r->credential_digest, credential_set_digest(set));
  EXPECT_EQ(host_.admitted[subject_.node_id()], 70u);

  ASSERT_EQ(admit(testing::delegated_set(), subnet(3, 7, 2), kSubnetRightAttach), kAdmitted);
  // A later admission replaces the peer's record: generation 9 from the direct set gives way to 11
  // from the delegated one.
  EXPECT_EQ(state_.admissions->get(subject_.node_id())->generation, 11u);
  // The same entity twice: two admissions, one pin.
  EXPECT_EQ(host_.new_pins, 1);
}

TEST_F(Verifier, PresentationRefusals) {
  const NodeId from = subject_.node_id();
  struct Case {
    const char* name;
    // Each step gets the fixture as a Verifier&. The test class derives from Verifier and could
    // not reach protected members through such a reference, hence the fixture's public section.
    std::function<uint8_t(Verifier&)> run;
    uint8_t code;
  };
  const Case cases[] = {
      {"subnet outside the credential's scope",
       [](Verifier& t) { return t.admit(testing::direct_set(), subnet(3, 8), kSubnetRightAttach); },
       code(SubnetError::ScopeNotAncestor)},
      {"right not granted",
       [](Verifier& t) { return t.admit(testing::delegated_set(), subnet(3, 7, 2), kSubnetRightRoute); },
       code(SubnetError::RightNotGranted)},
      {"set differs from the signed digest",
       [from](Verifier& t) {
         auto p = t.presentation(t.challenge(from), testing::direct_set(), subnet(3, 7),
                                 kSubnetRightAttach);
         // The body still holds the digest of the set it was signed with, so the signature
         // verifies and the digest comparison is what refuses.
         p.credentials = testing::delegated_set();
         return t.present(p, from);
       },
       code(SubnetError::WrongChallenge)},
      {"signed by another key",
       [from](Verifier& t) {
         auto p = t.presentation(t.challenge(from), testing::direct_set(), subnet(3, 7),
                                 kSubnetRightAttach, nullptr);
         // The signer is still subject_; one flipped bit in the finished signature is what makes
         // verification fail.
         p.body.signature[0] ^= 1;
         return t.present(p, from);
       },
       code(SubnetError::InvalidSignature)},
      {"another verifier",
       [from](Verifier& t) {
         auto c = t.challenge(from);
         // Changed before signing, so the signature is valid and the verifier check itself has to
         // refuse.
         c.verifier = subnet_key(21).entity_id();
         return t.present(t.presentation(c, testing::direct_set(), subnet(3, 7), 1), from);
       },
       code(SubnetError::WrongVerifier)},
      {"unknown authority",
       [from](Verifier& t) {
         auto p = t.presentation(t.challenge(from), testing::direct_set(), subnet(3, 7), 1);
         p.body.authority = subnet_key(9).entity_id();
         // Signed again after the change; otherwise the result would be InvalidSignature and the
         // authority lookup would go untested.
         EXPECT_TRUE(p.body.sign(t.subject_).ok());
         return t.present(p, from);
       },
       code(SubnetError::UnknownAuthority)},
      {"sender is not the subject's node",
       [](Verifier& t) {
         const NodeId other = 0xabc;
         // The other node has its own session and its own challenge, so the mismatch left is that
         // subject_, who signs, has a different node id.
         t.host_.sessions[other] = 71;
         return t.present(t.presentation(t.challenge(other), testing::direct_set(), subnet(3, 7), 1),
                          other);
       },
       code(SubnetError::WrongSubject)},
      {"not a peer",
       [from](Verifier& t) {
         auto c = t.challenge(from);
         // With no session at all the code is WrongSession; the next case, where the session was
         // replaced, gives WrongChallenge.
         t.host_.sessions.clear();
         return t.present(t.presentation(c, testing::direct_set(), subnet(3, 7), 1), from);
       },
       code(SubnetError::WrongSession)},
      {"session replaced since the challenge",
       [from](Verifier& t) {
         auto c = t.challenge(from);
         // The challenge was issued for session 70, so it does not carry over to 99 on the same
         // peer.
         t.host_.sessions[from] = 99;
         return t.present(t.presentation(c, testing::direct_set(), subnet(3, 7), 1), from);
       },
       code(SubnetError::WrongChallenge)},
      {"challenge 30 s old",
       [from](Verifier& t) {
         auto c = t.challenge(from);
         // The limit is exclusive: at exactly 30 s the challenge is gone, while the 29 s case
         // below is admitted.
         t.host_.mono += std::chrono::seconds(30);
         return t.present(t.presentation(c, testing::direct_set(), subnet(3, 7), 1), from);
       },
       code(SubnetError::WrongChallenge)},
      {"challenge 29 s old",
       [from](Verifier& t) {
         auto c = t.challenge(from);
         t.host_.mono += std::chrono::seconds(29);
         return t.present(t.presentation(c, testing::direct_set(), subnet(3, 7), 1), from);
       },
       kAdmitted},
      {"replay of an accepted presentation",
       [from](Verifier& t) {
         auto p = t.presentation(t.challenge(from), testing::direct_set(), subnet(3, 7), 1);
         EXPECT_EQ(t.present(p, from), kAdmitted);
         // The first call used up the challenge, so the same valid bytes find nothing to match.
         return t.present(p, from);
       },
       code(SubnetError::WrongChallenge)},
      {"the first of five challenges",
       [from](Verifier& t) {
         auto first = t.challenge(from);
         // A peer holds at most four open challenges, so the fifth issue drops the first.
         for (int i = 0; i < 4; ++i) t.challenge(from);
         EXPECT_EQ(t.state_.challenges.challenges_of(from), 4u);
         return t.present(t.presentation(first, testing::direct_set(), subnet(3, 7), 1), from);
       },
       code(SubnetError::WrongChallenge)},
      {"global credential, any subnet",
       [](Verifier& t) {
         EntityKeypair a = subnet_key(1);
         auto g = SubnetGrant::issue(a, a.entity_id(), SubnetId{0}, 4, t.subject_.entity_id(), 1,
                                     9, kSubnetNow - 100, 3600);
         return t.admit(SubnetCredentialSet{*g}, subnet(200, 1, 2, 3), 1);
       },
       kAdmitted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Verifier* fresh = this;
    // All cases share one fixture, so records, challenges, sessions and time are put back before
    // each. Pins are left in place; the admitted cases all use the same subject, so they never
    // conflict.
    state_.admissions->clear();
    state_.challenges.forget(from);
    host_.sessions = {{from, 70}};
    host_.mono = Instant{std::chrono::seconds(1000)};
    EXPECT_EQ(c.run(*fresh), c.code);
  }
}

TEST_F(Verifier, PinnedToAnotherEntityIsRefusedOnce) {
  // Another entity already holds the subject's routing id, so a presentation that is otherwise
  // admissible fails at pin_admitted.
  host_.pins[subject_.node_id()] = subnet_key(5).entity_id();
  LogCapture logs;
  EXPECT_EQ(admit(testing::direct_set(), subnet(3, 7), 1), code(SubnetError::IdentityPinConflict));
  EXPECT_EQ(logs.count(kPinConflict), 1u);
  // A refused pin must leave no admission record behind.
  EXPECT_FALSE(state_.admissions->contains(subject_.node_id()));
  EXPECT_TRUE(admission_refusal_counts(code(SubnetError::IdentityPinConflict)));
  EXPECT_FALSE(admission_refusal_counts(code(SubnetError::WrongChallenge)));
}

TEST_F(Verifier, SubjectFloorAndRevocationFloor) {
  EntityKeypair root = subnet_key(1);
  // A subject floor on attach: a delegated leaf is revoked at any generation.
  auto sf = *sign_subject_floor_fact(root, root.entity_id(), subnet(3), 4, subject_.entity_id(),
                                     kSubnetRightAttach, 3, 1, kSubnetNow);
  ASSERT_TRUE(*apply_subject_floor(state_.floors, sf, config()));
  EXPECT_EQ(admit(testing::delegated_set(), subnet(3, 7, 2), 1), code(SubnetError::Revoked));
  EXPECT_EQ(admit(testing::direct_set(), subnet(3, 7, 2), 1), kAdmitted);  // generation 9 >= 3
  // This floor is 10 on subnet 3, which also covers 3.7.2. The direct set has generation 9, so the
  // credential admitted one line earlier is now revoked.
  auto rf = *sign_revocation_floor_fact(root, root.entity_id(), subnet(3), 4, 10, 1, kSubnetNow);
  ASSERT_TRUE(*apply_revocation_floor(state_.floors, rf, config()));
  EXPECT_EQ(admit(testing::direct_set(), subnet(3, 7, 2), 1), code(SubnetError::Revoked));
}

TEST_F(Verifier, ChallengeRequests) {
  SubnetNodeState lonely;
  auto leg = handle_subnet_admission_request({SubnetAdmissionLeg::ChallengeRequest{5}},
                                             subject_.node_id(), own_, lonely, host_);
  EXPECT_EQ(leg, (SubnetAdmissionLeg{SubnetAdmissionLeg::AdmissionOutcome{5, kCode0}}));
  // Node 0x999 has no session in the fake host; the reply still echoes the request id, 1 by
  // default in ask.
  EXPECT_EQ(ask(0x999), (SubnetAdmissionLeg{SubnetAdmissionLeg::AdmissionOutcome{1, kCode0}}));
  auto c = challenge(subject_.node_id());
  EXPECT_EQ(c.verifier, own_);
  EXPECT_EQ(c.session, 70u);
}

TEST_F(Verifier, FullChallengeTableIsSweptAtMostOnceASecond) {
  // Fills the table with one challenge per peer. A session is needed for each, or ask would be
  // refused before reaching the table.
  for (NodeId peer = 1; peer <= kChallengePeers; ++peer) {
    host_.sessions[peer] = peer;
    ASSERT_TRUE(std::holds_alternative<SubnetAdmissionLeg::AdmissionChallenge>(ask(peer).value));
  }
  const NodeId late = subject_.node_id();
  EXPECT_EQ(ask(late), (SubnetAdmissionLeg{SubnetAdmissionLeg::AdmissionOutcome{1, kCode0}}));
  // The clock has not moved since the first refusal, so this one falls within the second in which
  // no new sweep may run.
  EXPECT_EQ(ask(late), (SubnetAdmissionLeg{SubnetAdmissionLeg::AdmissionOutcome{1, kCode0}}));
  EXPECT_EQ(state_.challenges.sweeps(), 1u);  // the second refusal walked nothing
  host_.mono += std::chrono::seconds(30);
  EXPECT_TRUE(std::holds_alternative<SubnetAdmissionLeg::AdmissionChallenge>(ask(late).value));
  // At 30 s all the filling challenges expire together, so one sweep frees them and the late peer
  // is left alone in the table.
  EXPECT_EQ(state_.challenges.peers(), 1u);
}

TEST_F(Verifier, Release) {
  ASSERT_EQ(admit(testing::direct_set(), subnet(3, 7), 1), kAdmitted);
  auto release = [&](SubnetId at, const EntityId& authority) {
    auto leg = handle_subnet_admission_request(
        {SubnetAdmissionLeg::AdmissionRelease{8, authority, at}}, subject_.node_id(), own_, state_,
        host_);
    return std::get<SubnetAdmissionLeg::ReleaseAck>(leg.value).removed;
  };
  // Subnet and authority must both match the stored admission. The two mismatches come first, so
  // the true result after them also shows that they removed nothing.
  EXPECT_FALSE(release(subnet(3, 8), subnet_key(1).entity_id()));
  EXPECT_FALSE(release(subnet(3, 7), subnet_key(9).entity_id()));
  EXPECT_TRUE(release(subnet(3, 7), subnet_key(1).entity_id()));
  // The record is already gone, and a repeated release is still acknowledged, with removed false.
  EXPECT_FALSE(release(subnet(3, 7), subnet_key(1).entity_id()));
  EXPECT_EQ(host_.pins.size(), 1u);  // the pin stays
}

}  // namespace
}  // namespace zev
