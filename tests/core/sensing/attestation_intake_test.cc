/*
 * Runs signed attestations through node B's intake and checks what B stores, counts and forwards.
 * An accepted event has to be wanted by a holder or a watch, carry a signature that fits the
 * identity pinned for its origin, and be neither stale nor poisoned in the guard; it then updates
 * the observation and continuity and may be sent on to the registrant. Most tests step time by
 * hand from the rig's t0 and read B's counters to learn at which stage an event stopped. The last
 * test runs intake, registration, maintenance and peer failure on parallel threads against the
 * same state.
 */
#include "core/sensing/attestation_intake.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/sensing/attestation_signing.h"
#include "core/sensing/registration_intake.h"
#include "core/sensing/sensing_frame.h"
#include "core/sensing/sensing_upkeep.h"
#include "tests/core/sensing/sensing_mesh_support.h"

namespace zev {
namespace {

constexpr auto kObserverMs = std::chrono::milliseconds(1);

// Origin A signs; B holds the key for registrant D and forwards to it.
struct ObserverRig {
  testing::SensingMesh mesh;
  NodeId a = 0, b = 0, d = 0;
  SensingInterest interest;
  SensingKey key;
  Instant t0 = Instant{} + std::chrono::hours(6);

  // Gives B all it needs to accept A's attestations: one root for the three nodes, pinned
  // identities, and D as holder of the key with an interval of 1 s and a ttl of 30 s. Both numbers
  // matter later: a repeat within 1 s is withheld from D, and a refusal floor may reach 30 s but
  // not exceed it.
  ObserverRig() {
    ByteArray<32> seed{};
    seed.fill(0xA1);
    const ByteArray<32> root = EntityKeypair::from_secret(seed).entity_id().bytes;
    a = mesh.add(0xA1, root).id();
    b = mesh.add(0xB2, root).id();
    d = mesh.add(0xD4, root).id();
    mesh.pin_all();
    interest = testing::mesh_interest("rtt", a, root);
    key = testing::mesh_key(interest, a);
    const HolderId holder = HolderId::peer(d);
    EXPECT_TRUE(B().table.upsert_holder(key, holder, WideDuration::from_secs(1), WideDuration::from_secs(30),
                                        root, t0).ok());
    B().delivery.ensure_holder_record(key, holder, t0);
  }
  SensingState& B() { return *mesh.node(b).state; }

  // Builds an unsigned attestation that matches the rig's key. Tests alter fields on the result
  // before they sign it, so that the signature covers the altered content and a rejection has
  // another cause.
  SensingAttestation attestation(uint64_t incarnation, uint64_t seq, uint64_t generation = 0) {
    SensingAttestation x;
    x.interest_digest = key.interest_digest;
    x.origin = a;
    x.incarnation = incarnation;
    x.capability = key.capability;
    x.generation = generation;
    x.kind = {0, 0};
    x.cadence = WideDuration::from_millis(5);
    x.seq = seq;
    x.floor = WideDuration::from_millis(500);
    x.root = interest.audience;
    return x;
  }
  Bytes signed_bytes(const SensingAttestation& x, const EntityKeypair& by) {
    auto s = sign_attestation(by, x);
    EXPECT_TRUE(s.ok());
    return *s->encode();
  }
  Bytes signed_bytes(const SensingAttestation& x) { return signed_bytes(x, *mesh.node(a).keypair); }

  // Hands one event to B; returns what B sent.
  std::vector<testing::SentFrame> deliver(Bytes payload, Instant now, StreamId stream = kSensingLiveStream,
                                          NodeId from = 0) {
    const ByteSpan event(payload);
    // A default argument cannot name the member a, so a sender of 0 stands for A.
    on_sensing_attestation_payload(B(), from == 0 ? a : from, stream, std::span(&event, 1), now);
    // The queue is copied and then emptied, so each call returns only the frames its own event
    // caused.
    std::vector<testing::SentFrame> out = mesh.queued();
    mesh.drop_queued();
    return out;
  }
};

// Every case must leave no observation, epoch or guard entry. The counter separates two kinds of
// rejection: events nobody asked for and events from an unpinned origin leave frames_dropped at 0,
// while the other cases raise it to 1.
TEST(SensingAttestationIntake, HostileInputIsDroppedAndChangesNothing) {
  struct Case {
    const char* name;
    Bytes (*payload)(ObserverRig&);
    StreamId stream;
    uint64_t dropped;  // frames_dropped
  };
  const Case cases[] = {
      {"stream 0x1C03", [](ObserverRig& o) { return o.signed_bytes(o.attestation(1, 0)); }, 0x1C03, 1},
      {"empty", [](ObserverRig&) { return Bytes{}; }, kSensingLiveStream, 1},
      {"4097 bytes", [](ObserverRig& o) {
         Bytes b = o.signed_bytes(o.attestation(1, 0));
         b.resize(4097, 0);
         return b;
       }, kSensingLiveStream, 1},
      {"unsolicited", [](ObserverRig& o) {
         SensingAttestation x = o.attestation(1, 0);
         x.capability = "other";
         return o.signed_bytes(x);
       }, kSensingLiveStream, 0},
      {"unpinned origin", [](ObserverRig& o) {
         o.mesh.node(o.b).port->pins.erase(o.a);
         return o.signed_bytes(o.attestation(1, 0));
       }, kSensingLiveStream, 0},
      {"origin not derived from the pin", [](ObserverRig& o) {
         // A valid signature, but the identity pinned for the origin's id
         // derives another node id.
         o.mesh.node(o.b).port->pins[o.a] = o.mesh.node(o.d).keypair->entity_id();
         return o.signed_bytes(o.attestation(1, 0));
       }, kSensingLiveStream, 1},
      {"bad signature", [](ObserverRig& o) {
         Bytes b = o.signed_bytes(o.attestation(1, 0));
         b[b.size() - 1] ^= 1;
         return b;
       }, kSensingLiveStream, 1},
      {"refusal floor zero", [](ObserverRig& o) {
         SensingAttestation x = o.attestation(1, 0);
         x.kind = {5, 0};
         x.cadence.reset();
         x.floor = WideDuration::zero();
         return o.signed_bytes(x);
       }, kSensingLiveStream, 1},
      {"refusal floor above the ttl", [](ObserverRig& o) {
         SensingAttestation x = o.attestation(1, 0);
         x.kind = {5, 0};
         x.cadence.reset();
         // Just past D's ttl of 30 s; a floor of exactly 30 s is accepted in the refusal beat test
         // below.
         x.floor = WideDuration{30, 1};
         return o.signed_bytes(x);
       }, kSensingLiveStream, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh rig for each case, because some cases change B's pins and the counters are compared
    // as absolute values.
    ObserverRig o;
    const auto sent = o.deliver(c.payload(o), o.t0, c.stream);
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(o.B().delivery.observation(o.key), nullptr);
    EXPECT_TRUE(o.B().delivery.origin_epochs().empty());
    // A guard entry left by a rejected event could make a genuine attestation with the same
    // incarnation and seq look stale or equivocal.
    EXPECT_FALSE(o.B().guard.entry(o.a, o.key.interest_digest).has_value());
    EXPECT_EQ(o.B().stats.frames_dropped.load(), c.dropped);
  }
}

TEST(SensingAttestationIntake, EquivocationPoisonsTheIncarnation) {
  ObserverRig o;
  EXPECT_EQ(o.deliver(o.signed_bytes(o.attestation(5, 1)), o.t0).size(), 1u);
  // The same attestation again is stale.
  EXPECT_TRUE(o.deliver(o.signed_bytes(o.attestation(5, 1)), o.t0 + kObserverMs).empty());
  // observer_gate_drops counts validly signed attestations that are stale or belong to a poisoned
  // incarnation; the equivocating twin below is counted in frames_dropped instead.
  EXPECT_EQ(o.B().stats.observer_gate_drops.load(), 1u);
  // Same (incarnation, seq), different content: equivocation.
  SensingAttestation twin = o.attestation(5, 1);
  // The twin is signed by A as well, so its signature holds and only the comparison with the
  // content already seen for (5, 1) can expose it.
  twin.status = 2;
  twin.kind = {2, 0};
  twin.cadence.reset();
  EXPECT_TRUE(o.deliver(o.signed_bytes(twin), o.t0 + 2 * kObserverMs).empty());
  EXPECT_EQ(o.B().stats.frames_dropped.load(), 1u);
  ASSERT_TRUE(o.B().guard.entry(o.a, o.key.interest_digest)->poisoned);
  // Later seqs of that incarnation are poisoned; a newer incarnation passes.
  EXPECT_TRUE(o.deliver(o.signed_bytes(o.attestation(5, 2)), o.t0 + 3 * kObserverMs).empty());
  EXPECT_EQ(o.B().stats.observer_gate_drops.load(), 2u);
  // Seq may start again at 0 under a newer incarnation. The delivery comes 2 s after t0, beyond
  // D's 1 s interval, so the frame is not withheld.
  EXPECT_EQ(o.deliver(o.signed_bytes(o.attestation(6, 0)), o.t0 + 2000 * kObserverMs).size(), 1u);
  EXPECT_EQ(o.B().delivery.observation(o.key)->incarnation, 6u);
}

// Remembering verified signatures must not let anything but the very same
// signed bytes, from the same pinned identity, skip the verification.
TEST(SensingAttestationIntake, OnlyTheSameSignedBytesSkipTheVerification) {
  ObserverRig o;
  const Bytes good = o.signed_bytes(o.attestation(5, 1));
  EXPECT_EQ(o.deliver(good, o.t0).size(), 1u);
  EXPECT_EQ(o.B().verified.size(), 1u);

  // Same attestation, one signature bit off: verified, and refused.
  Bytes forged = good;
  forged[forged.size() - 1] ^= 1;
  EXPECT_TRUE(o.deliver(forged, o.t0 + kObserverMs).empty());
  EXPECT_EQ(o.B().stats.frames_dropped.load(), 1u);

  // The same bytes again pass the signature check and stop at the guard.
  EXPECT_TRUE(o.deliver(good, o.t0 + 2 * kObserverMs).empty());
  // Unchanged at 1, which shows that the repeat was not refused for its signature; the gate
  // counter below rises instead.
  EXPECT_EQ(o.B().stats.frames_dropped.load(), 1u);
  EXPECT_EQ(o.B().stats.observer_gate_drops.load(), 1u);

  // Once another identity is pinned for the origin, the remembered bytes are
  // checked against it and refused.
  o.mesh.node(o.b).port->pins[o.a] = o.mesh.node(o.d).keypair->entity_id();
  EXPECT_TRUE(o.deliver(good, o.t0 + 3 * kObserverMs).empty());
  EXPECT_EQ(o.B().stats.frames_dropped.load(), 2u);
  // Neither the forged bytes nor those refused under the new pin were added.
  EXPECT_EQ(o.B().verified.size(), 1u);
}

TEST(SensingAttestationIntake, EpochResetsAndStaleEpochs) {
  ObserverRig o;
  o.deliver(o.signed_bytes(o.attestation(4, 0, 9)), o.t0);
  {
    // Clears the reset reason before the steps, so that the reasons checked below come from the
    // steps and not from the first delivery.
    SensingContinuity& c = o.B().delivery.local_continuity().entry(o.key, WideDuration::from_secs(1), 3, o.t0);
    c.reset_reason = 0;
  }
  struct Step {
    uint64_t incarnation, generation, seq;
    bool admitted;
    uint8_t reason;
  };
  // Epochs compare by incarnation first, then generation. After (4, 9), (5, 0) is newer despite
  // its lower generation, and (5, 1) is newer again. The last step returns to (5, 0): its seq of 2
  // is the highest so far, yet it is dropped and the reset reason stays as it was.
  const Step steps[] = {
      {5, 0, 0, true, SensingContinuity::kNewIncarnation},
      {5, 1, 1, true, SensingContinuity::kNewGeneration},
      {5, 0, 2, false, SensingContinuity::kNewGeneration},  // older epoch
  };
  uint64_t stale = 0;
  Instant t = o.t0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.seq);
    t += std::chrono::seconds(2);
    o.deliver(o.signed_bytes(o.attestation(s.incarnation, s.seq, s.generation)), t);
    if (!s.admitted) ++stale;
    EXPECT_EQ(o.B().stats.stale_epoch_drops.load(), stale);
    EXPECT_EQ(o.B().delivery.local_continuity().get(o.key)->reset_reason, s.reason);
  }
  EXPECT_EQ(o.B().delivery.origin_epochs().at(o.a), (std::pair<uint64_t, uint64_t>{5, 1}));
}

TEST(SensingAttestationIntake, ForwardsOnTheStreamTheContinuityEarns) {
  ObserverRig o;
  // A replayed first observation is not continuous: forwarded as a replay.
  auto sent = o.deliver(o.signed_bytes(o.attestation(1, 0)), o.t0, kSensingReplayStream);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].stream, kSensingReplayStream);
  // A live one is.
  sent = o.deliver(o.signed_bytes(o.attestation(1, 1)), o.t0 + std::chrono::seconds(1));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].stream, kSensingLiveStream);
  EXPECT_EQ(o.B().stats.forwarded_observations.load(), 2u);

  // Within D's interval and with the same status: withheld; a status change
  // goes through at once.
  EXPECT_TRUE(o.deliver(o.signed_bytes(o.attestation(1, 2)), o.t0 + std::chrono::milliseconds(1200)).empty());
  SensingAttestation changed = o.attestation(1, 3);
  changed.status = 2;
  changed.kind = {4, 0};
  changed.cadence.reset();
  EXPECT_EQ(o.deliver(o.signed_bytes(changed), o.t0 + std::chrono::milliseconds(1300)).size(), 1u);
}

// A refusal beat ends the registration in both directions: B passes the beat to D, drops its own
// row for the key, and sends A a frame on the registration subprotocol.
TEST(SensingAttestationIntake, RefusalBeatEvictsAndTellsTheRegistrantsThenReleases) {
  ObserverRig o;
  SensingAttestation beat = o.attestation(1, 0);
  beat.kind = {5, 0};
  beat.status = 2;
  beat.cadence.reset();
  beat.floor = WideDuration::from_secs(30);  // equal to the ttl: accepted
  const Bytes bytes = o.signed_bytes(beat);
  const auto sent = o.deliver(bytes, o.t0);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].dest, o.d);
  // The bytes must be relayed as received, since A's signature belongs to them and B cannot sign
  // for A.
  EXPECT_EQ(sent[0].payload, bytes);  // unchanged
  EXPECT_EQ(sent[1].dest, o.a);
  EXPECT_EQ(sent[1].subprotocol, subprotocol::kSensingRegistration);
  EXPECT_EQ(o.B().table.row_count(), 0u);
  // The refusal is kept although the row it answered is gone.
  ASSERT_NE(o.B().delivery.refusal(o.key), nullptr);
}

TEST(SensingAttestationIntake, WatchJustifiesOnlyItsOwnerRootsSignatures) {
  ObserverRig o;
  const SensingInterest watched = testing::mesh_interest("temp", o.a, o.interest.audience);
  const SensingKey wkey = testing::mesh_key(watched, o.a);
  // The watch is the only reason for B to accept this key, as the rig registers D for another one.
  o.B().watches.put({wkey.capability, wkey.interest_digest},
                    Watch{o.mesh.node(o.a).keypair->entity_id(), WideDuration::from_secs(1), o.t0 + std::chrono::seconds(10)});
  SensingAttestation x = o.attestation(1, 0);
  x.capability = wkey.capability;
  x.interest_digest = wkey.interest_digest;
  o.deliver(o.signed_bytes(x), o.t0);
  EXPECT_NE(o.B().delivery.observation(wkey), nullptr);
  EXPECT_NE(o.B().delivery.local_continuity().get(wkey), nullptr);

  // Another owner root: refused, and without a holder nothing else happens.
  o.B().watches.put({wkey.capability, wkey.interest_digest},
                    Watch{o.mesh.node(o.d).keypair->entity_id(), WideDuration::from_secs(1), o.t0 + std::chrono::seconds(10)});
  // A new seq keeps the guard from rejecting the event as stale, so the changed owner is what
  // refuses it.
  x.seq = 1;
  o.deliver(o.signed_bytes(x), o.t0 + std::chrono::seconds(1));
  EXPECT_EQ(o.B().stats.watch_justification_refusals.load(), 1u);
  // Still the observation from the first delivery; the refused one had seq 1.
  EXPECT_EQ(o.B().delivery.observation(wkey)->seq, 0u);
}

// Intakes on several threads, the maintenance pass and peer failure on one
// key set: the ranked locks never cross (checked builds abort on a wrong
// order) and every admitted attestation is stored or superseded.
TEST(SensingConcurrency, IntakesUpkeepAndPeerFailureShareTheLocks) {
  ObserverRig o;
  constexpr uint64_t kPerThread = 200;
  std::vector<Bytes> runs[2];
  // Even seqs go to one thread and odd ones to the other. Each thread sends its own in rising
  // order, but their interleaving makes some arrive after a higher seq. Signing them here keeps
  // that work out of the contended part.
  for (uint64_t seq = 0; seq < 2 * kPerThread; ++seq) runs[seq % 2].push_back(o.signed_bytes(o.attestation(1, seq)));
  std::vector<Bytes> registrations;
  for (int k = 0; k < 4; ++k) {
    registrations.push_back(testing::registration_bytes(o.interest, o.a, WideDuration::from_secs(1 + k),
                                                        WideDuration::from_secs(30)));
  }
  const Bytes release = *SensingFrame::release_of(o.key.interest_digest, o.a).encode();
  // Holds the threads back until all have been created, so that their loops overlap.
  std::atomic<bool> go{false};
  auto wait_go = [&] {
    while (!go.load()) std::this_thread::yield();
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      wait_go();
      for (uint64_t i = 0; i < kPerThread; ++i) {
        const ByteSpan event(runs[t][i]);
        on_sensing_attestation_payload(o.B(), o.a, kSensingLiveStream, std::span(&event, 1),
                                       o.t0 + std::chrono::milliseconds(i));
      }
    });
  }
  threads.emplace_back([&] {
    wait_go();
    for (uint64_t i = 0; i < kPerThread; ++i) {
      // Every fifth turn releases the key and the others register it with an interval of 1 to 4 s,
      // so the holder keeps coming and going while attestations arrive.
      const ByteSpan event(i % 5 == 4 ? release : registrations[i % 4]);
      on_sensing_registration_payload(o.B(), o.d, std::span(&event, 1), o.t0 + std::chrono::milliseconds(i), 0);
    }
  });
  threads.emplace_back([&] {
    wait_go();
    for (uint64_t i = 0; i < kPerThread; ++i) {
      sensing_maintenance(o.B(), o.t0 + std::chrono::milliseconds(i));
      // Happens four times in 200 turns, at i = 49, 99, 149 and 199.
      if (i % 50 == 49) release_failed_peer_interests(o.B(), o.d, o.t0 + std::chrono::milliseconds(i));
    }
  });
  go.store(true);
  for (auto& t : threads) t.join();
  o.mesh.drop_queued();

  // Every attestation was judged once: stored, stale, or unsolicited while
  // the key had no holder.
  const auto entry = o.B().guard.entry(o.a, o.key.interest_digest);
  if (entry) {
    // Each seq was signed with one content only, so a poisoned entry would mean that the guard
    // mixed up concurrent updates.
    EXPECT_FALSE(entry->poisoned);
  }
  // Stale and unsolicited attestations do not count here, and all the events were well formed, so
  // any drop would be an error.
  EXPECT_EQ(o.B().stats.frames_dropped.load(), 0u);
}

}  // namespace
}  // namespace zev
