/*
 * Tests the bookkeeping behind sample delivery without a network: which holders a sample goes to,
 * what is stored per key and when it goes away. The interest table knows who holds a key and for
 * how long, while SensingDelivery keeps rows, holder records, observations, refusals, local
 * continuity and origin epochs. due_deliveries draws on both, so a holder must be live in the
 * table and have a record to be served. Changes in the table do not reach the records by
 * themselves; pruning brings them into line.
 */
#include "core/sensing/delivery_state.h"

#include <gtest/gtest.h>

#include "support/heap_in_use.h"

namespace zev {
namespace {

constexpr auto kS = std::chrono::seconds(1);

SensingKey delivery_key(NodeId origin = 5, uint8_t digest_byte = 1) {
  SensingKey k{"room.temperature", {}, origin};
  k.interest_digest.bytes.fill(digest_byte);
  return k;
}

// Incarnation and generation stay fixed, so within a test seq alone tells a newer attestation of a
// key from an older one.
SensingAttestation attestation_for(const SensingKey& k, uint64_t seq, uint8_t status = 0) {
  SensingAttestation a;
  a.capability = k.capability;
  a.interest_digest = k.interest_digest;
  a.origin = k.node;
  a.incarnation = 9;
  a.generation = 2;
  a.seq = seq;
  a.status = status;
  a.floor = WideDuration::from_secs(1);
  a.cadence = WideDuration::from_secs(2);
  return a;
}

SensingSample sample_of(const SensingKey& k, uint64_t seq, uint8_t status = 0) {
  // The result is dereferenced unchecked because the attestation is built from the same key, which
  // leaves no mismatch to refuse.
  return *SensingSample::from_attestation(k, attestation_for(k, seq, status));
}

TEST(SensingSample, TakesTheKeyAndRefusesAnotherKeysAttestation) {
  const SensingKey k = delivery_key();
  SensingAttestation a = attestation_for(k, 3);
  a.signature.fill(7);
  auto s = SensingSample::from_attestation(k, a);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->key(), k);
  EXPECT_EQ(s->digest, attestation_signing_digest(a));
  EXPECT_EQ(s->seq, 3u);
  EXPECT_EQ(s->cadence, WideDuration::from_secs(2));

  // With capability and digest both wrong the capability is reported, so it is compared first; the
  // digest error shows up once the capability matches.
  SensingAttestation both = a;
  both.capability = "other";
  both.interest_digest.bytes[0] ^= 1;
  EXPECT_EQ(SensingSample::from_attestation(k, both).error(), SensingSample::KeyMismatch::Capability);
  SensingAttestation digest = a;
  digest.interest_digest.bytes[0] ^= 1;
  EXPECT_EQ(SensingSample::from_attestation(k, digest).error(), SensingSample::KeyMismatch::InterestDigest);
}

class DueDeliveries : public ::testing::Test {
 protected:
  // unrecorded is in the table but gets no delivery record, which is the case where a live holder
  // is passed over. A fatal failure in SetUp keeps the test body from running.
  void SetUp() override {
    ASSERT_TRUE(table.upsert_holder(key, fast, WideDuration::from_secs(1), ttl, {}, t).ok());
    ASSERT_TRUE(table.upsert_holder(key, slow, WideDuration::from_secs(4), ttl, {}, t).ok());
    ASSERT_TRUE(table.upsert_holder(key, unrecorded, WideDuration::from_secs(1), ttl, {}, t).ok());
    delivery.ensure_row(key, WideDuration::from_secs(1), t);
    delivery.ensure_holder_record(key, fast, t);
    delivery.ensure_holder_record(key, slow, t);
  }

  // Each call changes state: an accepted sample becomes the row's last one and the holders served
  // are stamped. The order and instants of calls therefore matter, and offering the same seq twice
  // yields nothing the second time.
  std::vector<HolderId> delivered(Instant now, uint64_t seq, uint8_t status = 0, bool continuous = true) {
    std::vector<HolderId> out;
    for (const DeliveryItem& item : delivery.due_deliveries(table, now, sample_of(key, seq, status), continuous)) {
      out.push_back(item.holder);
    }
    return out;
  }

  SensingKey key = delivery_key();
  HolderId fast = HolderId::peer(21);
  HolderId slow = HolderId::peer(22);
  HolderId unrecorded = HolderId::peer(23);
  WideDuration ttl = WideDuration::from_secs(30);
  SensingTable table{8};
  SensingDelivery delivery{3};
  Instant t = Instant{} + std::chrono::hours(4);
};

TEST_F(DueDeliveries, HoldersGetSamplesAtTheirIntervalOrOnAStatusChange) {
  // Besides choosing holders, the call writes the continuity state into the table's interest row
  // as a plain number, so the table must not be treated as read-only here.
  auto first = delivery.due_deliveries(table, t, sample_of(key, 1), true);
  ASSERT_EQ(first.size(), 2u) << "a holder without a delivery record is skipped";
  EXPECT_TRUE(first[0].continuous);
  EXPECT_EQ(table.interest(key)->continuity, static_cast<uint8_t>(ContinuityState::Live));
  EXPECT_EQ(delivery.row(key)->last_sample->seq, 1u);
  EXPECT_EQ(delivery.holder_delivery_record(key, slow)->last_delivered, (std::pair<uint64_t, uint64_t>{9, 1}));

  // slow was served at t and its 4 s have not passed, so seq 2 is withheld and its record notes
  // that in suppressed.
  EXPECT_EQ(delivered(t + 1 * kS, 2), std::vector<HolderId>{fast});
  EXPECT_TRUE(delivery.holder_delivery_record(key, slow)->suppressed);
  // Status goes from 0 to 1, which overrides the pacing: fast is served half a second after its
  // last sample, slow after one and a half seconds.
  EXPECT_EQ(delivered(t + 1500 * std::chrono::milliseconds(1), 3, 1), (std::vector<HolderId>{fast, slow}))
      << "a status change reaches every holder at once";
  EXPECT_FALSE(delivery.holder_delivery_record(key, slow)->suppressed);
  // Status stays 1 this time, so the interval alone decides: 1.5 + 4 = 5.5 s is exactly one
  // interval after slow's last sample, and that instant counts as due.
  EXPECT_EQ(delivered(t + 5500 * std::chrono::milliseconds(1), 4, 1), (std::vector<HolderId>{fast, slow}));
}

TEST_F(DueDeliveries, RefusedOrUnheldSamplesDeliverNothing) {
  ASSERT_EQ(delivered(t, 1).size(), 2u);
  EXPECT_TRUE(delivered(t + 10 * kS, 1).empty()) << "the same sample again is stale";
  EXPECT_EQ(delivery.row(key)->last_sample->seq, 1u);

  // Accepting and delivering are separate. With the 30 s ttl past, seq 2 has nobody to go to but
  // still becomes the row's last sample.
  EXPECT_TRUE(delivered(t + 31 * kS, 2).empty()) << "every holder lapsed";
  EXPECT_EQ(delivery.row(key)->last_sample->seq, 2u);

  // The row is checked before the guard is touched, so samples for unknown keys cannot make the
  // guard grow.
  SensingDelivery without_row{3};
  EXPECT_TRUE(without_row.due_deliveries(table, t, sample_of(key, 1), true).empty());
  EXPECT_EQ(without_row.guard().size(), 0u) << "no row, no guard entry";
}

TEST_F(DueDeliveries, ReplayedSamplesAreNotContinuous) {
  // A replay is delivered too, but it proves no running stream, so its items are marked and the
  // table shows Pending rather than Live.
  auto items = delivery.due_deliveries(table, t, sample_of(key, 1), false);
  ASSERT_FALSE(items.empty());
  EXPECT_FALSE(items[0].continuous);
  EXPECT_EQ(table.interest(key)->continuity, static_cast<uint8_t>(ContinuityState::Pending));
}

TEST_F(DueDeliveries, PruningDropsRecordsOfHoldersNoLongerLive) {
  const HolderId watcher = HolderId::local(HolderKind::LocalWatcher, 4);
  // Three fates meet in one prune: watcher's 5 s ttl ends exactly at the prune instant, slow is
  // renewed to 60 s, and fast is released although its 30 s would still be running.
  ASSERT_TRUE(table.upsert_holder(key, watcher, WideDuration::from_secs(1), WideDuration::from_secs(5), {}, t).ok());
  delivery.ensure_holder_record(key, watcher, t);
  ASSERT_TRUE(table.upsert_holder(key, slow, WideDuration::from_secs(4), WideDuration::from_secs(60), {}, t).ok());
  table.scan_interests(key.interest_digest, key.node, fast, t);

  delivery.prune_holder_records(table, t + std::chrono::seconds(5));
  EXPECT_EQ(delivery.holder_delivery_record(key, fast), nullptr) << "released";
  EXPECT_EQ(delivery.holder_delivery_record(key, watcher), nullptr) << "lapsed";
  EXPECT_NE(delivery.holder_delivery_record(key, slow), nullptr);
  EXPECT_EQ(delivery.holder_records(), (std::vector<std::pair<SensingKey, HolderId>>{{key, slow}}));

  // With the interest gone from the table no holder counts as live, so slow's record goes even at
  // t, well inside its 60 s.
  table.remove_interest(key);
  delivery.prune_holder_records(table, t);
  EXPECT_EQ(delivery.holder_record_count(), 0u) << "the row itself is gone";
}

TEST(SensingDeliveryStores, ReplaceExistingKeysAndRefuseNewOnesAtTheCap) {
  SensingDelivery d{3};
  const Instant t = Instant{} + std::chrono::hours(1);
  // Origins 1 to kMaxStoredKeys give distinct keys, and each of the two stores has to take the
  // full number.
  for (uint32_t n = 0; n < SensingDelivery::kMaxStoredKeys; ++n) {
    const SensingKey k = delivery_key(n + 1);
    ASSERT_TRUE(d.store_observation(k, attestation_for(k, 0)));
    ASSERT_TRUE(d.store_refusal(k, attestation_for(k, 0), t));
  }
  const SensingKey fresh = delivery_key(100000);
  EXPECT_FALSE(d.store_observation(fresh, attestation_for(fresh, 0)));
  EXPECT_FALSE(d.store_refusal(fresh, attestation_for(fresh, 0), t));
  EXPECT_EQ(d.observation(fresh), nullptr);
  // Origin 7 is among the keys already stored, so this replaces an entry and needs no free place.
  // The refusal's arrival time is replaced with it, which restarts its ageing.
  const SensingKey stored = delivery_key(7);
  EXPECT_TRUE(d.store_observation(stored, attestation_for(stored, 5)));
  EXPECT_TRUE(d.store_refusal(stored, attestation_for(stored, 5), t + 1 * kS));
  EXPECT_EQ(d.observation(stored)->seq, 5u);
  EXPECT_EQ(d.refusal(stored)->arrived, t + 1 * kS);
}

// The stores are filled by peers: at the key cap with the largest
// attestations that still encode, they hold a bounded number of bytes, and
// further keys cost nothing.
TEST(SensingDeliveryStores, HoldBoundedBytesAtTheCapWithTheLargestAttestations) {
  if (!testing::heap_counted()) GTEST_SKIP() << "the sanitizer's allocator keeps its own books";
  SensingAttestation probe = attestation_for(delivery_key(), 1);
  // The numbers take large values before the length search, so the capability length found is one
  // that still encodes beside them.
  probe.kind = AttestationKind{1, 0xFFFF};
  probe.generation = probe.incarnation = probe.seq = UINT64_MAX;
  size_t longest = kMaxSensingPayload;
  // Searching down from the payload limit makes the first length that encodes the longest one; the
  // other fields take space in the payload too.
  for (;; --longest) {
    probe.capability.assign(longest, 'c');
    if (probe.encode().ok()) break;
  }
  // An encoder that refused all but tiny capabilities would make the byte bound below meaningless.
  ASSERT_GT(longest, 3800u);
  auto big_key = [&](uint32_t n) {
    // The digest byte repeats after 256 keys, so it is the origin, n + 1, that keeps the keys
    // distinct.
    SensingKey k{std::string(longest, 'c'), {}, n + 1};
    k.interest_digest.bytes.fill(static_cast<uint8_t>(n));
    return k;
  };
  auto big_attestation = [&](const SensingKey& k) {
    SensingAttestation a = probe;
    a.capability = k.capability;
    a.interest_digest = k.interest_digest;
    a.origin = k.node;
    return a;
  };
  const Instant t = Instant{} + std::chrono::hours(1);
  // Held by pointer so that reset can give the memory back while the test still measures. The
  // baseline is taken after construction and so includes the empty object.
  auto d = std::make_unique<SensingDelivery>(3);
  const size_t before = testing::heap_in_use();
  for (uint32_t n = 0; n < SensingDelivery::kMaxStoredKeys; ++n) {
    const SensingKey k = big_key(n);
    ASSERT_TRUE(d->store_observation(k, big_attestation(k)));
    ASSERT_TRUE(d->store_refusal(k, big_attestation(k), t));
  }
  const size_t full = testing::heap_in_use();
  // n continues where the first loop stopped, so no key here is a replacement and both stores must
  // refuse each one.
  for (uint32_t n = SensingDelivery::kMaxStoredKeys; n < 2 * SensingDelivery::kMaxStoredKeys; ++n) {
    const SensingKey k = big_key(n);
    ASSERT_FALSE(d->store_observation(k, big_attestation(k)));
    ASSERT_FALSE(d->store_refusal(k, big_attestation(k), t));
  }
  const size_t after = testing::heap_in_use();
  // Per stored key: the key's capability and the attestation's, plus the
  // map's node; two stores.
  const size_t per_key = 2 * longest + 1024;
  // With longest at 4000, for example, per_key is 9024 bytes, which allows 18048 bytes per key
  // over the two stores.
  EXPECT_LE(full - before, 2 * SensingDelivery::kMaxStoredKeys * per_key);
  // The heap may also have shrunk, and the unsigned difference would then wrap to a huge number,
  // hence the comparison first. Up to 64 KiB of growth is tolerated.
  EXPECT_LE(after > full ? after - full : 0, size_t{64} << 10);
  d.reset();
  EXPECT_LE(testing::heap_in_use(), before + (size_t{256} << 10));
}

TEST(SensingDeliveryRemoval, DropsOneKeysStateAndTheEpochWithTheLastStoredAttestation) {
  SensingDelivery d{3};
  const Instant t = Instant{} + std::chrono::hours(1);
  const SensingKey a = delivery_key(5, 1);
  const SensingKey b = delivery_key(5, 2);
  // Two holder records for each of two keys make four, so removing a must leave the two that
  // belong to b.
  for (const SensingKey& k : {a, b}) {
    d.ensure_row(k, WideDuration::from_secs(1), t);
    d.ensure_holder_record(k, HolderId::peer(30), t);
    d.ensure_holder_record(k, HolderId::local(HolderKind::LocalLease, 1), t);
    d.local_continuity().ensure(k, WideDuration::from_secs(1), 3, t);
    d.store_observation(k, attestation_for(k, 0));
  }
  d.store_refusal(b, attestation_for(b, 0), t);
  d.origin_epochs()[5] = {9, 2};

  // Both keys name origin 5, so its epoch has to outlive the removal of a while b's observation is
  // stored.
  d.remove_row(a);
  EXPECT_EQ(d.row(a), nullptr);
  EXPECT_EQ(d.observation(a), nullptr);
  EXPECT_EQ(d.local_continuity().get(a), nullptr);
  EXPECT_EQ(d.holder_delivery_record(a, HolderId::peer(30)), nullptr);
  EXPECT_NE(d.holder_delivery_record(b, HolderId::peer(30)), nullptr);
  EXPECT_EQ(d.holder_record_count(), 2u);
  EXPECT_TRUE(d.origin_epochs().contains(5));

  // remove_row leaves b's refusal in place, and as long as that names origin 5 the epoch stays
  // with it.
  d.remove_row(b);
  EXPECT_TRUE(d.origin_epochs().contains(5)) << "the refusal store still names the origin";
  EXPECT_NE(d.refusal(b), nullptr);
}

TEST(SensingDeliveryRefusals, ExpireOneTtlAfterArrivalWithTheirLastEpoch) {
  SensingDelivery d{3};
  const Instant t = Instant{} + std::chrono::hours(1);
  const WideDuration ttl = WideDuration::from_secs(30);
  const SensingKey old_beat = delivery_key(5, 1);
  const SensingKey fresh_beat = delivery_key(6, 1);
  const SensingKey observed = delivery_key(6, 2);
  d.store_refusal(old_beat, attestation_for(old_beat, 0), t);
  d.store_refusal(fresh_beat, attestation_for(fresh_beat, 0), t + 1 * kS);
  d.store_observation(observed, attestation_for(observed, 0));
  d.origin_epochs()[5] = {9, 2};
  d.origin_epochs()[6] = {9, 2};

  EXPECT_TRUE(d.aged_refusals(t + 30 * kS - std::chrono::nanoseconds(1), ttl).empty());
  EXPECT_TRUE(d.aged_refusals(t - 1 * kS, ttl).empty()) << "an arrival after now is age zero";
  // At t + 31 s old_beat is 31 s old and fresh_beat exactly 30 s, so an age equal to the ttl
  // already counts as aged.
  const std::vector<SensingKey> aged = d.aged_refusals(t + 31 * kS, ttl);
  EXPECT_EQ(aged, (std::vector<SensingKey>{old_beat, fresh_beat}));
  // Listing and dropping are separate steps. Dropping also clears the epoch of an origin that
  // neither store names any longer, which is true of 5 but not of 6.
  d.drop_refusals(aged);
  EXPECT_EQ(d.refusal(old_beat), nullptr);
  EXPECT_FALSE(d.origin_epochs().contains(5));
  EXPECT_TRUE(d.origin_epochs().contains(6)) << "an observation of origin 6 is still stored";
}

TEST(SensingDeliveryKeys, EveryKindOfStateMakesAKeyTracked) {
  SensingDelivery d{3};
  const Instant t = Instant{} + std::chrono::hours(1);
  const SensingKey stored = delivery_key(1), row = delivery_key(2), local = delivery_key(3), held = delivery_key(4);
  d.store_observation(stored, attestation_for(stored, 0));
  d.ensure_row(row, WideDuration::from_secs(1), t);
  d.local_continuity().ensure(local, WideDuration::from_secs(1), 3, t);
  d.ensure_holder_record(held, HolderId::peer(9), t);
  d.store_refusal(delivery_key(5), attestation_for(delivery_key(5), 0), t);
  // Each of the four keys is known through a different kind of state: an observation, a row, local
  // continuity or a holder record.
  EXPECT_EQ(d.tracked_keys(), (std::set<SensingKey>{stored, row, local, held})) << "a refusal alone is not tracked";
}

TEST(SensingDeliveryRemoval, EpochGoesWhenNoStoreNamesTheOrigin) {
  SensingDelivery d{3};
  const SensingKey a = delivery_key(5, 1);
  d.store_observation(a, attestation_for(a, 0));
  d.origin_epochs()[5] = {9, 2};
  d.origin_epochs()[6] = {1, 1};
  // The key has an observation but no row, and remove_row still clears it. Just a's own origin is
  // considered, so the epoch of origin 6 stays although nothing is stored for it.
  d.remove_row(a);
  EXPECT_FALSE(d.origin_epochs().contains(5));
  EXPECT_TRUE(d.origin_epochs().contains(6));
}

}  // namespace
}  // namespace zev
