/*
 * Feeds versioned provider records into an in-memory store and checks what it keeps, replaces,
 * expires, refuses and reports as changed. A record enters through upsert with the digests it
 * declares, which index it for providers(). Expiry or a raised floor takes it out of that index
 * but can leave a tombstone, whose version still blocks older copies. Index changes advance a
 * generation and collect in two logs, one for all audiences and one for the owner audience. Time
 * is passed in as plain numbers, and each store test holds the store's lock while it calls the
 * store.
 */
#include "core/org/scoped_discovery_store.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/log_capture.h"

namespace zev {
namespace scoped_discovery_store_test {
namespace {

// The second byte lets the capacity tests make 1024 different providers from a counter: p = 300
// becomes bytes 1 and 44.
EntityId entity(uint8_t a, uint8_t b = 0) {
  EntityId e;
  e.bytes[0] = a;
  e.bytes[1] = b;
  return e;
}

ByteArray<32> bytes32(uint8_t v) {
  ByteArray<32> b{};
  b.fill(v);
  return b;
}

// The number is stored high byte first, so digests sort in the order of their numbers and 256 does
// not collide with 0.
CapabilityDigest digest(uint16_t n) {
  CapabilityDigest d{};
  d[0] = static_cast<uint8_t>(n >> 8);
  d[1] = static_cast<uint8_t>(n);
  return d;
}

std::vector<CapabilityDigest> digests(uint16_t from, uint16_t count) {
  std::vector<CapabilityDigest> out;
  for (uint16_t i = 0; i < count; ++i) out.push_back(digest(static_cast<uint16_t>(from + i)));
  return out;
}

constexpr uint8_t kOrg = 0x0A;
constexpr uint8_t kHandle = 0x0B;

ScopedAudience owner_audience() {
  return {ScopedAudienceKind::Owner, bytes32(kOrg), bytes32(kHandle)};
}

// The handle is always the grant byte plus one, so capacity tests space their grants by 16 to keep
// scopes and handles apart.
ScopedAudience granted_audience(uint8_t grant) {
  return {ScopedAudienceKind::Granted, bytes32(grant), bytes32(static_cast<uint8_t>(grant + 1))};
}

// The descriptor's presence marks a live offer; a tombstone has none. For the owner audience the
// org is the scope itself, while granted records get the org 0x77, which the floor test uses to
// have one provider under two orgs.
ScopedRecord record(const ScopedAudience& audience, const EntityId& provider, uint64_t version,
                    uint64_t expires_at, uint32_t generation = 1) {
  ScopedRecord r;
  r.descriptor = Bytes{1, 0, 0};
  r.audience = audience;
  r.provider = provider;
  r.org = audience.kind == ScopedAudienceKind::Owner ? audience.scope : bytes32(0x77);
  r.announcement_version = version;
  r.expires_at = expires_at;
  r.cert_generation = generation;
  return r;
}

AudienceSelector selector_of(const ScopedAudience& a, const CapabilityDigest& d) {
  AudienceSelector s;
  s.kind = static_cast<uint8_t>(a.kind);
  s.scope = a.scope;
  s.audience_handle = a.audience_handle;
  s.capability_digest = d;
  return s;
}

TEST(ScopedRecordKey, LaysOutAndOrdersAsTheKeyTable) {
  const ScopedRecordKey k{granted_audience(3), entity(9)};
  const auto b = k.encode();
  // One kind byte and three 32-byte fields: the scope starts at 1, the handle at 33 and the
  // provider at 65. The handle byte is 4 because granted_audience(3) adds one.
  ASSERT_EQ(b.size(), 97u);
  EXPECT_EQ(b[0], 2);
  EXPECT_EQ(b[1], 3);
  EXPECT_EQ(b[33], 4);
  EXPECT_EQ(b[65], 9);
  EXPECT_EQ(ScopedRecordKey::decode(b), k);

  // Kind first, then scope, handle and provider; Local ignores scope and handle.
  EXPECT_LT((ScopedRecordKey{owner_audience(), entity(9)}), (ScopedRecordKey{granted_audience(0), entity(0)}));
  EXPECT_LT((ScopedRecordKey{granted_audience(1), entity(9)}), (ScopedRecordKey{granted_audience(2), entity(0)}));
  ScopedAudience l1{ScopedAudienceKind::Local, bytes32(1), bytes32(2)};
  ScopedAudience l2{ScopedAudienceKind::Local, bytes32(5), bytes32(6)};
  EXPECT_EQ((ScopedRecordKey{l1, entity(4)}), (ScopedRecordKey{l2, entity(4)}));
  // l2 has the larger scope and handle, yet its key sorts first because provider 3 is below 4: for
  // Local the provider alone decides.
  EXPECT_LT((ScopedRecordKey{l2, entity(3)}), (ScopedRecordKey{l1, entity(4)}));
}

TEST(ScopedProviderView, IsEightyBytesLittleEndian) {
  const ScopedProviderView v{entity(1, 2), bytes32(3), 0x0102030405060708ull, 9};
  const auto b = v.encode();
  // Two 32-byte ids and two 64-bit numbers: 32 + 32 + 8 + 8 = 80. The lowest byte of the first
  // number is at 64 and its highest at 71.
  ASSERT_EQ(b.size(), 80u);
  EXPECT_EQ(b[0], 1);
  EXPECT_EQ(b[32], 3);
  EXPECT_EQ(b[64], 0x08);
  EXPECT_EQ(b[71], 0x01);
  EXPECT_EQ(b[72], 9);
  EXPECT_EQ(ScopedProviderView::decode(b), v);
}

TEST(ScopedDiscoveryStore, VersionsDecideBetweenUpdateAndStale) {
  struct Case {
    const char* name;
    uint64_t first_version;
    uint64_t first_expiry;
    uint64_t sweep_at;  // 0: no sweep in between
    uint64_t second_version;
    uint64_t second_expiry;
    ScopedIngestOutcome expected;
  };
  // In the last two rows version 5 lapses at 100 and is swept at 150 before the second offer
  // arrives. The tombstone still remembers version 5, so version 4 stays out although nothing live
  // is left, while version 6 is accepted.
  const Case cases[] = {
      {"older", 5, 1000, 0, 4, 1000, ScopedIngestOutcome::Stale},
      {"equal", 5, 1000, 0, 5, 1000, ScopedIngestOutcome::Stale},
      {"newer", 5, 1000, 0, 6, 1000, ScopedIngestOutcome::Updated},
      {"older after expiry", 5, 100, 150, 4, 1000, ScopedIngestOutcome::Stale},
      {"newer revives tombstone", 5, 100, 150, 6, 1000, ScopedIngestOutcome::Updated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedDiscoveryStore store;
    // The lock is declared after the store, so it is released before the store is destroyed.
    auto lock = store.lock();
    if (c.sweep_at) {
      // An earlier, longer offer keeps the tombstone until its expiry.
      ASSERT_EQ(store.upsert(record(owner_audience(), entity(1), c.first_version - 1, 1000),
                             digests(1, 1), 10, nullptr),
                ScopedIngestOutcome::Inserted);
    }
    // The answer is Updated when the earlier offer above was made and Inserted when it was not, so
    // the test only rules out Stale.
    ASSERT_NE(store.upsert(record(owner_audience(), entity(1), c.first_version, c.first_expiry),
                           digests(1, 1), 10, nullptr),
              ScopedIngestOutcome::Stale);
    if (c.sweep_at) {
      EXPECT_EQ(store.scoped_expiry_sweep_step(c.sweep_at), 1u);
    }
    EXPECT_EQ(store.upsert(record(owner_audience(), entity(1), c.second_version, c.second_expiry),
                           digests(1, 1), c.sweep_at ? c.sweep_at : 10, nullptr),
              c.expected);
    const ScopedRecord* held = store.find({owner_audience(), entity(1)});
    ASSERT_NE(held, nullptr);
    const bool updated = c.expected == ScopedIngestOutcome::Updated;
    EXPECT_EQ(held->announcement_version, updated ? c.second_version : c.first_version);
    // A refused offer must leave the held record as it was: live if nothing was swept, and still a
    // tombstone without descriptor or index entry if it was.
    EXPECT_EQ(held->descriptor.has_value(), updated || c.sweep_at == 0);
    EXPECT_EQ(store.indexed_digests({owner_audience(), entity(1)}) != nullptr, held->descriptor.has_value());
  }
}

TEST(ScopedDiscoveryStore, ATombstoneOutlivesAShorterUpdateUntilTheLongestExpiry) {
  ScopedDiscoveryStore store;
  auto lock = store.lock();
  const ScopedRecordKey key{owner_audience(), entity(1)};
  ASSERT_EQ(store.upsert(record(owner_audience(), entity(1), 6, 1000), digests(1, 1), 10, nullptr),
            ScopedIngestOutcome::Inserted);
  ASSERT_EQ(store.upsert(record(owner_audience(), entity(1), 7, 500), digests(1, 1), 10, nullptr),
            ScopedIngestOutcome::Updated);
  // retain_until keeps the longest expiry ever accepted for the key, here max(1000, 500). Version
  // 6 could otherwise return as a valid offer between 500 and 1000, once its successor was
  // forgotten.
  EXPECT_EQ(store.find(key)->retain_until, 1000u);
  EXPECT_EQ(store.earliest_deadline(), 500u);

  EXPECT_EQ(store.scoped_expiry_sweep_step(499), 0u);
  EXPECT_TRUE(store.find(key)->descriptor.has_value());
  EXPECT_EQ(store.scoped_expiry_sweep_step(500), 1u);  // lapses at exactly 500
  ASSERT_NE(store.find(key), nullptr);
  EXPECT_FALSE(store.find(key)->descriptor.has_value());
  EXPECT_EQ(store.earliest_deadline(), std::nullopt);  // tombstones leave the deadline index
  EXPECT_EQ(store.scoped_expiry_sweep_step(999), 0u);
  EXPECT_NE(store.find(key), nullptr);
  // Tombstones count towards their audience, so they also use up its places.
  EXPECT_EQ(store.audience_count(owner_audience()), 1u);
  // The sweep returns 0 although it deletes the key: the offer was already reported as lapsed at
  // 500, and dropping a tombstone changes nothing that providers() could show.
  EXPECT_EQ(store.scoped_expiry_sweep_step(1000), 0u);
  EXPECT_EQ(store.find(key), nullptr);
  EXPECT_EQ(store.audience_count(owner_audience()), 0u);
  EXPECT_EQ(store.size(), 0u);
}

TEST(ScopedDiscoveryStore, DeclarationsAreLimitedToSixtyFourDigests) {
  ScopedDiscoveryStore store;
  auto lock = store.lock();
  EXPECT_EQ(store.upsert(record(owner_audience(), entity(1), 1, 100), digests(0, 65), 10, nullptr),
            ScopedIngestOutcome::TooManyDeclarations);
  // The refusal comes before anything is stored or logged, so both the size and the generation
  // stay at zero.
  EXPECT_EQ(store.size(), 0u);
  EXPECT_EQ(store.change_generation(), 0u);
  EXPECT_EQ(store.upsert(record(owner_audience(), entity(1), 1, 100), digests(0, 64), 10, nullptr),
            ScopedIngestOutcome::Inserted);
  ScopedRecord local = record(owner_audience(), entity(2), 1, 100);
  // Local records belong to no private audience, so the store turns them away whatever their
  // version or digests.
  local.audience.kind = ScopedAudienceKind::Local;
  EXPECT_EQ(store.upsert(local, digests(0, 1), 10, nullptr), ScopedIngestOutcome::RejectedPublic);
}

TEST(ScopedDiscoveryStore, GrantedRecordsLeaveTheLastPlacesToTheOwnerAudience) {
  ScopedDiscoveryStore store;
  auto lock = store.lock();
  // 7 grants x 1,024 providers = 7,168 granted records; grant 1 is no longer installed.
  ConsumerGrantMap installed;
  // Only the presence of a grant's key matters here, so the values can be null. Grant 1 (scope
  // byte 16) is left out on purpose and becomes the source of evictable records.
  for (uint8_t g = 2; g <= 7; ++g) installed[bytes32(static_cast<uint8_t>(g * 16))] = nullptr;
  for (uint8_t g = 1; g <= 7; ++g) {
    // Provider 0 of grant 7 expires at 50 and never had a longer offer, so pruning at 60 can
    // remove it altogether instead of leaving a tombstone.
    for (int p = 0; p < 1024; ++p) {
      ASSERT_EQ(store.upsert(record(granted_audience(static_cast<uint8_t>(g * 16)),
                                    entity(static_cast<uint8_t>(p >> 8), static_cast<uint8_t>(p)), 1,
                                    g == 7 && p == 0 ? 50 : 1000),
                             digests(1, 1), 10, &installed),
                ScopedIngestOutcome::Inserted);
    }
  }
  ASSERT_EQ(store.size(), 7168u);

  // Not yet expired, every grant installed: refused.
  ConsumerGrantMap all = installed;
  all[bytes32(16)] = nullptr;
  // Scope 0x99 appears in neither map. The grant map decides which held records may be evicted and
  // does not keep the newcomer itself out.
  const ScopedRecord newcomer = record(granted_audience(0x99), entity(0xEE), 1, 1000);
  EXPECT_EQ(store.upsert(newcomer, digests(1, 1), 10, &all), ScopedIngestOutcome::AtCapacity);
  // An owner-audience record still fits.
  EXPECT_EQ(store.upsert(record(owner_audience(), entity(0xEE), 1, 1000), digests(1, 1), 10, &all),
            ScopedIngestOutcome::Inserted);
  EXPECT_EQ(store.size(), 7169u);

  // At 60 pruning removes the granted record that lapsed at 50, which is
  // not enough (the owner record counts too); one of grant 1's records,
  // whose grant is gone, is evicted.
  EXPECT_EQ(store.upsert(newcomer, digests(1, 1), 60, &installed), ScopedIngestOutcome::Inserted);
  // Grant 7 lost the record that expired at 50, and grant 1 lost the evicted one.
  EXPECT_EQ(store.audience_count(granted_audience(112)), 1023u);
  EXPECT_EQ(store.audience_count(granted_audience(16)), 1023u);
  EXPECT_EQ(store.audience_count(granted_audience(32)), 1024u);  // installed: never evicted
  EXPECT_EQ(store.audience_count(owner_audience()), 1u);
  // The steps add up as 7169 - 1 pruned = 7168, still at the limit for granted records, then - 1
  // evicted = 7167, and + 1 newcomer = 7168.
  EXPECT_EQ(store.size(), 7168u);
}

TEST(ScopedDiscoveryStore, OwnerRecordsFillUpToEightThousandOneHundredNinetyTwo) {
  ScopedDiscoveryStore store;
  auto lock = store.lock();
  // One audience holds at most 1024 providers, so eight are needed to reach 8 x 1024 = 8192.
  // Different handles under the same scope count as separate audiences.
  for (int a = 0; a < 8; ++a) {
    ScopedAudience audience = owner_audience();
    audience.audience_handle = bytes32(static_cast<uint8_t>(a));
    for (int p = 0; p < 1024; ++p) {
      ASSERT_EQ(store.upsert(record(audience, entity(static_cast<uint8_t>(p >> 8), static_cast<uint8_t>(p)), 1, 1000),
                             digests(1, 1), 10, nullptr),
                ScopedIngestOutcome::Inserted);
    }
  }
  // The ninth audience is still empty, so it is the limit on the whole store that refuses this
  // record, not the one per audience.
  ScopedAudience ninth = owner_audience();
  ninth.audience_handle = bytes32(0x40);
  EXPECT_EQ(store.upsert(record(ninth, entity(0xFF, 0xFF), 1, 1000), digests(1, 1), 10, nullptr),
            ScopedIngestOutcome::AtCapacity);
}

TEST(ScopedDiscoveryStore, AnAudienceHoldsOneThousandTwentyFourProvidersUnlessPruningFreesOne) {
  ScopedDiscoveryStore store;
  auto lock = store.lock();
  for (int p = 0; p < 1024; ++p) {
    ASSERT_EQ(store.upsert(record(owner_audience(), entity(static_cast<uint8_t>(p >> 8), static_cast<uint8_t>(p)), 1,
                                  2000),
                           digests(1, 1), 10, nullptr),
              ScopedIngestOutcome::Inserted);
  }
  const ScopedRecord extra = record(owner_audience(), entity(0xFF, 0xFF), 1, 2000);
  // Every held record lives until 2000, so pruning at 10 finds nothing to free.
  EXPECT_EQ(store.upsert(extra, digests(1, 1), 10, nullptr), ScopedIngestOutcome::AtCapacity);
  // Provider 0 lapses at 50, but its tombstone holds the place until 2000.
  ASSERT_EQ(store.upsert(record(owner_audience(), entity(0, 0), 2, 50), digests(1, 1), 10, nullptr),
            ScopedIngestOutcome::Updated);
  EXPECT_EQ(store.upsert(extra, digests(1, 1), 60, nullptr), ScopedIngestOutcome::AtCapacity);
  // Another audience is not affected.
  EXPECT_EQ(store.upsert(record(granted_audience(5), entity(1), 1, 3000), digests(1, 1), 60, nullptr),
            ScopedIngestOutcome::Inserted);
  // The same rule seen from the other side: a newer offer with the shorter expiry 1000 does not
  // bring the release of the place forward.
  ScopedRecord shorter = record(owner_audience(), entity(0, 1), 2, 1000);
  ASSERT_EQ(store.upsert(shorter, digests(1, 1), 60, nullptr), ScopedIngestOutcome::Updated);
  // Provider 1's update kept retain_until at 2000; the pruning walk at 2000
  // removes every lapsed key and the newcomer fits.
  EXPECT_EQ(store.upsert(extra, digests(1, 1), 1999, nullptr), ScopedIngestOutcome::AtCapacity);
  // The retained keys are released at exactly 2000. The newcomer carries expiry 4000 here because
  // an offer ending at 2000 would have lapsed by then.
  EXPECT_EQ(store.upsert(record(owner_audience(), entity(0xFF, 0xFF), 1, 4000), digests(1, 1), 2000, nullptr),
            ScopedIngestOutcome::Inserted);
  // No sweep ran in this test, so upsert itself did the pruning. All 1024 old keys went at once,
  // which leaves the newcomer as the audience's only record.
  EXPECT_EQ(store.find({owner_audience(), entity(0, 0)}), nullptr);
  EXPECT_EQ(store.audience_count(owner_audience()), 1u);
  // The granted record is retained until 3000 and so survives.
  EXPECT_EQ(store.audience_count(granted_audience(5)), 1u);
}

TEST(ScopedDiscoveryStore, ChangeLogsCollapseToResyncAboveTwoHundredFiftySix) {
  struct Case {
    uint16_t changed;
    PrivateDiscoveryDrain::Kind expected;
  };
  for (const Case& c : {Case{256, PrivateDiscoveryDrain::Kind::Changes},
                        Case{257, PrivateDiscoveryDrain::Kind::Resync}}) {
    SCOPED_TRACE(c.changed);
    ScopedDiscoveryStore store;
    auto lock = store.lock();
    std::set<CapabilityDigest> list;
    for (uint16_t i = 0; i < c.changed; ++i) list.insert(digest(i));
    // The first set goes to the log of all audiences, the second to the owner's. The generation
    // advances once per call, not once per digest: 256 digests still give 1.
    store.record_changes(list, {});
    EXPECT_EQ(store.change_generation(), 1u);
    EXPECT_EQ(store.owner_change_generation(), 0u);  // an empty list advances nothing
    // Taking the changes empties the log, so the second call below finds nothing. A Resync carries
    // no digests; the reader has to reload everything.
    const PrivateDiscoveryDrain drained = store.take_changes(ScopedChangeLog::AllAudiences);
    EXPECT_EQ(drained.kind, c.expected);
    EXPECT_EQ(drained.digests.size(), c.expected == PrivateDiscoveryDrain::Kind::Changes ? 256u : 0u);
    EXPECT_EQ(store.take_changes(ScopedChangeLog::AllAudiences).kind, PrivateDiscoveryDrain::Kind::Empty);
    EXPECT_EQ(store.take_changes(ScopedChangeLog::OwnerAudience).kind, PrivateDiscoveryDrain::Kind::Empty);
  }
  // Changes accumulate across operations until one of them overflows.
  PrivateDiscoveryDrain d;
  d.merge({digest(1)});
  // Repeated digests count once, so 1 and then 1, 2 leave two entries.
  d.merge({digest(1), digest(2)});
  EXPECT_EQ(d.digests.size(), 2u);
  std::set<CapabilityDigest> many;
  // Numbers 10 to 264 are 255 new digests; with the two already held that makes 257, one above the
  // limit.
  for (uint16_t i = 10; i < 265; ++i) many.insert(digest(i));
  d.merge(many);
  EXPECT_EQ(d.kind, PrivateDiscoveryDrain::Kind::Resync);
  // A small later change must not turn Resync back into a list, since the digests dropped at the
  // overflow would then go unnoticed.
  d.merge({digest(1)});
  EXPECT_EQ(d.kind, PrivateDiscoveryDrain::Kind::Resync);
}

TEST(ScopedDiscoveryStore, OwnerChangesReachBothLogsGrantedOnlyTheFirst) {
  ScopedDiscoveryStore store;
  auto lock = store.lock();
  store.upsert(record(owner_audience(), entity(1), 1, 100), {digest(1)}, 10, nullptr);
  store.upsert(record(granted_audience(5), entity(1), 1, 100), {digest(2)}, 10, nullptr);
  // Both upserts advance the general generation, but only the owner record advances the owner's.
  EXPECT_EQ(store.change_generation(), 2u);
  EXPECT_EQ(store.owner_change_generation(), 1u);
  EXPECT_EQ(store.take_changes(ScopedChangeLog::AllAudiences).digests,
            (std::set<CapabilityDigest>{digest(1), digest(2)}));
  EXPECT_EQ(store.take_changes(ScopedChangeLog::OwnerAudience).digests,
            (std::set<CapabilityDigest>{digest(1)}));
  // A stale copy changes nothing; expiry reports the lapsed digests.
  store.upsert(record(owner_audience(), entity(1), 1, 100), {digest(1)}, 10, nullptr);
  EXPECT_EQ(store.change_generation(), 2u);
  // One step lapses both records but advances each generation just once, from 2 to 3 and from 1 to
  // 2, because the changes of a step are recorded together.
  EXPECT_EQ(store.scoped_expiry_sweep_step(100), 2u);
  EXPECT_EQ(store.change_generation(), 3u);
  EXPECT_EQ(store.owner_change_generation(), 2u);
  EXPECT_EQ(store.scoped_expiry_sweep_step(100), 0u);
  EXPECT_EQ(store.change_generation(), 3u);  // nothing changed, nothing advanced
}

TEST(ScopedDiscoveryStore, AnExhaustedGenerationFencesTheStoreAndLogsOnce) {
  // The capture has to exist before the store logs anything, or the count at the end would miss
  // the message.
  LogCapture capture;
  ScopedDiscoveryStore store;
  auto lock = store.lock();
  store.set_change_generations_for_testing(UINT64_MAX - 3, 0);
  store.record_changes({digest(1)}, {});
  EXPECT_EQ(store.change_generation(), UINT64_MAX - 2);
  EXPECT_FALSE(store.fenced());
  store.record_changes({digest(1)}, {});
  // From UINT64_MAX - 2 the counter goes straight to UINT64_MAX, which marks the fenced state. It
  // stays there on later calls: wrapping to 0 would repeat generations that readers may already
  // have seen.
  EXPECT_EQ(store.change_generation(), UINT64_MAX);
  EXPECT_TRUE(store.fenced());
  store.record_changes({digest(1)}, {});
  EXPECT_EQ(store.change_generation(), UINT64_MAX);
  EXPECT_EQ(capture.count("org scoped discovery: change-generation space exhausted; private "
                          "discovery is fenced rather than reusing a generation identity"),
            1u);
}

TEST(ScopedDiscoveryStore, RaisedFloorsRetractOnlyRecordsBelowThemUnderTheirOrg) {
  ScopedDiscoveryStore store;
  auto lock = store.lock();
  const OrgId org_a = bytes32(kOrg);
  const EntityId m = entity(1);
  // Both records name provider 1 with certificate generation 3 and differ in org, while the third
  // holds generation 4, equal to the floor set for it.
  ScopedRecord below = record(owner_audience(), m, 1, 1000, 3);
  ScopedRecord other_org = record(granted_audience(5), m, 1, 1000, 3);  // org 0x77
  ScopedRecord equal = record(owner_audience(), entity(2), 1, 1000, 4);
  store.upsert(below, {digest(1)}, 10, nullptr);
  store.upsert(other_org, {digest(2)}, 10, nullptr);
  store.upsert(equal, {digest(3)}, 10, nullptr);
  const uint64_t before = store.change_generation();
  // Emptying the owner log first means the later take shows only what the retraction reported.
  store.take_changes(ScopedChangeLog::OwnerAudience);

  EXPECT_EQ(store.retract_scoped_below_floors({}), 0u);
  EXPECT_EQ(store.change_generation(), before);
  // Only the first floor finds something to retract, 3 being below 4. The second meets an equal
  // generation, which is allowed, and the third names a provider without a record.
  const RaisedFloor floors[] = {{org_a, m, 4}, {org_a, entity(2), 4}, {org_a, entity(9), 9}};
  EXPECT_EQ(store.retract_scoped_below_floors(floors), 1u);
  EXPECT_EQ(store.change_generation(), before + 1);
  EXPECT_EQ(store.take_changes(ScopedChangeLog::OwnerAudience).digests,
            (std::set<CapabilityDigest>{digest(1)}));

  // The retracted record stays, unindexed: its own version cannot come
  // back, a newer one indexes it again.
  const ScopedRecordKey key = below.key();
  ASSERT_NE(store.find(key), nullptr);
  EXPECT_EQ(store.indexed_digests(key), nullptr);
  EXPECT_NE(store.indexed_digests(other_org.key()), nullptr);
  EXPECT_NE(store.indexed_digests(equal.key()), nullptr);
  // No floor map is passed, so the empty answer comes from the missing index entry and not from
  // filtering by floor.
  EXPECT_TRUE(store.providers(selector_of(owner_audience(), digest(1)), 10, nullptr).empty());
  EXPECT_EQ(store.retract_scoped_below_floors(floors), 0u);  // nothing left to take
  // The refusal rests on the announcement version alone: 1 is not newer than the held 1. The
  // tombstone is what keeps the retracted offer from being replayed.
  EXPECT_EQ(store.upsert(below, {digest(1)}, 10, nullptr), ScopedIngestOutcome::Stale);
  ScopedRecord renewed = record(owner_audience(), m, 2, 1000, 4);
  EXPECT_EQ(store.upsert(renewed, {digest(1)}, 10, nullptr), ScopedIngestOutcome::Updated);
  EXPECT_EQ(store.providers(selector_of(owner_audience(), digest(1)), 10, nullptr).size(), 1u);
}

TEST(ScopedDiscoveryStore, ProvidersAreTheLiveUnrevokedOffersOfOneSelector) {
  ScopedDiscoveryStore store;
  auto lock = store.lock();
  store.upsert(record(owner_audience(), entity(3), 4, 1000), {digest(1), digest(2)}, 10, nullptr);
  store.upsert(record(owner_audience(), entity(1), 9, 1000), {digest(1)}, 10, nullptr);
  store.upsert(record(owner_audience(), entity(2), 1, 50), {digest(1)}, 10, nullptr);
  store.upsert(record(owner_audience(), entity(4), 1, 1000, 2), {digest(1)}, 10, nullptr);
  store.upsert(record(granted_audience(5), entity(6), 3, 1000), {digest(1)}, 10, nullptr);
  store.upsert(record(granted_audience(5), entity(5), 3, 1000), {digest(7)}, 10, nullptr);
  store.upsert(record(granted_audience(8), entity(7), 3, 1000), {digest(1)}, 10, nullptr);

  FloorMap floors;
  // Provider 4 was stored with certificate generation 2, below this floor of 3. Providers without
  // an entry in the map are not held back.
  floors[FloorKey{bytes32(kOrg), entity(4)}] = 3;
  auto ids = [](const std::vector<ScopedProviderView>& views) {
    std::string out;
    for (const auto& v : views) out += std::to_string(v.provider.bytes[0]) + " ";
    return out;
  };
  // Sorted by provider; lapsed (2) and revoked (4) providers left out.
  const auto owner = store.providers(selector_of(owner_audience(), digest(1)), 60, &floors);
  // Provider 2 lapsed at 50 but no sweep has run, so providers() compares expiry with the given
  // time itself. The order is by provider, although 3 was stored before 1.
  EXPECT_EQ(ids(owner), "1 3 ");
  EXPECT_EQ(owner[0].announcement_version, 9u);
  EXPECT_EQ(owner[0].org, bytes32(kOrg));
  // At 10 nothing has lapsed, and a null map switches the floor check off, so providers 2 and 4
  // appear as well.
  EXPECT_EQ(ids(store.providers(selector_of(owner_audience(), digest(1)), 10, nullptr)), "1 2 3 4 ");
  EXPECT_EQ(ids(store.providers(selector_of(granted_audience(5), digest(1)), 60, &floors)), "6 ");
  // Provider 5 declares only digest 7, so it shows up here and was absent from the query for
  // digest 1.
  EXPECT_EQ(ids(store.providers(selector_of(granted_audience(5), digest(7)), 60, &floors)), "5 ");
  EXPECT_EQ(ids(store.providers(selector_of(granted_audience(9), digest(1)), 60, &floors)), "");
  ScopedAudience other_handle = owner_audience();
  // The scope still matches, but the handle is part of the audience too, so a different one finds
  // nothing.
  other_handle.audience_handle = bytes32(0x33);
  EXPECT_EQ(ids(store.providers(selector_of(other_handle, digest(1)), 60, &floors)), "");
  AudienceSelector unscoped = selector_of(owner_audience(), digest(1));
  // The selector's kind is a raw byte, so it can hold a value that names no private audience; the
  // answer is then empty even though scope, handle and digest all match.
  unscoped.kind = 0;
  EXPECT_EQ(ids(store.providers(unscoped, 60, &floors)), "");
}

}  // namespace
}  // namespace scoped_discovery_store_test
}  // namespace zev
