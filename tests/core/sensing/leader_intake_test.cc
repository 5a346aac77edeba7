/*
 * Runs a leader node's sensing path end to end: consumer registrations come in, the leader groups
 * them per interest, holds a branch towards the chosen providers, and hands provider attestations
 * back to the consumers. Two tables matter throughout: leader->table holds the consumers' rows,
 * while the node's own table holds the branch row that the leader keeps as a local holder. Frames
 * wait in the mesh queue until flush() delivers them, so tests inspect queued() or upstream()
 * before flushing. Instants are passed in by hand, which lets intervals, ttls and debounce windows
 * be hit to the millisecond.
 */
#include "core/sensing/leader_intake.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>

#include "core/sensing/attestation_intake.h"
#include "core/sensing/attestation_signing.h"
#include "core/sensing/delivery_pass.h"
#include "core/sensing/registration_intake.h"
#include "core/sensing/sensing_frame.h"
#include "core/sensing/sensing_upkeep.h"
#include "tests/core/sensing/sensing_mesh_support.h"

namespace zev {
namespace leader_intake_test {
namespace {

using testing::frames_to;
using testing::SentFrame;

constexpr auto kMs = std::chrono::milliseconds(1);

ProviderCandidate candidate(NodeId node, uint64_t latency_ms) {
  ProviderCandidate c;
  c.node = node;
  c.latency = WideDuration::from_millis(latency_ms);
  c.same_root = true;
  c.reachable = true;
  return c;
}

// Leader L (ttl ceiling 10 s), providers P1 and P2 (floor 50 ms), consumers
// C1 and C2; P1's identity is everyone's owner root.
struct LeaderRig {
  testing::SensingMesh mesh;
  NodeId l = 0, p1 = 0, p2 = 0, c1 = 0, c2 = 0;
  ByteArray<32> root{};
  SensingInterest interest;
  Instant t0 = Instant{} + std::chrono::hours(5);

  LeaderRig() {
    ByteArray<32> seed{};
    seed.fill(0x31);
    // The seed byte is the one passed to mesh.add() for P1 below, which makes P1's entity id and
    // this root the same value.
    root = EntityKeypair::from_secret(seed).entity_id().bytes;
    p1 = mesh.add(0x31, root, ProviderSettings{WideDuration::from_millis(50), 1}).id();
    p2 = mesh.add(0x32, root, ProviderSettings{WideDuration::from_millis(50), 2}).id();
    l = mesh.add(0x1E, root, std::nullopt, WideDuration::from_secs(10)).id();
    c1 = mesh.add(0xC1, root).id();
    c2 = mesh.add(0xC2, root).id();
    mesh.pin_all();
    interest = testing::mesh_interest("temp", 0, root);
    interest.selector = SensingSelector::any();
    // P2 is listed first although it is farther away, so a nearest-first result cannot come from
    // the input order.
    resolve_to({candidate(p2, 5), candidate(p1, 2)});
  }
  SensingState& leader() { return *mesh.node(l).state; }
  // Changes what the leader's port offers for "temp". In the tests here an existing branch moves
  // when reresolve_capability() or a deferred run follows, so a test that swaps providers has to
  // call one of them.
  void resolve_to(std::vector<ProviderCandidate> c) { mesh.node(l).port->set_candidates("temp", std::move(c)); }
  // Names one interest at one provider. The same key finds the consumers' rows and the branch row
  // at L and the row at the provider.
  SensingKey branch(NodeId provider) const { return testing::mesh_key(interest, provider); }

  // Starts from a provider registration with provider 0, which also fills in the interest and its
  // digest, and then turns it into the leader-addressed form. The default ttl of 60 s lies above
  // both the 30 s soft-state ttl and the 10 s ceiling, so either limit shows in the resulting
  // rows.
  SensingFrame form0(NodeId consumer, WideDuration interval, WideDuration ttl = WideDuration::from_secs(60)) const {
    SensingFrame f = SensingFrame::provider_registration(interest, 0, interval, ttl);
    f.form = SensingFrame::Form::CapabilityRegistration;
    f.registration.consumer = consumer;
    return f;
  }
  // Hands the encoded frame straight to L's intake without passing through the mesh queue. `from`
  // stands for the authenticated sender and may differ from the consumer named in the frame, which
  // the refusal test uses. A failed encode ends this helper but not the test that called it.
  void send(NodeId from, const SensingFrame& f, Instant now) {
    auto bytes = f.encode();
    ASSERT_TRUE(bytes.ok());
    const ByteSpan event(*bytes);
    on_sensing_registration_payload(leader(), from, std::span(&event, 1), now, 1'765'000'000);
  }
  // Registrations queued at L, decoded, by destination.
  std::vector<std::pair<NodeId, SensingFrame>> upstream() const {
    std::vector<std::pair<NodeId, SensingFrame>> out;
    // Reading leaves the queue as it is, so frames of an earlier step show up again unless flush()
    // or drop_queued() came in between.
    for (const SentFrame& f : mesh.queued()) {
      if (f.from != l || f.subprotocol != subprotocol::kSensingRegistration) continue;
      auto d = SensingFrame::decode(f.payload);
      if (d.ok()) out.emplace_back(f.dest, *d);
    }
    return out;
  }
};

TEST(LeaderIntake, RefusalsAreShownAndLeaveTheLeaderAsItWas) {
  ByteArray<32> other{};
  other.fill(0x77);
  struct Case {
    const char* name;
    std::function<SensingFrame(const LeaderRig&)> frame;
    std::string text;  // empty: the consumer/origin text
    // Expected counter values after the refusal; the two cases about who is speaking raise both,
    // the wrong form and the wrong digest raise neither.
    uint64_t scope = 0, identity = 0;
  };
  const std::vector<Case> cases = {
      {"provider form",
       [](const LeaderRig& x) {
         return SensingFrame::provider_registration(x.interest, x.p1, WideDuration::from_secs(1),
                                                    WideDuration::from_secs(30));
       },
       "frame is not a leader-addressed CapabilityRegistration"},
      {"consumer is not the sender", [](const LeaderRig& x) { return x.form0(0xAB, WideDuration::from_secs(1)); }, "",
       1, 1},
      {"claimed root unbacked",
       [other](const LeaderRig& x) {
         SensingInterest elsewhere = x.interest;
         elsewhere.audience = other;
         // The digest here is derived from the altered interest, so it agrees with the frame and
         // the unbacked root is what gets refused.
         SensingFrame f = SensingFrame::provider_registration(elsewhere, 0, WideDuration::from_secs(1),
                                                              WideDuration::from_secs(30));
         f.form = SensingFrame::Form::CapabilityRegistration;
         f.registration.consumer = x.c1;
         return f;
       },
       "scope validation refused: wire-claimed root not backed by session identity", 1, 1},
      {"digest mismatch",
       [](const LeaderRig& x) {
         SensingFrame f = x.form0(x.c1, WideDuration::from_secs(1));
         f.registration.interest_digest.bytes[0] ^= 1;
         return f;
       },
       "re-derived interest digest does not match the frame's claim"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LeaderRig x;
    const SensingFrame f = c.frame(x);
    // Held across the admission and the checks, since both touch the leader's interests and table
    // directly.
    std::lock_guard lock(x.leader().leader_mu);
    auto admitted = admit_capability_registration(x.leader(), *x.leader().leader, WideDuration::from_secs(10), f, x.c1, x.root,
                                                  {candidate(x.p1, 1)}, x.t0);
    ASSERT_FALSE(admitted.ok());
    const std::string want =
        c.text.empty() ? "frame consumer 0xab is not the authenticated routed origin " + node_id_text(x.c1) : c.text;
    EXPECT_EQ(admitted.error().message(), want);
    EXPECT_EQ(x.leader().stats.scope_refusals.load(), c.scope);
    EXPECT_EQ(x.leader().stats.identity_refusals.load(), c.identity);
    EXPECT_TRUE(x.leader().leader->interests.empty());
    EXPECT_EQ(x.leader().leader->table.row_count(), 0u);
  }
  // Through the intake: counted, nothing written or sent.
  LeaderRig r;
  r.send(r.c2, r.form0(r.c1, WideDuration::from_secs(1)), r.t0);
  EXPECT_EQ(r.leader().stats.leader_refusals.load(), 1u);
  EXPECT_EQ(r.leader().table.row_count(), 0u);
  EXPECT_TRUE(r.mesh.queued().empty());
}

TEST(LeaderIntake, TwoConsumersWithinTheWindowCostEachProviderOneRegistration) {
  LeaderRig r;
  r.send(r.c1, r.form0(r.c1, WideDuration::from_secs(2)), r.t0);
  auto up = r.upstream();
  ASSERT_EQ(up.size(), 2u);
  // Nearest first; the branch rows carry the smaller of the frame's ttl and
  // the soft-state ttl, the consumers' rows the leader's ceiling.
  EXPECT_EQ(up[0].first, r.p1);
  EXPECT_EQ(up[1].first, r.p2);
  for (const auto& [dest, f] : up) {
    EXPECT_EQ(f.form, SensingFrame::Form::ProviderRegistration);
    EXPECT_EQ(f.registration.provider, dest);
    EXPECT_EQ(f.registration.interval, WideDuration::from_secs(2));
    EXPECT_EQ(f.registration.ttl, WideDuration::from_secs(30));
    EXPECT_EQ(f.registration.interest_digest, r.interest.digest());
  }
  // The 60 s asked for is cut to 10 s here and to 30 s in the branch row below.
  EXPECT_EQ(r.leader().leader->table.find_holder(r.branch(r.p1), HolderId::peer(r.c1))->ttl, WideDuration::from_secs(10));
  const auto branch_row = r.leader().table.find_holder(r.branch(r.p1), HolderId::local(HolderKind::Leader, 0));
  ASSERT_TRUE(branch_row);
  EXPECT_EQ(branch_row->ttl, WideDuration::from_secs(30));
  // Delivers the registrations to both providers and empties the queue, so the upstream() checks
  // further down see new frames alone.
  auto frames = r.mesh.flush(r.t0);
  EXPECT_EQ(r.mesh.node(r.p1).state->table.live_cadence(r.branch(r.p1), r.t0), WideDuration::from_secs(2));
  EXPECT_EQ(r.mesh.node(r.p2).state->table.live_cadence(r.branch(r.p2), r.t0), WideDuration::from_secs(2));

  // The second consumer 50 ms later, asking more often: joined, the rows'
  // aggregate moves, but the debounce holds the frames back.
  r.send(r.c2, r.form0(r.c2, WideDuration::from_secs(1)), r.t0 + 50 * kMs);
  EXPECT_TRUE(r.upstream().empty());
  EXPECT_EQ(r.leader().stats.leader_created.load(), 1u);
  EXPECT_EQ(r.leader().stats.leader_joined.load(), 1u);
  EXPECT_EQ(r.leader().leader->interests.size(), 1u);
  EXPECT_EQ(r.leader().table.live_cadence(r.branch(r.p1), r.t0 + 50 * kMs), WideDuration::from_secs(1));
  // Past the window its renewal carries the new aggregate.
  r.send(r.c2, r.form0(r.c2, WideDuration::from_secs(1)), r.t0 + 150 * kMs);
  // A 30 s branch ttl gives a debounce gap of 100 ms, counted from the send at t0, so 50 ms was
  // too early and 150 ms is enough.
  up = r.upstream();
  ASSERT_EQ(up.size(), 2u);
  for (const auto& [dest, f] : up) EXPECT_EQ(f.registration.interval, WideDuration::from_secs(1));
}

// Leader L, itself the only provider of "temp", and consumer C: C's form-0
// registration has reached L at t0.
struct SelfProvidingLeader {
  testing::SensingMesh mesh;
  // Derived from the same seed byte as L's identity below, so L is its own owner root. The members
  // depend on declaration order: mesh and root have to be ready before the nodes are added.
  ByteArray<32> root = [] {
    ByteArray<32> seed{};
    seed.fill(0x41);
    return EntityKeypair::from_secret(seed).entity_id().bytes;
  }();
  // This reference is held while another node is added for c, so mesh must not move its nodes when
  // it grows.
  testing::MeshNode& l = mesh.add(0x41, root, ProviderSettings{WideDuration::from_millis(50), 9}, WideDuration::from_secs(10));
  NodeId c = mesh.add(0xC3, root).id();
  Instant t0 = Instant{} + std::chrono::hours(1);
  // ASSERT macros cannot be used in a constructor, so a failed encode leaves this false and the
  // tests check it first.
  bool registered = false;

  SelfProvidingLeader() {
    mesh.pin_all();
    l.port->set_candidates("temp", {candidate(l.id(), 0)});
    SensingInterest interest = testing::mesh_interest("temp", 0, root);
    interest.selector = SensingSelector::any();
    SensingFrame f =
        SensingFrame::provider_registration(interest, 0, WideDuration::from_secs(1), WideDuration::from_secs(30));
    f.form = SensingFrame::Form::CapabilityRegistration;
    f.registration.consumer = c;
    auto bytes = f.encode();
    if (!bytes.ok()) return;
    const ByteSpan event(*bytes);
    on_sensing_registration_payload(*l.state, c, std::span(&event, 1), t0, 1'765'000'000);
    registered = true;
  }
};

TEST(LeaderIntake, ABranchOnTheLeaderItselfAdmitsAnOriginStreamAndSendsNothing) {
  SelfProvidingLeader r;
  ASSERT_TRUE(r.registered);
  // The one candidate is L, so the branch stays inside the node and needs no registration frame.
  EXPECT_TRUE(r.mesh.queued().empty());
  std::lock_guard lock(r.l.state->streams_mu);
  EXPECT_EQ(r.l.state->streams->live_count(), 1u);
}

// The provider's outcome, set by the test.
class SettableSource final : public SensingSource {
 public:
  std::optional<SensingOutcome> sample(const SensingRequest&) override {
    // The lock lets set() swap the outcome even while a pass is sampling.
    std::lock_guard lock(mu);
    return outcome;
  }
  void set(SensingOutcome o) {
    std::lock_guard lock(mu);
    outcome = o;
  }
  std::mutex mu;
  SensingOutcome outcome = SensingOutcome::sampled(WideDuration::from_millis(7));
};

// Attestations L sent to a consumer in `frames`, decoded, with their stream.
std::vector<std::pair<SensingAttestation, StreamId>> samples_to(const std::vector<SentFrame>& frames, NodeId consumer) {
  std::vector<std::pair<SensingAttestation, StreamId>> out;
  for (const SentFrame& f : frames_to(frames, consumer, subprotocol::kSensingAttestation)) {
    auto a = SensingAttestation::decode(f.payload);
    if (a.ok()) out.emplace_back(*a, f.stream);
  }
  return out;
}

TEST(LeaderDelivery, SamplesAfterTheJoinReachEachConsumerAtItsOwnPace) {
  LeaderRig r;
  r.resolve_to({candidate(r.p1, 2)});
  auto source = std::make_shared<SettableSource>();
  r.mesh.node(r.p1).state->sources.register_source("temp", source);
  const auto sec = std::chrono::seconds(1);
  r.send(r.c1, r.form0(r.c1, WideDuration::from_secs(1)), r.t0);
  r.send(r.c2, r.form0(r.c2, WideDuration::from_secs(3)), r.t0 + kMs);
  // P1 must have the registration before the first pass, or it would have no stream to run.
  r.mesh.flush(r.t0);
  // One provider pass at `at`, handed through L; what L sent its consumers.
  auto pass = [&](Instant at) {
    EXPECT_EQ(run_delivery_pass(*r.mesh.node(r.p1).state, at), 1u);
    // flush() carries both hops, so the result contains P1's frames to L as well as the ones L
    // sent on.
    return r.mesh.flush(at);
  };

  // The first sample after the join reaches both, as the provider signed it.
  auto frames = pass(r.t0 + 10 * kMs);
  const auto to_l = frames_to(frames, r.l, subprotocol::kSensingAttestation);
  ASSERT_EQ(to_l.size(), 1u);
  for (NodeId c : {r.c1, r.c2}) {
    const auto got = frames_to(frames, c, subprotocol::kSensingAttestation);
    ASSERT_EQ(got.size(), 1u);
    // Byte equality means L neither re-signs nor re-encodes what P1 sent.
    EXPECT_EQ(got[0].payload, to_l[0].payload);
  }
  EXPECT_EQ(r.leader().stats.leader_deliveries.load(), 2u);

  // A second one a second later: C1 (every second) gets it, C2 (every
  // three) is held back.
  frames = pass(r.t0 + 10 * kMs + sec);
  auto c1 = samples_to(frames, r.c1);
  ASSERT_EQ(c1.size(), 1u);
  EXPECT_EQ(c1[0].first.seq, 1u);
  EXPECT_TRUE(samples_to(frames, r.c2).empty());

  // Once C2 is due, the heartbeat hands it the sample it was held back
  // from, and only that one.
  sensing_maintenance(r.leader(), r.t0 + 10 * kMs + 3 * sec);
  // C2 was last served at 10 ms and is due 3 s later. C1 already has sequence 1, so the heartbeat
  // owes it nothing.
  frames = r.mesh.flush(r.t0 + 10 * kMs + 3 * sec);
  auto c2 = samples_to(frames, r.c2);
  ASSERT_EQ(c2.size(), 1u);
  EXPECT_EQ(c2[0].first.seq, 1u);
  EXPECT_TRUE(samples_to(frames, r.c1).empty());
  sensing_maintenance(r.leader(), r.t0 + 20 * kMs + 3 * sec);
  EXPECT_TRUE(samples_to(r.mesh.flush(r.t0 + 20 * kMs + 3 * sec), r.c2).empty());

  // A change of status reaches a consumer that is not due at once.
  source->set(SensingOutcome::coded(0x1234));
  // C2 got its last sample one second earlier and would wait two more; the changed status
  // overrides that.
  frames = pass(r.t0 + 10 * kMs + 4 * sec);
  c1 = samples_to(frames, r.c1);
  c2 = samples_to(frames, r.c2);
  ASSERT_EQ(c1.size(), 1u);
  ASSERT_EQ(c2.size(), 1u);
  EXPECT_EQ(c2[0].first.status, 1u);
  EXPECT_EQ(c2[0].first.seq, c1[0].first.seq);
  // 2 for the first sample, 1 for C1 alone, 1 for C2 from the heartbeat, and 2 for the status
  // change.
  EXPECT_EQ(r.leader().stats.leader_deliveries.load(), 6u);
}

TEST(LeaderDelivery, ALeaderThatIsItsOwnProviderDeliversWhatItSigns) {
  SelfProvidingLeader r;
  ASSERT_TRUE(r.registered);
  for (int i = 0; i < 3; ++i) {
    // The consumer asked for one-second intervals, so each of the three passes is due, and
    // sequence numbers run 0, 1, 2.
    const Instant at = r.t0 + i * std::chrono::seconds(1);
    ASSERT_EQ(run_delivery_pass(*r.l.state, at), 1u);
    const auto got = samples_to(r.mesh.flush(at), r.c);
    ASSERT_EQ(got.size(), 1u) << i;
    EXPECT_EQ(got[0].first.seq, static_cast<uint64_t>(i));
    EXPECT_EQ(got[0].first.origin, r.l.id());
  }
}

TEST(LeaderRelease, TheBranchCarriesTheSurvivorsIntervalAndTheLastLeaverReleasesIt) {
  // The ways of leaving share one set of expectations below. Two arrive as release frames, the
  // third is a direct call for a peer that has failed.
  struct Way {
    const char* name;
    std::function<void(LeaderRig&, NodeId, Instant)> leave;
  };
  const std::vector<Way> ways = {
      {"release of the interest",
       [](LeaderRig& r, NodeId c, Instant at) { r.send(c, SensingFrame::release_of(r.interest.digest(), std::nullopt), at); }},
      {"release naming the provider",
       [](LeaderRig& r, NodeId c, Instant at) { r.send(c, SensingFrame::release_of(r.interest.digest(), r.p1), at); }},
      {"consumer failed", [](LeaderRig& r, NodeId c, Instant at) { release_failed_peer_interests(r.leader(), c, at); }},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    LeaderRig r;
    r.resolve_to({candidate(r.p1, 2)});
    r.send(r.c1, r.form0(r.c1, WideDuration::from_secs(1)), r.t0);
    r.send(r.c2, r.form0(r.c2, WideDuration::from_secs(3)), r.t0 + kMs);
    r.mesh.flush(r.t0);
    // The branch runs at the smaller interval, min(1 s, 3 s) = 1 s, so C1's departure is the one
    // that changes it.
    ASSERT_EQ(r.mesh.node(r.p1).state->table.live_cadence(r.branch(r.p1), r.t0), WideDuration::from_secs(1));

    // C1 goes: the branch is registered again at once with C2's interval,
    // keeping its lifetime.
    const Instant t1 = r.t0 + 40 * kMs;
    // 40 ms is inside the 100 ms debounce window, so this also shows that a departure is not held
    // back.
    way.leave(r, r.c1, t1);
    auto up = r.upstream();
    ASSERT_EQ(up.size(), 1u);
    EXPECT_EQ(up[0].first, r.p1);
    EXPECT_EQ(up[0].second.form, SensingFrame::Form::ProviderRegistration);
    EXPECT_EQ(up[0].second.registration.interval, WideDuration::from_secs(3));
    // C2's renewal at 1 ms set the end at 30.001 s; at 40 ms that leaves 30,000 - 39 = 29,961 ms.
    EXPECT_EQ(up[0].second.registration.ttl, WideDuration::from_millis(29'961));  // renewed by C2 at 1 ms
    r.mesh.flush(t1);
    EXPECT_EQ(r.mesh.node(r.p1).state->table.live_cadence(r.branch(r.p1), t1), WideDuration::from_secs(3));
    EXPECT_FALSE(r.leader().leader->table.find_holder(r.branch(r.p1), HolderId::peer(r.c1)));
    EXPECT_EQ(r.leader().leader->interests.size(), 1u);
    // Leaving twice changes nothing.
    way.leave(r, r.c1, t1 + kMs);
    EXPECT_TRUE(r.upstream().empty());

    // C2 goes too: the coalesced interest and the branch go, and P1 gets one
    // release.
    const Instant t2 = t1 + 10 * kMs;
    way.leave(r, r.c2, t2);
    up = r.upstream();
    ASSERT_EQ(up.size(), 1u);
    EXPECT_EQ(up[0].first, r.p1);
    EXPECT_EQ(up[0].second.form, SensingFrame::Form::Release);
    EXPECT_EQ(up[0].second.release.interest_digest, r.interest.digest());
    EXPECT_TRUE(r.leader().leader->interests.empty());
    EXPECT_EQ(r.leader().leader->table.row_count(), 0u);
    EXPECT_EQ(r.leader().table.row_count(), 0u);
    r.mesh.flush(t2);
    EXPECT_FALSE(r.mesh.node(r.p1).state->table.live_cadence(r.branch(r.p1), t2));
  }
}

TEST(LeaderDelivery, AFloorAboveAConsumersIntervalEvictsItAndTheBranchFollowsTheRest) {
  LeaderRig r;
  r.resolve_to({candidate(r.p1, 2)});
  r.send(r.c1, r.form0(r.c1, WideDuration::from_secs(1)), r.t0);
  r.send(r.c2, r.form0(r.c2, WideDuration::from_secs(3)), r.t0 + kMs);
  r.mesh.flush(r.t0);
  // P1 will not sample faster than every 2 s.
  SensingAttestation beat;
  // The beat is built by hand and signed with P1's own key, so L sees it as coming from P1 without
  // a source or a delivery pass there.
  beat.interest_digest = r.interest.digest();
  beat.origin = r.p1;
  beat.incarnation = 1;
  beat.capability = "temp";
  beat.status = 2;
  beat.kind = AttestationKind{AttestationKind::kRefusalBeat, 0};
  // Two seconds lies between the consumers' intervals: C1's 1 s is below it, C2's 3 s is above.
  beat.floor = WideDuration::from_secs(2);
  beat.root = r.root;
  // Signing comes last, after the fields are set, because a later change would no longer match the
  // signature.
  auto signed_beat = sign_attestation(*r.mesh.node(r.p1).keypair, beat);
  ASSERT_TRUE(signed_beat.ok());
  const Bytes bytes = *signed_beat->encode();
  const ByteSpan event(bytes);
  const Instant t1 = r.t0 + 50 * kMs;
  on_sensing_attestation_payload(r.leader(), r.p1, kSensingLiveStream, std::span(&event, 1), t1);

  // Both consumers learn the floor from the provider's own bytes; C1 leaves.
  const std::vector<SentFrame> queued = r.mesh.queued();
  // The queue is read, not flushed, because the frames to the consumers and the new registration
  // to P1 are both checked from it.
  for (NodeId c : {r.c1, r.c2}) {
    const auto got = frames_to(queued, c, subprotocol::kSensingAttestation);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].payload, bytes);
  }
  EXPECT_FALSE(r.leader().leader->table.find_holder(r.branch(r.p1), HolderId::peer(r.c1)));
  EXPECT_TRUE(r.leader().leader->table.find_holder(r.branch(r.p1), HolderId::peer(r.c2)));
  // The branch is held again with C2's interval and registered upstream.
  const auto up = r.upstream();
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up[0].first, r.p1);
  EXPECT_EQ(up[0].second.form, SensingFrame::Form::ProviderRegistration);
  // The old aggregate was 1 s from C1; with C1 evicted 3 s remains, which also satisfies the 2 s
  // floor.
  EXPECT_EQ(up[0].second.registration.interval, WideDuration::from_secs(3));
  EXPECT_EQ(r.leader().table.live_cadence(r.branch(r.p1), t1), WideDuration::from_secs(3));
}

TEST(LeaderUpkeep, ConsumersThatLapseLeaveAndTheBranchLastsItsOwnTtl) {
  LeaderRig r;
  r.resolve_to({candidate(r.p1, 2)});
  r.send(r.c1, r.form0(r.c1, WideDuration::from_secs(1)), r.t0);
  r.mesh.flush(r.t0);
  // The consumer's row lasts the leader's 10 s ceiling: the heartbeat at its
  // end takes the consumer and the coalesced interest away.
  sensing_maintenance(r.leader(), r.t0 + std::chrono::seconds(10) - kMs);
  EXPECT_EQ(r.leader().leader->interests.size(), 1u);
  // One millisecond before the end the row still counts; at exactly 10 s it has lapsed.
  sensing_maintenance(r.leader(), r.t0 + std::chrono::seconds(10));
  EXPECT_TRUE(r.leader().leader->interests.empty());
  EXPECT_EQ(r.leader().leader->table.row_count(), 0u);
  // The provider is not told yet, since the branch row, set at t0 for 30 s, is still live.
  EXPECT_TRUE(r.upstream().empty());
  // The branch row keeps its own 30 s; when it lapses the provider is
  // released.
  sensing_maintenance(r.leader(), r.t0 + std::chrono::seconds(30));
  const auto up = r.upstream();
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up[0].first, r.p1);
  EXPECT_EQ(up[0].second.form, SensingFrame::Form::Release);
}

// Writes down what it is asked to run instead of running it, which lets a test check the schedule
// and fire a deferred run itself. The values kept in later are the ones
// run_deferred_reresolution() needs back.
class RecordingRunner final : public ReresolutionRunner {
 public:
  void run_now(std::string capability) override { now.push_back(std::move(capability)); }
  void run_later(std::string capability, ByteArray<32> key, uint64_t generation, Instant deadline) override {
    later.push_back({std::move(capability), key, generation, deadline});
  }
  struct Later {
    std::string capability;
    ByteArray<32> key;
    // Has to match the pending run when it fires, or the run is refused.
    uint64_t generation;
    Instant deadline;
  };
  std::vector<std::string> now;
  std::vector<Later> later;
};

TEST(LeaderReresolution, AWithdrawnProviderIsReleasedAndANewOneRegisteredWithTheSoftStateTtl) {
  LeaderRig r;
  r.resolve_to({candidate(r.p1, 2)});
  r.send(r.c1, r.form0(r.c1, WideDuration::from_secs(2)), r.t0);
  r.send(r.c2, r.form0(r.c2, WideDuration::from_secs(3)), r.t0 + kMs);
  r.mesh.flush(r.t0);
  ASSERT_TRUE(r.mesh.node(r.p1).state->table.live_cadence(r.branch(r.p1), r.t0));

  // P1 withdrew, P2 announced.
  r.resolve_to({candidate(r.p2, 5)});
  const Instant t1 = r.t0 + 20 * kMs;
  // True means the resolution changed something; the call releases P1 and registers P2 in one
  // step.
  EXPECT_TRUE(reresolve_capability(r.leader(), "temp", t1));
  auto frames = r.mesh.flush(t1);
  const auto to_p1 = frames_to(frames, r.p1, subprotocol::kSensingRegistration);
  ASSERT_EQ(to_p1.size(), 1u);
  EXPECT_EQ(SensingFrame::decode(to_p1[0].payload)->form, SensingFrame::Form::Release);
  EXPECT_FALSE(r.mesh.node(r.p1).state->table.live_cadence(r.branch(r.p1), t1));
  const auto to_p2 = frames_to(frames, r.p2, subprotocol::kSensingRegistration);
  ASSERT_EQ(to_p2.size(), 1u);
  const auto reg = SensingFrame::decode(to_p2[0].payload);
  EXPECT_EQ(reg->form, SensingFrame::Form::ProviderRegistration);
  // The new branch gets the full 30 s rather than the 10 s of the consumers' rows it was built
  // from.
  EXPECT_EQ(reg->registration.ttl, WideDuration::from_secs(30));
  // Both consumers followed to the new branch: the smaller interval leads.
  EXPECT_EQ(reg->registration.interval, WideDuration::from_secs(2));
  EXPECT_EQ(r.leader().leader->interests.begin()->second.primary, std::vector<NodeId>{r.p2});
  EXPECT_FALSE(r.leader().table.find_holder(r.branch(r.p1), HolderId::local(HolderKind::Leader, 0)));

  // Nothing moved since: no change, no frame.
  EXPECT_FALSE(reresolve_capability(r.leader(), "temp", t1 + kMs));
  EXPECT_TRUE(r.mesh.queued().empty());
  // No candidate left: the coalesced interest goes and P2 is released.
  r.resolve_to({});
  EXPECT_TRUE(reresolve_capability(r.leader(), "temp", t1 + 2 * kMs));
  EXPECT_TRUE(r.leader().leader->interests.empty());
  frames = r.mesh.flush(t1 + 2 * kMs);
  ASSERT_EQ(frames_to(frames, r.p2, subprotocol::kSensingRegistration).size(), 1u);
}

TEST(LeaderReresolution, AnnouncementsTenMillisecondsApartRunOnceNowAndOnceLater) {
  LeaderRig r;
  r.send(r.c1, r.form0(r.c1, WideDuration::from_secs(2)), r.t0);
  r.mesh.drop_queued();
  RecordingRunner runner;
  const std::vector<std::string> names = leader_capabilities(r.leader());
  ASSERT_EQ(names, std::vector<std::string>{"temp"});
  // Requests at 0, 10 and 20 ms: the first runs now, the second schedules a run for 100 ms, and
  // the third adds nothing because one is already pending.
  for (int i = 0; i < 3; ++i) request_reresolution(r.leader(), names, r.t0 + i * 10 * kMs, runner);
  ASSERT_EQ(runner.now, std::vector<std::string>{"temp"});
  ASSERT_EQ(runner.later.size(), 1u);
  EXPECT_EQ(runner.later[0].deadline, r.t0 + 100 * kMs);

  // The deferred run counts as the last run; a stale generation does nothing.
  const uint64_t runs = r.leader().stats.reresolutions.load();
  const auto& d = runner.later[0];
  // The wrong generation is refused without using up the pending run, which still fires below.
  EXPECT_FALSE(run_deferred_reresolution(r.leader(), d.capability, d.key, d.generation + 1, d.deadline));
  EXPECT_EQ(r.leader().stats.reresolutions.load(), runs);
  r.resolve_to({candidate(r.p1, 2)});  // P2 went
  // Read after the candidates change and before the run, so a rise can come from the run alone.
  const uint64_t changes = r.leader().change_count();
  EXPECT_TRUE(run_deferred_reresolution(r.leader(), d.capability, d.key, d.generation, d.deadline));
  EXPECT_EQ(r.leader().stats.reresolutions.load(), runs + 1);
  EXPECT_GT(r.leader().change_count(), changes);
  // The pending run has been used up, so the same generation is now refused too.
  EXPECT_FALSE(run_deferred_reresolution(r.leader(), d.capability, d.key, d.generation, d.deadline));
  // 150 ms after that run: at once.
  request_reresolution(r.leader(), names, d.deadline + 150 * kMs, runner);
  // One from the first request at t0 and one from this request; the deferred run did not go
  // through run_now().
  EXPECT_EQ(runner.now.size(), 2u);
}

}  // namespace
}  // namespace leader_intake_test
}  // namespace zev
