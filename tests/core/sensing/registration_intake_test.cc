/*
 * Feeds registration and release payloads to a node's sensing handler and checks the tables, the
 * counters and the frames that come out. A payload passes the sender checks, decoding and the
 * scope or org checks before a holder row is written; a provider then opens an origin stream, and
 * a relay registers upstream in its own name. The rigs call the handler directly, while what the
 * nodes send in answer waits in the mesh queue until a test flushes or drops it. The org tests add
 * certificates, and evidence that must still hold at the moment of the write.
 */
#include "core/sensing/registration_intake.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "core/org/node_org_state.h"
#include "core/org/org_support.h"
#include "core/sensing/attestation_signing.h"
#include "core/sensing/delivery_pass.h"
#include "core/sensing/sensing_frame.h"
#include "tests/core/sensing/sensing_mesh_support.h"

namespace zev {
namespace {

using testing::frames_to;

constexpr auto kIntakeMs = std::chrono::milliseconds(1);

// Provider A (floor 2 s), relays or registrants B and D.
struct IntakeRig {
  testing::SensingMesh mesh;
  NodeId a = 0, b = 0, d = 0;
  ByteArray<32> root{};
  SensingInterest interest;
  SensingKey key;
  Instant t0 = Instant{} + std::chrono::hours(4);

  // The root is the entity id made from the seed byte A is added with, so it has to be computed
  // before the nodes are added. Tests that need short intervals pass a lower floor than the
  // default 2 s.
  explicit IntakeRig(WideDuration floor = WideDuration::from_secs(2)) {
    ByteArray<32> seed{};
    seed.fill(0xA1);
    root = EntityKeypair::from_secret(seed).entity_id().bytes;
    a = mesh.add(0xA1, root, ProviderSettings{floor, 77}).id();
    b = mesh.add(0xB2, root).id();
    d = mesh.add(0xD4, root).id();
    // Pins the nodes that exist by now. A node added later needs another call, or its
    // registrations are ignored.
    mesh.pin_all();
    // The audience is the root itself, so each plain registration from this rig is an owner-root
    // claim and depends on the sender being an org member.
    interest = testing::mesh_interest("rtt", a, root);
    key = testing::mesh_key(interest, a);
  }
  SensingState& A() { return *mesh.node(a).state; }
  SensingState& B() { return *mesh.node(b).state; }

  void send(NodeId from, NodeId to, Bytes payload, Instant now) {
    SensingState& s = *mesh.node(to).state;
    // The span only views the bytes; payload is taken by value so that they last until the handler
    // returns.
    const ByteSpan event(payload);
    on_sensing_registration_payload(s, from, std::span(&event, 1), now, 1'765'000'000);
  }
  Bytes registration(WideDuration interval, WideDuration ttl = WideDuration::from_secs(30)) {
    return testing::registration_bytes(interest, a, interval, ttl);
  }
};

TEST(SensingScope, ChecksRunInOrder) {
  ByteArray<32> r{}, other{}, owner{};
  r.fill(1);
  other.fill(2);
  // owner holds the same bytes as r, so r stands for the owner's root and other for a foreign one.
  owner.fill(1);
  struct Case {
    const char* name;
    ByteArray<32> claimed, root, owner_root, audience;
    std::optional<ScopeError::Kind> refusal;
  };
  // In each single-fault case the remaining values agree, so only the named check can refuse.
  // "first wins" breaks all three at once and must report the first.
  const Case cases[] = {
      {"ok", r, r, owner, r, std::nullopt},
      {"claimed not root", other, r, owner, r, ScopeError::Kind::WireClaimedRootUnbacked},
      {"root not owner", other, other, owner, other, ScopeError::Kind::CrossRoot},
      {"audience", r, r, owner, other, ScopeError::Kind::AudienceRootMismatch},
      {"first wins", other, r, other, other, ScopeError::Kind::WireClaimedRootUnbacked},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = check_scope(c.claimed, c.root, c.owner_root, c.audience);
    if (!c.refusal) {
      ASSERT_TRUE(out.ok());
      EXPECT_EQ(*out, c.root);
    } else {
      ASSERT_FALSE(out.ok());
      EXPECT_EQ(out.error().kind, *c.refusal);
    }
  }
  EXPECT_EQ(ScopeError{ScopeError::Kind::CrossRoot}.message(), "cross-root subscriber refused (v1 boundary)");
}

// The interval must be above zero and no longer than the registered ttl, and the ttl must not be
// zero. A ttl over the ceiling is no fault: 90 s is accepted and stored as 30 s. Intervals other
// than zero are above A's 2 s floor, so the floor is not what refuses them.
TEST(SensingRegistrationIntake, IntervalAndTtlBounds) {
  const WideDuration ttl = WideDuration::from_secs(30);
  struct Case {
    const char* name;
    WideDuration interval, registered_ttl;
    bool accepted;
  };
  const Case cases[] = {
      {"interval equals the ttl", ttl, ttl, true},
      {"one nanosecond longer", WideDuration{30, 1}, ttl, false},
      {"zero interval", WideDuration::zero(), ttl, false},
      {"zero ttl", WideDuration::from_secs(3), WideDuration::zero(), false},
      {"ttl above the ceiling", WideDuration::from_secs(3), WideDuration::from_secs(90), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IntakeRig in;
    in.send(in.b, in.a, in.registration(c.interval, c.registered_ttl), in.t0);
    auto holder = in.A().table.find_holder(in.key, HolderId::peer(in.b));
    ASSERT_EQ(holder.has_value(), c.accepted);
    if (holder) {
      EXPECT_EQ(holder->ttl, ttl);  // stored with the ceiling
    }
  }
}

TEST(SensingRegistrationIntake, RefusedBeforeTheTablesAndNothingChanges) {
  struct Case {
    const char* name;
    // Runs before payload is called, so a setup that changes the interest also changes the frame
    // that is sent.
    void (*setup)(IntakeRig&);
    Bytes (*payload)(IntakeRig&);
    // A throttled sender, bytes that do not decode and an org audience in a plain form count as
    // dropped. A sender without a pin and a refused owner-root claim do not.
    uint64_t dropped;  // frames_dropped
  };
  const Case cases[] = {
      {"unpinned sender", [](IntakeRig& in) { in.mesh.node(in.a).port->pins.erase(in.b); },
       [](IntakeRig& in) { return in.registration(WideDuration::from_secs(3)); }, 0},
      {"throttled sender", [](IntakeRig& in) { in.mesh.node(in.a).port->throttled.insert(in.b); },
       [](IntakeRig& in) { return in.registration(WideDuration::from_secs(3)); }, 1},
      {"empty event", [](IntakeRig&) {}, [](IntakeRig&) { return Bytes{}; }, 1},
      {"4097 bytes", [](IntakeRig&) {}, [](IntakeRig& in) {
         Bytes b = in.registration(WideDuration::from_secs(3));
         b.resize(4097, 0);
         return b;
       }, 1},
      {"trailing byte", [](IntakeRig&) {}, [](IntakeRig& in) {
         Bytes b = in.registration(WideDuration::from_secs(3));
         b.push_back(0);
         return b;
       }, 1},
      {"org audience from a plain form", [](IntakeRig& in) {
         // The digest covers the audience, so the key has to be rebuilt along with it.
         in.interest.audience = org_audience(*in.mesh.node(in.a).port->org).bytes;
         in.key = testing::mesh_key(in.interest, in.a);
       }, [](IntakeRig& in) { return in.registration(WideDuration::from_secs(3)); }, 1},
      {"owner-root claim with the switch off", [](IntakeRig& in) {
         in.mesh.restart(in.a, ProviderSettings{WideDuration::from_secs(2), 77});
         SensingSettings s = in.A().settings();
         s.owner_root_switch = false;
         auto& n = in.mesh.node(in.a);
         // A new state is built from a copy of A's settings in which only the switch differs; the
         // keypair, the port and the provider settings are kept, so nothing else can explain the
         // refusal.
         n.state = std::make_shared<SensingState>(s, n.keypair, n.port, ProviderSettings{WideDuration::from_secs(2), 77});
       }, [](IntakeRig& in) { return in.registration(WideDuration::from_secs(3)); }, 0},
      {"owner-root claim from a peer outside the org",
       [](IntakeRig& in) { in.mesh.node(in.a).port->org_members.erase(in.b); },
       [](IntakeRig& in) { return in.registration(WideDuration::from_secs(3)); }, 0},
      {"owner-root claim with no org installed", [](IntakeRig& in) { in.mesh.node(in.a).port->org.reset(); },
       [](IntakeRig& in) { return in.registration(WideDuration::from_secs(3)); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IntakeRig in;
    c.setup(in);
    in.send(in.b, in.a, c.payload(in), in.t0);
    EXPECT_EQ(in.A().table.row_count(), 0u);
    EXPECT_EQ(in.A().streams->live_count(), 0u);
    // The sender gets no answer either, not even a refusal beat.
    EXPECT_TRUE(in.mesh.queued().empty());
    EXPECT_EQ(in.A().stats.frames_dropped.load(), c.dropped);
  }
}

TEST(SensingRegistrationIntake, OwnerRootClaimsAreCountedAndOnlyBelievedFromOrgMembers) {
  IntakeRig in;
  in.send(in.b, in.a, in.registration(WideDuration::from_secs(3)), in.t0);
  EXPECT_TRUE(in.A().table.find_holder(in.key, HolderId::peer(in.b)).has_value());
  EXPECT_EQ(in.A().stats.owner_root_claims.load(), 1u);
  EXPECT_EQ(in.A().stats.owner_root_claims_refused.load(), 0u);

  // D keeps its pin, so this shows that a known sender alone is not enough for an owner-root
  // claim. One refusal raises three counters, and B's accepted claim above raised none of them.
  in.mesh.node(in.a).port->org_members.erase(in.d);
  in.send(in.d, in.a, in.registration(WideDuration::from_secs(3)), in.t0);
  EXPECT_FALSE(in.A().table.find_holder(in.key, HolderId::peer(in.d)).has_value());
  EXPECT_EQ(in.A().stats.owner_root_claims_refused.load(), 1u);
  EXPECT_EQ(in.A().stats.scope_refusals.load(), 1u);
  EXPECT_EQ(in.A().stats.owner_mismatches.load(), 1u);
}

TEST(SensingRegistrationIntake, OtherFormsStopWithoutTouchingTheTables) {
  IntakeRig in;
  SensingFrame form0 = SensingFrame::provider_registration(in.interest, in.a, WideDuration::from_secs(3),
                                                           WideDuration::from_secs(30));
  form0.form = SensingFrame::Form::CapabilityRegistration;
  // The consumer is the sender itself, and the two org forms copy it from here.
  form0.registration.consumer = in.b;
  SensingFrame form4 = form0;
  form4.form = SensingFrame::Form::ProviderOrgRegistration;
  SensingFrame form3 = form0;
  form3.form = SensingFrame::Form::OrgCapabilityRegistration;
  for (const SensingFrame& f : {form0, form3, form4}) {
    auto bytes = f.encode();
    ASSERT_TRUE(bytes.ok());
    in.send(in.b, in.a, *bytes, in.t0);
  }
  EXPECT_EQ(in.A().table.row_count(), 0u);
  // Form 4 needs an org authority of A's own, which A lacks.
  EXPECT_EQ(in.A().stats.org_evidence_unavailable.load(), 1u);
  // The fault lies with A, which has no authority to check against, so nothing may be held against
  // B.
  EXPECT_TRUE(in.mesh.node(in.a).port->auth_failures.empty());
  EXPECT_TRUE(in.mesh.queued().empty());
}

TEST(SensingRegistrationIntake, RelayCoalescesRegistrantsAndReplaysTheStoredObservation) {
  IntakeRig in(WideDuration::from_millis(50));
  // D registers with relay B; B forwards once.
  in.send(in.d, in.b, in.registration(WideDuration::from_secs(2)), in.t0);
  auto frames = in.mesh.flush(in.t0);
  ASSERT_EQ(frames_to(frames, in.a, subprotocol::kSensingRegistration).size(), 1u);
  // The pass puts A's attestation in the queue for B, its only registrant. The flush after it also
  // carries what B sends on, which is how the frame reaches D.
  ASSERT_EQ(run_delivery_pass(in.A(), in.t0), 1u);
  frames = in.mesh.flush(in.t0);
  ASSERT_EQ(frames_to(frames, in.d, subprotocol::kSensingAttestation).size(), 1u);

  // A second registrant 50 ms later: no upstream frame, a replay at once.
  const NodeId e = in.mesh.add(0xE5, in.root).id();
  // E did not exist when the rig set its pins.
  in.mesh.pin_all();
  in.send(e, in.b, in.registration(WideDuration::from_secs(2)), in.t0 + 50 * kIntakeMs);
  ASSERT_EQ(in.mesh.queued().size(), 1u);
  EXPECT_EQ(in.mesh.queued()[0].dest, e);
  EXPECT_EQ(in.mesh.queued()[0].stream, kSensingReplayStream);
  // The bytes equal the stored observation's encoding: the relay passes on what it holds and does
  // not author an attestation of its own.
  EXPECT_EQ(in.mesh.queued()[0].payload, *in.B().delivery.observation(in.key)->encode());
  in.mesh.drop_queued();

  // A renewal by a registrant that has a record sends nothing on the replay
  // stream; past the debounce spacing it is forwarded again.
  in.send(e, in.b, in.registration(WideDuration::from_secs(2)), in.t0 + 200 * kIntakeMs);
  // One frame in all: the renewal goes up to A, and E gets no second replay.
  ASSERT_EQ(in.mesh.queued().size(), 1u);
  EXPECT_EQ(in.mesh.queued()[0].dest, in.a);
  EXPECT_EQ(in.mesh.queued()[0].subprotocol, subprotocol::kSensingRegistration);
}

TEST(SensingRegistrationIntake, FloorAnswersWithASignedRefusalBeatThenTheCachedFloorRefuses) {
  IntakeRig in;  // floor 2 s
  in.send(in.b, in.a, in.registration(WideDuration::from_secs(1)), in.t0);
  // 1 s is under the 2 s floor, so the only thing sent is a beat on the live stream that tells B
  // the floor. No holder and no live stream may remain from the attempt.
  ASSERT_EQ(in.mesh.queued().size(), 1u);
  const testing::SentFrame beat_frame = in.mesh.queued()[0];
  EXPECT_EQ(beat_frame.dest, in.b);
  EXPECT_EQ(beat_frame.stream, kSensingLiveStream);
  auto beat = SensingAttestation::decode(beat_frame.payload);
  ASSERT_TRUE(beat.ok());
  EXPECT_TRUE(beat->kind.is_refusal_beat());
  EXPECT_EQ(beat->floor, WideDuration::from_secs(2));
  EXPECT_EQ(beat->incarnation, 77u);
  // The signature is checked against A's identity, so the floor in the beat can be tied to A.
  EXPECT_TRUE(verify_attestation(*beat, in.mesh.node(in.a).keypair->entity_id()).ok());
  EXPECT_FALSE(in.A().table.find_holder(in.key, HolderId::peer(in.b)).has_value());
  EXPECT_EQ(in.A().streams->live_count(), 0u);
  EXPECT_EQ(in.A().stats.floor_refusals.load(), 1u);
  in.mesh.drop_queued();

  // Below the cached floor: refused by the table, answered with a beat
  // whose seq continues.
  in.send(in.d, in.a, in.registration(WideDuration::from_millis(1500)), in.t0);
  // 1.5 s is above the interval B tried but still under the floor that attempt left in the table,
  // so D is refused as well.
  EXPECT_EQ(in.A().stats.floor_refusals.load(), 2u);
  ASSERT_EQ(in.mesh.queued().size(), 1u);
  // The sequence belongs to the interest and not to the peer, so D's beat follows directly on B's.
  EXPECT_EQ(SensingAttestation::decode(in.mesh.queued()[0].payload)->seq, beat->seq + 1);
  in.mesh.drop_queued();
  // At the floor it is admitted.
  in.send(in.d, in.a, in.registration(WideDuration::from_secs(2)), in.t0);
  EXPECT_EQ(in.A().streams->live_count(), 1u);
}

TEST(SensingRegistrationIntake, AtLiveStreamCapacityANewKeyIsRolledBack) {
  IntakeRig in(WideDuration::from_millis(50));
  {
    // The cap is reached through placed slots: admission itself stops at it.
    std::lock_guard lock(in.A().streams_mu);
    // The lock covers the whole fill and ends with this block, before the registration below makes
    // the handler work on the same streams.
    for (uint64_t k = 0; k < OriginStreamTable::kMaxLiveStreams; ++k) {
      SensingInterest other = testing::mesh_interest("fill-" + std::to_string(k), in.a, in.root);
      ASSERT_EQ(in.A().streams->admit(other, WideDuration::from_secs(2), in.t0).kind,
                StreamAdmission::Kind::Admitted);
    }
  }
  in.send(in.b, in.a, in.registration(WideDuration::from_secs(3)), in.t0);
  // The holder must not stay in the table when the stream cannot be opened, or A would list a
  // registrant it never serves.
  EXPECT_FALSE(in.A().table.find_holder(in.key, HolderId::peer(in.b)).has_value());
  EXPECT_EQ(in.A().stats.capacity_rollbacks.load(), 1u);

  // A key that already has a live stream is re-admitted at the cap.
  const SensingInterest fill0 = testing::mesh_interest("fill-0", in.a, in.root);
  in.send(in.b, in.a, testing::registration_bytes(fill0, in.a, WideDuration::from_secs(3), WideDuration::from_secs(30)),
          in.t0);
  // fill-0 has a live stream but had no holder until now. Its registration only retimes that
  // stream, so it needs no free place and the rollback count stays at 1.
  EXPECT_TRUE(in.A().table.find_holder(testing::mesh_key(fill0, in.a), HolderId::peer(in.b)).has_value());
  EXPECT_EQ(in.A().stats.capacity_rollbacks.load(), 1u);
}

TEST(SensingRegistrationIntake, ReleaseSettlesRelayAndOriginRows) {
  IntakeRig in(WideDuration::from_millis(50));
  in.send(in.d, in.b, in.registration(WideDuration::from_secs(2)), in.t0);
  in.mesh.flush(in.t0);
  ASSERT_EQ(in.A().streams->live_count(), 1u);

  // D releases at B: B's row goes, B releases A, A retires the stream.
  in.send(in.d, in.b, *SensingFrame::release_of(in.key.interest_digest, std::nullopt).encode(), in.t0 + 10 * kIntakeMs);
  // The release names no provider, so it matches on the digest alone. The flush delivers B's own
  // release to A at the same instant.
  auto frames = in.mesh.flush(in.t0 + 10 * kIntakeMs);
  ASSERT_EQ(frames_to(frames, in.a, subprotocol::kSensingRegistration).size(), 1u);
  EXPECT_EQ(in.B().table.row_count(), 0u);
  EXPECT_EQ(in.A().table.row_count(), 0u);
  EXPECT_EQ(in.A().streams->live_count(), 0u);

  // A release naming another provider leaves the row alone.
  in.send(in.d, in.b, in.registration(WideDuration::from_secs(2)), in.t0 + 500 * kIntakeMs);
  in.mesh.flush(in.t0 + 500 * kIntakeMs);
  // Flipping the lowest bit gives an id that differs from A's. A release that names a provider
  // must match the row's, so D stays registered.
  in.send(in.d, in.b, *SensingFrame::release_of(in.key.interest_digest, in.a ^ 1).encode(), in.t0 + 600 * kIntakeMs);
  EXPECT_EQ(in.B().table.row_count(), 1u);
}

}  // namespace
}  // namespace zev

namespace zev {
namespace {

// A provides "rtt" for org 1; D (and relay B) are members of org 1 too.
// D's registrations are form 4 with its own certificate, at a wall second
// inside every certificate's hour.
struct OrgIntakeRig : IntakeRig {
  // Certificates are judged at this wall second, so it has to lie within their validity; the
  // monotonic time t0 plays no part in that.
  static constexpr uint64_t kUnix = testing::kOrgNow + 10;
  std::shared_ptr<NodeOrgState> a_org, b_org, d_org;
  ByteArray<32> audience{};

  // The 50 ms floor lets the default 1 s org registrations through, so a refusal in these tests
  // comes from the org checks or the bounds.
  OrgIntakeRig() : IntakeRig(WideDuration::from_millis(50)) {
    a_org = testing::give_org_authority(mesh.node(a), 1);
    b_org = testing::give_org_authority(mesh.node(b), 1);
    d_org = testing::give_org_authority(mesh.node(d), 1);
    audience = org_audience(testing::org_key(1).org_id()).bytes;
    // The base rig built these for the owner root. Both are replaced, because a key made from the
    // old interest would never match an org row.
    interest = testing::mesh_interest("rtt", a, audience);
    key = testing::mesh_key(interest, a);
  }
  // Reads the certificate from the authority installed at the time of the call. The pointer is
  // followed unchecked, so the org must have one.
  const OrgMembershipCert& cert_of(const std::shared_ptr<NodeOrgState>& org) {
    return org->installed_authority()->config.owner_cert;
  }
  Bytes org_registration(const OrgMembershipCert& cert, WideDuration interval = WideDuration::from_secs(1)) {
    auto bytes = SensingFrame::provider_org_registration(interest, a, interval, WideDuration::from_secs(30), cert)
                     .encode();
    // ASSERT_TRUE cannot be used in a function that returns a value, so a failed encoding is
    // reported here and an empty payload is returned.
    EXPECT_TRUE(bytes.ok());
    return bytes.ok() ? *bytes : Bytes{};
  }
  void send_org(NodeId from, NodeId to, Bytes payload, Instant now) {
    const ByteSpan event(payload);
    // Differs from send only in the wall second, which must suit the certificates.
    on_sensing_registration_payload(*mesh.node(to).state, from, std::span(&event, 1), now, kUnix);
  }
  // Looking up a peer this way adds an entry of 0 if it had none. A test that asks whether the
  // entry is gone has to use contains.
  int failures(NodeId at, NodeId of) { return mesh.node(at).port->auth_failures[of]; }
};

// What A does with D's form-4 registration, by what is wrong with it.
TEST(OrgRegistrationIntake, AdmitsCurrentMembersOnlyAndCountsRefusalsAgainstTheSender) {
  struct Case {
    const char* name;
    std::function<Bytes(OrgIntakeRig&)> frame;
    bool admitted;
    int failures;  // in D's auth-failure window at A
  };
  const Case cases[] = {
      {"a current member", [](OrgIntakeRig& r) { return r.org_registration(r.cert_of(r.d_org)); }, true, 0},
      {"another member's certificate", [](OrgIntakeRig& r) { return r.org_registration(r.cert_of(r.b_org)); },
       false, 1},
      {"a foreign org's member",
       [](OrgIntakeRig& r) {
         testing::give_org_authority(r.mesh.node(r.d), 2);
         return r.org_registration(r.cert_of(r.d_org));
       },
       false, 1},
      {"generation 3 under floor 4",
       [](OrgIntakeRig& r) {
         // The floor is raised in A's store, so the certificate is judged by what A knows and not
         // by what D still holds.
         testing::raise_floor(*r.a_org->installed_store(), testing::org_key(1).org_id(),
                              r.mesh.node(r.d).keypair->entity_id(), 4);
         return r.org_registration(r.cert_of(r.d_org));
       },
       false, 1},
      {"another org's audience",
       [](OrgIntakeRig& r) {
         // The certificate is in order; only the audience names another org. The frame is built
         // after the change, so its digest fits and the org check is what refuses it.
         r.interest.audience = org_audience(testing::org_key(2).org_id()).bytes;
         return r.org_registration(r.cert_of(r.d_org));
       },
       false, 1},
      {"a Nodes selector",
       [](OrgIntakeRig& r) {
         r.interest.selector = SensingSelector::of_nodes({r.a});
         return r.org_registration(r.cert_of(r.d_org));
       },
       false, 1},
      {"out of bounds",
       [](OrgIntakeRig& r) { return r.org_registration(r.cert_of(r.d_org), WideDuration::from_secs(31)); }, false,
       0},
      // A's own authority gone: not the sender's fault.
      {"A without authority",
       [](OrgIntakeRig& r) {
         // The authority is replaced with the epoch lock held. D's certificate is untouched and
         // still goes into the frame.
         std::lock_guard lock(r.a_org->epoch.mu);
         r.a_org->set_installed_authority(nullptr);
         return r.org_registration(r.cert_of(r.d_org));
       },
       false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OrgIntakeRig in;
    // Building the frame also applies the case's change to the rig, so it has to come before the
    // send.
    Bytes frame = c.frame(in);
    in.send_org(in.d, in.a, frame, in.t0);
    const auto row = in.A().table.find_holder(in.key, HolderId::peer(in.d));
    EXPECT_EQ(row.has_value(), c.admitted);
    EXPECT_EQ(in.failures(in.a, in.d), c.failures);
    if (c.admitted) {
      EXPECT_EQ(in.A().streams->live_count(), 1u);
    } else {
      // in.key was made before the case changed the interest, so looking it up could miss a row
      // stored under the new digest. An empty table rules that out.
      EXPECT_EQ(in.A().table.row_count(), 0u);
    }
  }
}

// Three refusals count three failures; a success clears them. The row's
// audience is the org's, recomputed from A's own authority.
TEST(OrgRegistrationIntake, ASuccessClearsTheSendersFailures) {
  OrgIntakeRig in;
  for (int i = 0; i < 3; ++i) in.send_org(in.d, in.a, in.org_registration(in.cert_of(in.b_org)), in.t0);
  EXPECT_EQ(in.failures(in.a, in.d), 3);
  // The certificate is B's and the sender is D, so it is refused for the mismatch even though B is
  // a member.
  EXPECT_EQ(in.A().org_counters.count(OrgRegistrationRefusal::Kind::SenderMemberMismatch), 3u);
  in.send_org(in.d, in.a, in.org_registration(in.cert_of(in.d_org)), in.t0);
  // Success removes the entry altogether and does not just set it to 0.
  EXPECT_FALSE(in.mesh.node(in.a).port->auth_failures.contains(in.d));
  EXPECT_TRUE(in.A().table.find_holder(in.key, HolderId::peer(in.d)).has_value());
}

// Evidence taken before a revocation, a floor rise or an authority swap is
// refused at the write, and an org-bound intake without evidence never
// writes.
TEST(OrgRegistrationIntake, TheFenceAtTheWriteRefusesStaleEvidence) {
  const std::vector<std::pair<const char*, std::function<void(OrgIntakeRig&)>>> changes = {
      {"own membership revoked",
       [](OrgIntakeRig& r) {
         testing::raise_floor(*r.a_org->installed_store(), testing::org_key(1).org_id(),
                              r.mesh.node(r.a).keypair->entity_id(), 4);
       }},
      {"authority swapped", [](OrgIntakeRig& r) { testing::give_org_authority(r.mesh.node(r.a), 1, 5); }},
      {"evidence missing", nullptr},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    OrgIntakeRig in;
    // The intake is filled in by hand and given to provider_intake directly, because a frame sent
    // whole would leave no point between taking the evidence and writing the row at which to make
    // the change.
    RegistrationIntake intake;
    intake.provider = in.a;
    intake.interval = WideDuration::from_secs(1);
    intake.ttl = WideDuration::from_secs(30);
    intake.interest = in.interest;
    intake.interest_digest = in.interest.digest();
    // This is the org id itself; the interest already holds the audience that org_audience derives
    // from it.
    intake.audience_seed = testing::org_key(1).org_id();
    intake.org_bound = true;
    if (change) {
      // The capture must come before the change, or the evidence would be current and nothing
      // would be stale. Without a change the evidence stays unset while org_bound is still true.
      auto evidence = capture_authority_evidence(*in.a_org);
      ASSERT_TRUE(evidence.ok());
      intake.evidence = *evidence;
      change(in);
    }
    provider_intake(in.A(), intake, in.d, in.t0);
    EXPECT_EQ(in.A().table.row_count(), 0u);
    EXPECT_EQ(in.A().streams->live_count(), 0u);
    // Each case must be refused exactly once. Whether it counts as stale or as disagreeing is left
    // open here.
    EXPECT_EQ(in.A().stats.org_stale_evidence.load() + in.A().stats.org_evidence_disagreement.load(), 1u);
  }
}

// Relay B forwards D's org-bound row with its own certificate, and sends
// nothing once its own membership is revoked.
TEST(OrgRegistrationIntake, ARelaySpeaksForTheOrgWithItsOwnCertificateOnly) {
  OrgIntakeRig in;
  in.send_org(in.d, in.b, in.org_registration(in.cert_of(in.d_org)), in.t0);
  auto frames = frames_to(in.mesh.queued(), in.a, subprotocol::kSensingRegistration);
  ASSERT_EQ(frames.size(), 1u);
  auto upstream = SensingFrame::decode(frames[0].payload);
  ASSERT_TRUE(upstream.ok());
  EXPECT_EQ(upstream->form, SensingFrame::Form::ProviderOrgRegistration);
  // B may not pass on D's certificate: A refuses a certificate that names someone other than the
  // sender, as the case with another member's certificate shows.
  EXPECT_EQ(upstream->registration.membership, in.cert_of(in.b_org));
  in.mesh.flush(in.t0);
  // A's row names B as the holder; D is known only to B.
  EXPECT_TRUE(in.A().table.find_holder(in.key, HolderId::peer(in.b)).has_value());

  OrgIntakeRig revoked;
  // The floor goes up in B's own store and for B's own identity, so B can tell without asking A
  // that it may no longer speak for the org.
  testing::raise_floor(*revoked.b_org->installed_store(), testing::org_key(1).org_id(),
                       revoked.mesh.node(revoked.b).keypair->entity_id(), 4);
  revoked.send_org(revoked.d, revoked.b, revoked.org_registration(revoked.cert_of(revoked.d_org)), revoked.t0);
  EXPECT_TRUE(frames_to(revoked.mesh.queued(), revoked.a, subprotocol::kSensingRegistration).empty());
}

}  // namespace
}  // namespace zev
