/*
 * Exercises the table that keeps one row per sensing key with the holders that want it, each at
 * its own interval and with its own expiry. A row's aggregate cadence is the shortest interval
 * among its holders, and upserts, floors, sweeps and releases report how it moved: changed,
 * unchanged or idle. A row goes with its last holder, while a row count per holder enforces the
 * cap. Time is passed in, so the tests choose each instant instead of waiting.
 */
#include "core/sensing/sensing_table.h"

#include <gtest/gtest.h>

namespace zev {
namespace {

constexpr auto kTableSec = std::chrono::seconds(1);

// Keys with the same digest byte share an interest digest across providers, which the scan test
// relies on.
SensingKey table_key(uint8_t digest_byte, NodeId provider, std::string capability = "room.temperature") {
  SensingKey k;
  k.capability = std::move(capability);
  k.interest_digest.bytes.fill(digest_byte);
  k.node = provider;
  return k;
}

WideDuration table_secs(uint64_t s) { return WideDuration::from_secs(s); }

class SensingTableTest : public ::testing::Test {
 protected:
  // Inserts or renews at t0; a second call for the same key and holder replaces the earlier
  // interval and expiry.
  Result<CadenceChange, HolderRefusal> hold(const SensingKey& k, HolderId h, uint64_t interval_s, uint64_t ttl_s) {
    return table.upsert_holder(k, h, table_secs(interval_s), table_secs(ttl_s), audience, t0);
  }

  // At most two rows per holder. Tests that need more put in a table with a cap of 10.
  SensingTable table{2};
  ByteArray<32> audience{};
  Instant t0 = Instant{} + std::chrono::hours(1);
};

TEST_F(SensingTableTest, HolderCapRefusesANewRowButLetsExistingRowsRenew) {
  const HolderId peer = HolderId::peer(77);
  ASSERT_TRUE(hold(table_key(1, 5), peer, 1, 30).ok());
  ASSERT_TRUE(hold(table_key(2, 5), peer, 1, 30).ok());
  // Keys 1 and 2 already fill the peer's quota of 2, so key 3 is refused before a row is made for
  // it.
  auto third = hold(table_key(3, 5), peer, 1, 30);
  ASSERT_FALSE(third.ok());
  EXPECT_EQ(third.error().kind, HolderRefusal::Kind::AtHolderCap);
  EXPECT_EQ(table.interest(table_key(3, 5)), nullptr) << "a refusal leaves no row behind";
  EXPECT_TRUE(hold(table_key(1, 5), peer, 2, 30).ok());
  EXPECT_TRUE(hold(table_key(2, 5), peer, 2, 30).ok());
  EXPECT_EQ(table.holder_row_count(peer), 2u);
  // Another holder has a quota of its own.
  EXPECT_TRUE(hold(table_key(3, 5), HolderId::peer(78), 1, 30).ok());
  // Local id 77 is not peer 77.
  EXPECT_TRUE(hold(table_key(3, 5), HolderId::local(HolderKind::LocalWatcher, 77), 1, 30).ok());
}

TEST_F(SensingTableTest, FloorRefusesShorterIntervalsAndEvictsHoldersBelowIt) {
  const SensingKey k = table_key(1, 5);
  const HolderId fast = HolderId::peer(1);
  const HolderId slow = HolderId::peer(3);
  ASSERT_EQ(*hold(k, fast, 1, 30), CadenceChange::changed(table_secs(1)));
  // The aggregate is the minimum, so a 3 s holder joining a 1 s one leaves it at 1 s.
  ASSERT_EQ(*hold(k, slow, 3, 30), CadenceChange::unchanged());

  // A 2 s floor evicts the 1 s holder and keeps the 3 s one, so the reported aggregate goes from 1
  // s to 3 s.
  FloorEviction ev = table.apply_floor(k, table_secs(2), t0);
  EXPECT_EQ(ev.evicted, std::vector<HolderId>{fast});
  EXPECT_EQ(ev.change, CadenceChange::changed(table_secs(3)));
  ASSERT_NE(table.interest(k), nullptr);
  EXPECT_EQ(table.interest(k)->cadence, table_secs(1)) << "the floor's change is reported, not stored";
  EXPECT_EQ(table.holder_row_count(fast), 0u);

  table.apply_floor(k, table_secs(5), t0);
  EXPECT_EQ(table.interest(k), nullptr) << "the last holder went with the floor";

  // The floor is stored in the row, so a row must exist to carry it: a 6 s holder brings the row
  // back and stays above the 5 s floor.
  ASSERT_TRUE(hold(k, slow, 6, 30).ok());
  table.apply_floor(k, table_secs(5), t0);
  auto below = hold(k, fast, 4, 30);
  ASSERT_FALSE(below.ok());
  EXPECT_EQ(below.error(), (HolderRefusal{HolderRefusal::Kind::BelowFloor, table_secs(5)}));
  EXPECT_TRUE(hold(k, fast, 5, 30).ok()) << "an interval equal to the floor is accepted";

  // The argument is a provider id, not a duration. Key k belongs to node 5, which merely has the
  // same number as the 5 s floor.
  table.clear_floors(6);
  EXPECT_TRUE(table.interest(k)->floor.has_value()) << "another provider's floors stay";
  table.clear_floors(5);
  EXPECT_FALSE(table.interest(k)->floor.has_value());
  EXPECT_TRUE(hold(k, fast, 1, 30).ok());
}

TEST_F(SensingTableTest, SweepReportsTheAggregateAsHoldersLapse) {
  const SensingKey k = table_key(1, 5);
  ASSERT_TRUE(hold(k, HolderId::peer(1), 3, 20).ok());
  ASSERT_TRUE(hold(k, HolderId::peer(2), 1, 10).ok());
  EXPECT_EQ(table.interest(k)->cadence, table_secs(1));

  // Peer 2 lapses at t0 + 10 s, so one nanosecond earlier there is nothing to report.
  EXPECT_TRUE(table.sweep(t0 + 10 * kTableSec - std::chrono::nanoseconds(1)).empty());
  // expires_at equal to now is no longer live.
  EXPECT_FALSE(table.live_cadence(k, t0 + 20 * kTableSec).has_value());
  // The live_cadence query above removed nothing, so both holders are still stored. This sweep
  // drops the 1 s holder, and the 3 s one sets the aggregate until t0 + 20 s.
  auto first = table.sweep(t0 + 10 * kTableSec);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].key, k);
  EXPECT_EQ(first[0].change, CadenceChange::changed(table_secs(3)));
  EXPECT_EQ(table.holder_row_count(HolderId::peer(2)), 0u);

  auto last = table.sweep(t0 + 20 * kTableSec);
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].change, CadenceChange::idle());
  EXPECT_EQ(table.interest(k), nullptr);
  EXPECT_EQ(table.row_count(), 0u);
}

TEST_F(SensingTableTest, RenewalMovesTheLapseInstant) {
  const SensingKey k = table_key(1, 5);
  const HolderId h = HolderId::peer(1);
  ASSERT_TRUE(hold(k, h, 1, 10).ok());
  // The ttl counts from the renewal: 8 s + 10 s moves the lapse from t0 + 10 s to t0 + 18 s, so
  // the sweep at 12 s finds nothing.
  ASSERT_TRUE(table.upsert_holder(k, h, table_secs(1), table_secs(10), audience, t0 + 8 * kTableSec).ok());
  EXPECT_TRUE(table.sweep(t0 + 12 * kTableSec).empty());
  EXPECT_EQ(table.holders_since(k, t0 + 12 * kTableSec), std::vector<HolderId>{h});
  EXPECT_EQ(table.find_holder(k, h)->expires_at, t0 + 18 * kTableSec);
  EXPECT_EQ(table.sweep(t0 + 18 * kTableSec).size(), 1u);
}

TEST_F(SensingTableTest, ScanReleasesTheHolderFromOneProviderOrFromAll) {
  table = SensingTable(10);
  const HolderId h = HolderId::peer(9);
  const HolderId other = HolderId::peer(10);
  for (NodeId provider : {5, 6}) {
    ASSERT_TRUE(hold(table_key(1, provider), h, 1, 30).ok());
    ASSERT_TRUE(hold(table_key(1, provider), other, 2, 30).ok());
  }
  ASSERT_TRUE(hold(table_key(2, 5), h, 1, 30).ok());

  // Provider 0 in the key is a filler, as only its digest is used. Releasing h from provider 5
  // leaves the other holder, so the aggregate goes from 1 s to 2 s.
  auto one = table.scan_interests(table_key(1, 0).interest_digest, NodeId{5}, h, t0);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].key, table_key(1, 5));
  EXPECT_EQ(one[0].change, CadenceChange::changed(table_secs(2)));
  EXPECT_TRUE(table.find_holder(table_key(1, 6), h).has_value());

  // Without a provider the scan covers every row of the digest; provider 5's row no longer has h,
  // so only provider 6's is reported.
  auto all = table.scan_interests(table_key(1, 0).interest_digest, std::nullopt, h, t0);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].key, table_key(1, 6));
  EXPECT_TRUE(table.find_holder(table_key(2, 5), h).has_value()) << "another digest is untouched";
  EXPECT_EQ(table.holder_row_count(h), 1u);

  // A holder whose release leaves the aggregate as it was is not reported.
  ASSERT_TRUE(hold(table_key(2, 5), other, 1, 30).ok());
  // Both holders ask for 1 s here, so releasing one keeps the aggregate at 1 s.
  EXPECT_TRUE(table.scan_interests(table_key(2, 0).interest_digest, std::nullopt, other, t0).empty());
}

TEST_F(SensingTableTest, PeerLossAndRemovalReleaseEveryRowAndCount) {
  table = SensingTable(10);
  const HolderId lost = HolderId::peer(4);
  // The lease has the same number as the lost peer, so the release must match the holder's kind as
  // well as its id.
  const HolderId local = HolderId::local(HolderKind::LocalLease, 4);
  ASSERT_TRUE(hold(table_key(1, 5), lost, 1, 30).ok());
  ASSERT_TRUE(hold(table_key(2, 5), lost, 1, 30).ok());
  ASSERT_TRUE(hold(table_key(2, 5), local, 4, 30).ok());

  auto changes = table.collect_for_peer(4, t0);
  // Key 1 had only the lost peer and goes idle; key 2 falls back from 1 s to the lease's 4 s.
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].change, CadenceChange::idle()) << "a removed row still reports its change";
  EXPECT_EQ(changes[1].change, CadenceChange::changed(table_secs(4)));
  EXPECT_EQ(table.holder_row_count(lost), 0u);
  EXPECT_EQ(table.row_count(), 1u);

  EXPECT_EQ(table.remove_interest(table_key(2, 5)), std::vector<HolderId>{local});
  EXPECT_EQ(table.holder_row_count(local), 0u);
  EXPECT_TRUE(table.remove_interest(table_key(2, 5)).empty());
}

TEST_F(SensingTableTest, LocalCadenceIgnoresTheLeaderRoleAndPeers) {
  table = SensingTable(10);
  const SensingKey k = table_key(1, 5);
  ASSERT_TRUE(hold(k, HolderId::local(HolderKind::Leader, 0), 1, 30).ok());
  ASSERT_TRUE(hold(k, HolderId::peer(8), 1, 30).ok());
  EXPECT_FALSE(table.live_local_cadence(k, t0).has_value());
  ASSERT_TRUE(hold(k, HolderId::local(HolderKind::LocalLease, 1), 4, 30).ok());
  // The watcher lapses at t0 + 5 s. From then on the 4 s lease is the only local holder left, even
  // though no sweep has run.
  ASSERT_TRUE(hold(k, HolderId::local(HolderKind::LocalWatcher, 1), 3, 5).ok());
  EXPECT_EQ(table.live_local_cadence(k, t0), table_secs(3));
  EXPECT_EQ(table.live_local_cadence(k, t0 + 5 * kTableSec), table_secs(4));
  EXPECT_EQ(table.live_cadence(k, t0), table_secs(1));
}

}  // namespace
}  // namespace zev
