/*
 * Drives attestations from provider A through relay B to consumer C over a simulated mesh, with
 * time passed in as an argument. A registration travels from C to B to A and starts a stream; a
 * delivery pass samples the source, signs an attestation and queues it; a flush then lets B store
 * it and pass it on to C when C is due. Queued frames wait for a flush, so the tests alternate
 * passes and flushes. The last test instead runs passes, registrations, releases and maintenance
 * on separate threads and inspects what A left in the queue.
 */
#include "core/sensing/delivery_pass.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "core/sensing/attestation_signing.h"
#include "core/sensing/registration_intake.h"
#include "core/sensing/sensing_frame.h"
#include "core/sensing/sensing_upkeep.h"
#include "tests/core/sensing/sensing_mesh_support.h"

namespace zev {
namespace {

using testing::SentFrame;
using testing::frames_to;

constexpr auto kChainSec = std::chrono::seconds(1);

// Returns a preset outcome and counts its calls. The hook runs before the outcome is read, so a
// test can change the surroundings in the middle of sampling.
class CountingSensingSource final : public SensingSource {
 public:
  explicit CountingSensingSource(std::optional<SensingOutcome> o) : outcome(o) {}
  std::optional<SensingOutcome> sample(const SensingRequest&) override {
    ++calls;
    if (on_sample) on_sample();
    return outcome;
  }
  std::optional<SensingOutcome> outcome;
  std::function<void()> on_sample;
  int calls = 0;
};

// Provider A, relay B, consumer C; A's identity is everyone's owner root.
struct SensingChain {
  testing::SensingMesh mesh;
  NodeId a = 0, b = 0, c = 0;
  SensingInterest interest;
  SensingKey key;
  Instant t0 = Instant{} + std::chrono::hours(3);
  std::shared_ptr<CountingSensingSource> source = std::make_shared<CountingSensingSource>(SensingOutcome::sampled(WideDuration{1, 500'000'000}));

  SensingChain() {
    // The root has to be known before A is added, so it is derived from the same seed byte, 0xA1,
    // that A is then given.
    ByteArray<32> seed_a{};
    seed_a.fill(0xA1);
    const ByteArray<32> root = EntityKeypair::from_secret(seed_a).entity_id().bytes;
    // The 1000 appears as the incarnation in A's attestations; the restart test moves on to 2000.
    a = mesh.add(0xA1, root, ProviderSettings{WideDuration::from_millis(50), 1000}).id();
    b = mesh.add(0xB2, root).id();
    c = mesh.add(0xC3, root).id();
    mesh.pin_all();
    interest = testing::mesh_interest("rtt", a, root);
    key = testing::mesh_key(interest, a);
    A().sources.register_source("rtt", source);
  }
  // Looked up by id on each use rather than stored, so after a mesh restart a test reaches the
  // state that the node has then.
  SensingState& A() { return *mesh.node(a).state; }
  SensingState& B() { return *mesh.node(b).state; }
  SensingState& C() { return *mesh.node(c).state; }

  // C's own watcher and its registration with B.
  void consumer_registers(WideDuration interval, Instant now) {
    // The local holder needs its delivery record as well, because holders without one are skipped
    // when samples fall due. The registration is merely queued, so the caller must flush before A
    // or B knows of it. A failed ASSERT leaves this helper, not the calling test.
    const HolderId local = HolderId::local(HolderKind::LocalWatcher, 1);
    ASSERT_TRUE(C().table.upsert_holder(key, local, interval, WideDuration::from_secs(30), interest.audience, now).ok());
    C().delivery.ensure_holder_record(key, local, now);
    mesh.enqueue({c, b, kSensingRegistrationStream, subprotocol::kSensingRegistration,
                  testing::registration_bytes(interest, a, interval, WideDuration::from_secs(30))});
  }
};

TEST(SensingDeliveryChain, SamplesReachTheConsumerThroughTheRelayAtItsInterval) {
  SensingChain ch;
  ch.consumer_registers(WideDuration::from_secs(2), ch.t0);
  // One flush carries the registration over both hops: B takes it from C and registers upstream
  // with A.
  const auto registration = ch.mesh.flush(ch.t0);
  ASSERT_EQ(frames_to(registration, ch.a, subprotocol::kSensingRegistration).size(), 1u);
  ASSERT_EQ(ch.A().streams->live_count(), 1u);
  // Emission at half the 2 s interval.
  EXPECT_EQ(ch.A().streams->slot(ch.key.interest_digest)->interval, WideDuration::from_secs(1));

  const uint64_t changes_before = ch.C().change_count();
  // A new stream is due at once, so the pass at t0 already emits seq 0.
  EXPECT_EQ(run_delivery_pass(ch.A(), ch.t0), 1u);
  auto frames = ch.mesh.flush(ch.t0);
  auto to_c = frames_to(frames, ch.c, subprotocol::kSensingAttestation);
  ASSERT_EQ(to_c.size(), 1u);
  EXPECT_EQ(to_c[0].stream, kSensingLiveStream);
  // Forwarded unchanged: the bytes A signed.
  EXPECT_EQ(to_c[0].payload, frames_to(frames, ch.b, subprotocol::kSensingAttestation).at(0).payload);
  const SensingAttestation* stored = ch.C().delivery.observation(ch.key);
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->seq, 0u);
  EXPECT_EQ(stored->kind, (AttestationKind{0, 0}));
  EXPECT_EQ(stored->cadence, (WideDuration{1, 500'000'000}));
  EXPECT_TRUE(verify_attestation(*stored, ch.mesh.node(ch.a).keypair->entity_id()).ok());
  ASSERT_NE(ch.C().delivery.local_continuity().get(ch.key), nullptr);
  EXPECT_EQ(ch.C().delivery.local_continuity().get(ch.key)->state, ContinuityState::Live);
  EXPECT_GT(ch.C().change_count(), changes_before);

  // seq 1 at T+1 s is withheld from C (due at T+2 s); seq 2 at T+2 s reaches it.
  EXPECT_EQ(next_delivery_deadline(ch.A()), ch.t0 + kChainSec);
  // Halfway to the deadline nothing is due and no seq is used up, which is why the pass at 2 s
  // carries seq 2.
  EXPECT_EQ(run_delivery_pass(ch.A(), ch.t0 + kChainSec / 2), 0u);
  EXPECT_EQ(run_delivery_pass(ch.A(), ch.t0 + kChainSec), 1u);
  frames = ch.mesh.flush(ch.t0 + kChainSec);
  EXPECT_EQ(frames_to(frames, ch.b, subprotocol::kSensingAttestation).size(), 1u);
  EXPECT_TRUE(frames_to(frames, ch.c, subprotocol::kSensingAttestation).empty());
  EXPECT_EQ(run_delivery_pass(ch.A(), ch.t0 + 2 * kChainSec), 1u);
  frames = ch.mesh.flush(ch.t0 + 2 * kChainSec);
  to_c = frames_to(frames, ch.c, subprotocol::kSensingAttestation);
  ASSERT_EQ(to_c.size(), 1u);
  EXPECT_EQ(ch.C().delivery.observation(ch.key)->seq, 2u);
  EXPECT_EQ(ch.A().stats.attestations_signed.load(), 3u);
}

TEST(SensingDeliveryChain, LateRunningPassIsNextDueOneIntervalAfterItRan) {
  SensingChain ch;
  ch.consumer_registers(WideDuration::from_secs(2), ch.t0);
  ch.mesh.flush(ch.t0);
  // Five seconds of lateness yield one attestation, not five, and the next deadline counts from
  // the run itself: 5 + 1 = 6 s.
  ASSERT_EQ(run_delivery_pass(ch.A(), ch.t0 + 5 * kChainSec), 1u);
  EXPECT_EQ(next_delivery_deadline(ch.A()), ch.t0 + 6 * kChainSec);
  ASSERT_EQ(run_delivery_pass(ch.A(), ch.t0 + 6 * kChainSec), 1u);
  ch.mesh.flush(ch.t0 + 6 * kChainSec);
  // Consecutive seq values however late the passes ran.
  EXPECT_EQ(ch.B().delivery.observation(ch.key)->seq, 1u);
}

TEST(SensingDeliveryChain, OutcomesMapToKindStatusAndCadence) {
  struct Case {
    const char* name;
    std::optional<SensingOutcome> outcome;
    bool registered;
    AttestationKind kind;
    uint8_t status;
    std::optional<WideDuration> cadence;
  };
  // A missing outcome and a missing source look the same to the consumer: kind 3, status 2. Bare 2
  // and bare 4 keep their number in the kind but share status 2. Of these cases just the coded one
  // fills the second half of the kind, and just the sampled one carries a cadence.
  const Case cases[] = {
      {"sampled", SensingOutcome::sampled(WideDuration{1, 500'000'000}), true, {0, 0}, 0, WideDuration{1, 500'000'000}},
      {"coded", SensingOutcome::coded(0x1234), true, {1, 0x1234}, 1, std::nullopt},
      {"bare 2", SensingOutcome::bare(2), true, {2, 0}, 2, std::nullopt},
      {"bare 4", SensingOutcome::bare(4), true, {4, 0}, 2, std::nullopt},
      {"no outcome", std::nullopt, true, {3, 0}, 2, std::nullopt},
      {"no source", std::nullopt, false, {3, 0}, 2, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new chain per case keeps the stored observation and seq of one outcome out of the next.
    SensingChain ch;
    if (c.registered) {
      ch.source->outcome = c.outcome;
    } else {
      // With the source gone before the registration arrives, the stream still starts and still
      // emits, so the consumer gets a status instead of silence.
      ch.A().sources.unregister("rtt");
    }
    ch.consumer_registers(WideDuration::from_secs(2), ch.t0);
    ch.mesh.flush(ch.t0);
    ASSERT_EQ(run_delivery_pass(ch.A(), ch.t0), 1u);
    ch.mesh.flush(ch.t0);
    const SensingAttestation* a = ch.C().delivery.observation(ch.key);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->kind, c.kind);
    EXPECT_EQ(a->status, c.status);
    EXPECT_EQ(a->cadence, c.cadence);
  }
}

TEST(SensingDeliveryChain, SourceReplacedWhileSamplingVoidsTheEmission) {
  SensingChain ch;
  ch.consumer_registers(WideDuration::from_secs(2), ch.t0);
  ch.mesh.flush(ch.t0);
  auto replacement = std::make_shared<CountingSensingSource>(SensingOutcome::coded(7));
  // register_source runs inside sample() here, so a pass must not hold a non-recursive lock that
  // registration needs while it samples. The chain's own shared_ptr keeps the old source alive
  // after it is replaced.
  ch.source->on_sample = [&] { ch.A().sources.register_source("rtt", replacement); };
  // The outcome came from a source that is no longer the registered one, so the pass counts no
  // emission and queues nothing.
  EXPECT_EQ(run_delivery_pass(ch.A(), ch.t0), 0u);
  EXPECT_TRUE(ch.mesh.queued().empty());
  // The stream stays armed; the next deadline samples the new source.
  ch.source->on_sample = nullptr;
  EXPECT_EQ(run_delivery_pass(ch.A(), ch.t0 + kChainSec), 1u);
  EXPECT_EQ(replacement->calls, 1);
}

TEST(SensingDeliveryChain, StreamWithoutHoldersRetiresAtItsDeadlineUnsigned) {
  SensingChain ch;
  ch.consumer_registers(WideDuration::from_secs(2), ch.t0);
  ch.mesh.flush(ch.t0);
  // B's holdership at A lapses after its 30 s ttl.
  const Instant late = ch.t0 + 31 * kChainSec;
  // Holders are checked before sampling: the source is not asked at all, and with the one stream
  // gone there is no next deadline.
  EXPECT_EQ(run_delivery_pass(ch.A(), late), 0u);
  EXPECT_EQ(ch.A().streams->live_count(), 0u);
  EXPECT_EQ(ch.source->calls, 0);
  EXPECT_EQ(next_delivery_deadline(ch.A()), std::nullopt);
}

TEST(SensingDeliveryChain, ProviderRestartIsAcceptedAsANewIncarnation) {
  SensingChain ch;
  ch.consumer_registers(WideDuration::from_secs(2), ch.t0);
  ch.mesh.flush(ch.t0);
  run_delivery_pass(ch.A(), ch.t0);
  ch.mesh.flush(ch.t0);
  ASSERT_EQ(ch.C().delivery.observation(ch.key)->incarnation, 1000u);

  // A restarts with a later incarnation; its seq starts over at 0.
  ch.mesh.restart(ch.a, ProviderSettings{WideDuration::from_millis(50), 2000});
  ch.A().sources.register_source("rtt", ch.source);
  const Instant t1 = ch.t0 + 2 * kChainSec;
  // C registers again and B passes it upstream, which gives the restarted A a stream to emit on.
  // C's own watcher is still held from the first registration, so just the frame is repeated.
  ch.mesh.enqueue({ch.c, ch.b, kSensingRegistrationStream, subprotocol::kSensingRegistration,
                   testing::registration_bytes(ch.interest, ch.a, WideDuration::from_secs(2), WideDuration::from_secs(30))});
  ch.mesh.flush(t1 + kChainSec);  // past B's debounce
  ASSERT_EQ(run_delivery_pass(ch.A(), t1 + kChainSec), 1u);
  ch.mesh.flush(t1 + kChainSec);
  const SensingAttestation* a = ch.C().delivery.observation(ch.key);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->incarnation, 2000u);
  // Seq 0 follows a stored seq 0. The larger incarnation is what makes it news instead of a stale
  // repeat, so the gate drops nothing.
  EXPECT_EQ(a->seq, 0u);
  EXPECT_EQ(ch.C().delivery.origin_epochs().at(ch.a), (std::pair<uint64_t, uint64_t>{2000, 0}));
  EXPECT_EQ(ch.C().stats.observer_gate_drops.load(), 0u);
}

TEST(SensingDeliverSamples, OnlyTheStoredAttestationIsDelivered) {
  SensingChain ch;
  ch.consumer_registers(WideDuration::from_secs(2), ch.t0);
  ch.mesh.flush(ch.t0);
  run_delivery_pass(ch.A(), ch.t0);
  ch.mesh.flush(ch.t0);
  // Copied out of the store, so the payload check at the end does not depend on what the store
  // holds by then.
  const SensingAttestation stored = *ch.B().delivery.observation(ch.key);
  auto sample = SensingSample::from_attestation(ch.key, stored);
  ASSERT_TRUE(sample.ok());

  // The final false marks the item as not continuous, which is why it leaves on the replay stream.
  DeliveryItem current{HolderId::peer(ch.c), *sample, false};
  DeliveryItem outdated = current;
  // B stores seq 0 while this item names seq 1, and that mismatch is enough to leave it unsent.
  // What goes out for the other item is the stored attestation's own encoding.
  outdated.sample.seq += 1;
  deliver_samples(ch.B(), {outdated, current}, ch.t0);
  ASSERT_EQ(ch.mesh.queued().size(), 1u);
  EXPECT_EQ(ch.mesh.queued()[0].dest, ch.c);
  EXPECT_EQ(ch.mesh.queued()[0].stream, kSensingReplayStream);
  EXPECT_EQ(ch.mesh.queued()[0].payload, *stored.encode());
}

// A provider's delivery passes race registrations (one below its floor, so
// refusal beats are signed on the intake threads too), releases, the
// maintenance pass and a registrant's failure, all on one key. Checked
// builds abort on a lock taken out of rank; every attestation A sent
// verifies, and no two different ones share a seq: an observer would take
// that for equivocation and poison A.
TEST(SensingConcurrency, DeliveryPassesRaceTheIntakesAndPeerFailure) {
  SensingChain chain;
  constexpr int kRounds = 200;
  // Chosen by i % 3, except that every seventh event (i = 6, 13, ...) is a release. So i = 7 sends
  // the 10 ms interval, the one below A's 50 ms floor.
  const std::vector<Bytes> registrations = {
      testing::registration_bytes(chain.interest, chain.a, WideDuration::from_millis(100), WideDuration::from_secs(30)),
      testing::registration_bytes(chain.interest, chain.a, WideDuration::from_millis(10), WideDuration::from_secs(30)),
      testing::registration_bytes(chain.interest, chain.a, WideDuration::from_millis(300), WideDuration::from_secs(30)),
  };
  const Bytes release = *SensingFrame::release_of(chain.key.interest_digest, chain.a).encode();
  std::atomic<bool> go{false};
  // The threads spin here until all four have been created, so that none runs through its rounds
  // before the others exist.
  auto wait_go = [&] {
    while (!go.load()) std::this_thread::yield();
  };
  // Simulated time, one millisecond per step. The passes use at(i * 2) and reach 398 ms while the
  // other threads end at 199 ms, so A is called with instants that do not arrive in order.
  auto at = [&](int i) { return chain.t0 + std::chrono::milliseconds(i); };
  std::vector<std::thread> threads;
  for (NodeId registrant : {chain.b, chain.c}) {
    // registrant is captured by value because the loop variable ends with its iteration while the
    // thread runs on.
    threads.emplace_back([&, registrant] {
      wait_go();
      for (int i = 0; i < kRounds; ++i) {
        const ByteSpan event(i % 7 == 6 ? release : registrations[static_cast<size_t>(i) % registrations.size()]);
        on_sensing_registration_payload(chain.A(), registrant, std::span(&event, 1), at(i), 1'765'000'000);
      }
    });
  }
  threads.emplace_back([&] {
    wait_go();
    for (int i = 0; i < kRounds; ++i) (void)run_delivery_pass(chain.A(), at(i * 2));
  });
  threads.emplace_back([&] {
    wait_go();
    for (int i = 0; i < kRounds; ++i) {
      sensing_maintenance(chain.A(), at(i));
      // C fails at i = 39, 79, 119, 159 and 199 while its own intake thread may still be
      // registering, so removal races the return of the same holder.
      if (i % 40 == 39) release_failed_peer_interests(chain.A(), chain.c, at(i));
    }
  });
  go.store(true);
  // The queue is read only after every thread has been joined. Nothing is flushed in this test, so
  // all that A sent is still there.
  for (auto& t : threads) t.join();

  const EntityId a_id = chain.mesh.node(chain.a).keypair->entity_id();
  std::map<std::pair<uint64_t, uint64_t>, Bytes> by_seq;
  size_t attestations = 0;
  for (const SentFrame& f : chain.mesh.queued()) {
    if (f.from != chain.a || f.subprotocol != subprotocol::kSensingAttestation) continue;
    auto x = SensingAttestation::decode(f.payload);
    ASSERT_TRUE(x.ok());
    EXPECT_TRUE(verify_attestation(*x, a_id).ok());
    ++attestations;
    // try_emplace keeps the first payload for an incarnation and seq. Meeting the pair again is
    // fine if the bytes match, as when one attestation goes to both B and C; different bytes would
    // mean two signings under one seq.
    auto [it, fresh] = by_seq.try_emplace({x->incarnation, x->seq}, f.payload);
    if (!fresh) {
      EXPECT_EQ(it->second, f.payload) << "seq " << x->seq << " signed twice";
    }
  }
  // Without this check a run that sent nothing would pass the loop above.
  EXPECT_GT(attestations, 0u);
  EXPECT_EQ(chain.A().stats.frames_dropped.load(), 0u);
}

}  // namespace
}  // namespace zev
