/*
 * Drives the maintenance pass and the handling of failed peers on nodes joined by an in-memory
 * mesh. Each test brings a state to a known point, through registrations and attestations or by
 * writing its tables directly, then runs upkeep at a chosen instant and looks at the queued frames
 * and the remaining state. Frames travel only on a flush, so a test decides whether the other node
 * hears of a change. Many checks come in pairs, just before a deadline and exactly at it.
 */
#include "core/sensing/sensing_upkeep.h"

#include <gtest/gtest.h>

#include "core/sensing/attestation_intake.h"
#include "core/sensing/attestation_signing.h"
#include "core/sensing/delivery_pass.h"
#include "core/sensing/sensing_frame.h"
#include "tests/core/sensing/sensing_mesh_support.h"

namespace zev {
namespace {

using testing::frames_to;

constexpr auto kUpkeepSec = std::chrono::seconds(1);
constexpr auto kUpkeepMs = std::chrono::milliseconds(1);

// Provider A; B holds A's key for registrant D (interval 1 s, ttl 30 s).
struct UpkeepRig {
  testing::SensingMesh mesh;
  NodeId a = 0, b = 0, d = 0;
  SensingInterest interest;
  SensingKey key;
  Instant t0 = Instant{} + std::chrono::hours(8);

  // One owner root, A's entity id, serves all nodes and is also the interest's audience. Pinning
  // comes after the last add because it works on the nodes present; a test that adds another node
  // has to pin again.
  UpkeepRig() {
    ByteArray<32> seed{};
    seed.fill(0xA1);
    const ByteArray<32> root = EntityKeypair::from_secret(seed).entity_id().bytes;
    a = mesh.add(0xA1, root, ProviderSettings{WideDuration::from_millis(50), 5}).id();
    b = mesh.add(0xB2, root).id();
    d = mesh.add(0xD4, root).id();
    mesh.pin_all();
    interest = testing::mesh_interest("rtt", a, root);
    key = testing::mesh_key(interest, a);
  }
  SensingState& A() { return *mesh.node(a).state; }
  SensingState& B() { return *mesh.node(b).state; }

  // Queues the registration as if the given node had sent it to B. The flush runs until the queue
  // is empty, so B's own registration at A is delivered in the same call.
  void register_at_b(NodeId from, WideDuration interval, Instant now) {
    const Bytes bytes = testing::registration_bytes(interest, a, interval, WideDuration::from_secs(30));
    mesh.enqueue({from, b, kSensingRegistrationStream, subprotocol::kSensingRegistration, bytes});
    mesh.flush(now);
  }
  // A emits and B receives; returns what reached D.
  size_t emit(Instant now) {
    run_delivery_pass(A(), now);
    return frames_to(mesh.flush(now), d, subprotocol::kSensingAttestation).size();
  }
  // Returns what the pass queued and then drops it, so the receivers do not see those frames. The
  // queue must be empty beforehand, or older frames would be counted as the pass's own.
  std::vector<testing::SentFrame> maintain(SensingState& s, Instant now) {
    sensing_maintenance(s, now);
    std::vector<testing::SentFrame> out = mesh.queued();
    mesh.drop_queued();
    return out;
  }
};

TEST(SensingMaintenance, LapsedHoldersReleaseTheProviderAndRetireTheOriginStream) {
  UpkeepRig u;
  u.register_at_b(u.d, WideDuration::from_secs(1), u.t0);
  ASSERT_EQ(u.A().streams->live_count(), 1u);
  // Live until exactly expires_at.
  EXPECT_TRUE(u.maintain(u.B(), u.t0 + 30 * kUpkeepSec - std::chrono::nanoseconds(1)).empty());
  // The release is captured but not delivered, so below A still has its stream and must retire it
  // through its own lapse.
  const auto sent = u.maintain(u.B(), u.t0 + 30 * kUpkeepSec);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].dest, u.a);
  EXPECT_EQ(sent[0].stream, kSensingRegistrationStream);
  EXPECT_EQ(SensingFrame::decode(sent[0].payload)->form, SensingFrame::Form::Release);
  EXPECT_EQ(u.B().table.row_count(), 0u);
  // At the origin the lapse retires the stream and sends nothing.
  EXPECT_TRUE(u.maintain(u.A(), u.t0 + 30 * kUpkeepSec).empty());
  EXPECT_EQ(u.A().streams->live_count(), 0u);
}

TEST(SensingMaintenance, WithheldSampleIsDeliveredOnceWhenDue) {
  UpkeepRig u;
  u.register_at_b(u.d, WideDuration::from_secs(1), u.t0);
  ASSERT_EQ(u.emit(u.t0), 1u);  // seq 0, D next due at T+1 s
  // The stream emits every 500 ms: seq 1 at T+0.5 s is withheld.
  ASSERT_EQ(u.emit(u.t0 + 500 * kUpkeepMs), 0u);
  // The withheld sample waits for D's due instant: nothing leaves at T+0.9 s, and at T+1 s B sends
  // it without a new frame from A.
  EXPECT_TRUE(u.maintain(u.B(), u.t0 + 900 * kUpkeepMs).empty());
  const auto sent = u.maintain(u.B(), u.t0 + kUpkeepSec);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].dest, u.d);
  EXPECT_EQ(sent[0].stream, kSensingLiveStream);
  EXPECT_EQ(SensingAttestation::decode(sent[0].payload)->seq, 1u);
  // Delivered already: the next pass sends nothing.
  EXPECT_TRUE(u.maintain(u.B(), u.t0 + 3 * kUpkeepSec).empty());
}

TEST(SensingMaintenance, RefusalExpiresOneTtlAfterArrivalWithTheOriginEpoch) {
  UpkeepRig u;
  u.register_at_b(u.d, WideDuration::from_secs(1), u.t0);
  SensingAttestation beat;
  {
    // The stream table is guarded by its own mutex, which is held only while the beat is built.
    std::lock_guard lock(u.A().streams_mu);
    beat = u.A().streams->refusal_beat(u.interest, WideDuration::from_secs(2), 0);
  }
  // Signed with A's keypair, since B has A's entity pinned and the beat names A as its origin.
  const Bytes bytes = *sign_attestation(*u.mesh.node(u.a).keypair, beat)->encode();
  const ByteSpan event(bytes);
  // Handing the payload straight to B's intake skips the link. Anything B sends in response is
  // dropped so that it is not mixed with later frames.
  on_sensing_attestation_payload(u.B(), u.a, kSensingLiveStream, std::span(&event, 1), u.t0);
  u.mesh.drop_queued();
  ASSERT_NE(u.B().delivery.refusal(u.key), nullptr);
  ASSERT_TRUE(u.B().delivery.origin_epochs().contains(u.a));

  // The refusal arrived at t0 and the registration's ttl is 30 s, so it must still be there 1 ms
  // before t0 + 30 s and gone at that instant.
  u.maintain(u.B(), u.t0 + 30 * kUpkeepSec - kUpkeepMs);
  EXPECT_NE(u.B().delivery.refusal(u.key), nullptr);
  u.maintain(u.B(), u.t0 + 30 * kUpkeepSec);
  EXPECT_EQ(u.B().delivery.refusal(u.key), nullptr);
  EXPECT_FALSE(u.B().delivery.origin_epochs().contains(u.a));
}

TEST(SensingMaintenance, LocalContinuityBreaksAtItsDeadline) {
  UpkeepRig u;
  const HolderId local = HolderId::local(HolderKind::LocalWatcher, 1);
  // The long ttl of 300 s keeps the holder from lapsing together with the continuity deadline that
  // is being tested.
  ASSERT_TRUE(u.B().table.upsert_holder(u.key, local, WideDuration::from_secs(1), WideDuration::from_secs(300),
                                        u.interest.audience, u.t0).ok());
  SensingAttestation first;
  first.origin = u.a;
  first.floor = WideDuration::from_secs(1);
  {
    std::lock_guard lock(u.B().delivery_mu);
    u.B().delivery.local_continuity().record(u.key, first, true, WideDuration::from_secs(1), 3, u.t0);
  }
  // The deadline is read back from the record rather than computed here, so the test does not
  // depend on how its length is derived.
  const Instant deadline = u.B().delivery.local_continuity().get(u.key)->deadline;
  const uint64_t before = u.B().change_count();
  u.maintain(u.B(), deadline - kUpkeepMs);
  EXPECT_EQ(u.B().change_count(), before);
  // The deadline is inclusive: a pass at exactly this instant breaks the continuity and signals a
  // change, while the one 1 ms earlier did neither.
  u.maintain(u.B(), deadline);
  EXPECT_EQ(u.B().delivery.local_continuity().get(u.key)->state, ContinuityState::Broken);
  EXPECT_GT(u.B().change_count(), before);
}

TEST(SensingMaintenance, WatchKeepsDeliveryStateOnlyWhileItLives) {
  UpkeepRig u;
  const Instant expiry = u.t0 + 10 * kUpkeepSec;
  // No holder is registered in this test; the watch alone makes B keep what it receives for the
  // key. It is stored by capability and digest, without the provider's node id.
  u.B().watches.put({u.key.capability, u.key.interest_digest},
                    Watch{u.mesh.node(u.a).keypair->entity_id(), WideDuration::from_secs(1), expiry});
  SensingAttestation x;
  x.interest_digest = u.key.interest_digest;
  x.origin = u.a;
  // Matches the incarnation given to A in the rig's provider settings.
  x.incarnation = 5;
  x.capability = u.key.capability;
  x.cadence = WideDuration::from_millis(1);
  x.floor = WideDuration::from_secs(1);
  x.root = u.interest.audience;
  const Bytes bytes = *sign_attestation(*u.mesh.node(u.a).keypair, x)->encode();
  const ByteSpan event(bytes);
  on_sensing_attestation_payload(u.B(), u.a, kSensingLiveStream, std::span(&event, 1), u.t0);
  ASSERT_NE(u.B().delivery.observation(u.key), nullptr);

  u.maintain(u.B(), expiry - kUpkeepMs);
  EXPECT_NE(u.B().delivery.observation(u.key), nullptr);
  const uint64_t before = u.B().change_count();
  // At the expiry instant one pass removes the watch and, with nothing else wanting the key, its
  // observation and tracked key as well.
  u.maintain(u.B(), expiry);
  EXPECT_EQ(u.B().watches.size(), 0u);
  EXPECT_EQ(u.B().delivery.observation(u.key), nullptr);
  EXPECT_TRUE(u.B().delivery.tracked_keys().empty());
  EXPECT_GT(u.B().change_count(), before);  // its local record went
}

TEST(SensingMaintenance, SwitchedOffDoesNothing) {
  UpkeepRig u;
  SensingSettings off = u.B().settings();
  off.enabled = false;
  auto& n = u.mesh.node(u.b);
  // The changed settings take effect by building a new state, which starts with an empty table but
  // keeps the node's keys and port.
  n.state = std::make_shared<SensingState>(off, n.keypair, n.port, std::nullopt);
  // This holder lapses at t0 + 1 s, so an enabled pass at t0 + 5 s would remove the row; its
  // survival shows that the switch is honoured.
  ASSERT_TRUE(u.B().table.upsert_holder(u.key, HolderId::peer(u.d), WideDuration::from_secs(1), WideDuration::from_secs(1),
                                        u.interest.audience, u.t0).ok());
  EXPECT_TRUE(u.maintain(u.B(), u.t0 + 5 * kUpkeepSec).empty());
  EXPECT_EQ(u.B().table.row_count(), 1u);
}

TEST(SensingPeerFailure, FailedRegistrantsLeaveAndTheirRowsSettle) {
  UpkeepRig u;
  u.register_at_b(u.d, WideDuration::from_secs(1), u.t0);
  const NodeId e = u.mesh.add(0xE5, u.interest.audience).id();
  u.mesh.pin_all();
  u.register_at_b(e, WideDuration::from_secs(4), u.t0 + kUpkeepSec);

  // D shared the row with E's longer interval: the row stays at 4 s.
  release_failed_peer_interests(u.B(), u.d, u.t0 + 2 * kUpkeepSec);
  // The aggregate slackens from 1 s to 4 s, yet no frame goes to A while a holder remains.
  EXPECT_TRUE(u.mesh.queued().empty());
  EXPECT_EQ(u.B().table.live_cadence(u.key, u.t0 + 2 * kUpkeepSec), WideDuration::from_secs(4));
  // E alone: the row goes and A hears a release.
  const uint64_t before = u.B().change_count();
  release_failed_peer_interests(u.B(), e, u.t0 + 2 * kUpkeepSec);
  ASSERT_EQ(u.mesh.queued().size(), 1u);
  EXPECT_EQ(u.mesh.queued()[0].dest, u.a);
  EXPECT_EQ(u.B().table.row_count(), 0u);
  EXPECT_GT(u.B().change_count(), before);
  // Delivering the release retires A's stream at once, well before the ttl would.
  u.mesh.flush(u.t0 + 2 * kUpkeepSec);
  EXPECT_EQ(u.A().streams->live_count(), 0u);
}

TEST(SensingPeerFailure, ProvidersLostThroughThePeerBreakTheirContinuity) {
  UpkeepRig u;
  u.register_at_b(u.d, WideDuration::from_secs(1), u.t0);
  ASSERT_EQ(u.emit(u.t0), 1u);
  ASSERT_EQ(u.B().delivery.row(u.key)->continuity.state, ContinuityState::Live);

  // The predicate says which providers were lost. When it matches none, nothing is marked and the
  // continuity stays live.
  EXPECT_EQ(mark_lost_providers(u.B(), [](NodeId) { return false; }), 0u);
  EXPECT_EQ(u.B().delivery.row(u.key)->continuity.state, ContinuityState::Live);
  const uint64_t before = u.B().change_count();
  // A local copy, because a plain lambda capture cannot name the member u.a.
  const NodeId a = u.a;
  EXPECT_EQ(mark_lost_providers(u.B(), [a](NodeId n) { return n == a; }), 1u);
  const SensingContinuity& c = u.B().delivery.row(u.key)->continuity;
  EXPECT_EQ(c.state, ContinuityState::Broken);
  EXPECT_EQ(c.reset_reason, 0);
  // The table's row has its own copy of the continuity state as a byte, and it must change along
  // with the delivery row.
  EXPECT_EQ(u.B().table.interest(u.key)->continuity, static_cast<uint8_t>(ContinuityState::Broken));
  EXPECT_GT(u.B().change_count(), before);
}

}  // namespace
}  // namespace zev
