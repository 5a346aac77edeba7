#include "core/announce/announcement_tables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/identity/entity.h"
#include "support/heap_in_use.h"

namespace zev {
namespace announcement_tables_test {
namespace {

using namespace std::chrono_literals;

constexpr size_t kLargestEvent = 8'104;  // the largest announcement one packet carries

// An origin's entry with a JSON form of `size` bytes (the store never reads it).
StoredAnnouncement entry(NodeId origin, uint8_t hop, uint64_t timestamp_ns, size_t size = 100,
                         uint64_t version = 1) {
  return StoredAnnouncement{origin, version, timestamp_ns, 300, hop,
                            std::make_shared<const std::string>(size, 'j')};
}

std::vector<NodeId> origins_of(const std::vector<StoredAnnouncement>& v) {
  std::vector<NodeId> out;
  for (const StoredAnnouncement& a : v) out.push_back(a.origin);
  return out;
}

// The store at its full count of the largest announcements: the replay's
// selection of 256 costs what those 256 cost, not a copy of the store.
TEST(SignedAnnouncementStore, AReplaySelectionOfAFullStoreHoldsOnlyWhatItPicked) {
  ManualClock clock;
  const Instant now = clock.now();
  const uint64_t wall_ns = unix_nanos(clock.wall_now());
  constexpr size_t kOrigins = SignedAnnouncementStore::kMaxOrigins;
  constexpr size_t kPicked = 256;
  SignedAnnouncementStore store(kOrigins,
                                kOrigins * (kLargestEvent + SignedAnnouncementStore::kEntryOverhead));
  for (size_t i = 0; i < kOrigins; ++i) {
    ASSERT_EQ(store.offer(entry(i + 1, 2, wall_ns - i, kLargestEvent), 300, now), StoreOutcome::Inserted);
  }
  ASSERT_EQ(store.size(), kOrigins);

  const size_t before = testing::heap_in_use();
  std::vector<StoredAnnouncement> picked = store.replay_set(2, now, clock.wall_now(), kPicked);
  const auto grown = static_cast<int64_t>(testing::heap_in_use()) - static_cast<int64_t>(before);
  RecordProperty("selection_heap_bytes", std::to_string(grown));

  ASSERT_EQ(picked.size(), kPicked);
  // Newest first, without the skipped origin.
  std::vector<NodeId> want = {1};
  for (NodeId o = 3; want.size() < kPicked; ++o) want.push_back(o);
  EXPECT_EQ(origins_of(picked), want);
  EXPECT_EQ(picked[0].json->size(), kLargestEvent);
  if (testing::heap_counted()) {
    constexpr int64_t kSlack = 64 << 10;
    EXPECT_LE(grown, static_cast<int64_t>(kPicked * kLargestEvent) + kSlack);
  }
}

// Direct origins are replayed before relayed ones, each newest first; what
// is past its lifetime or its TTL, and the new peer's own, stay behind.
TEST(SignedAnnouncementStore, ReplayPicksDirectOriginsFirstThenTheNewest) {
  ManualClock clock;
  const Instant now = clock.now();
  const uint64_t wall_ns = unix_nanos(clock.wall_now());
  const uint64_t s = 1'000'000'000;
  SignedAnnouncementStore store;
  store.offer(entry(10, 2, wall_ns - 1 * s), 300, now);
  store.offer(entry(11, 1, wall_ns - 50 * s), 300, now);  // direct, older
  store.offer(entry(12, 5, wall_ns - 2 * s), 300, now);
  store.offer(entry(13, 1, wall_ns - 3 * s), 300, now);   // direct
  store.offer(entry(14, 2, wall_ns - 400 * s), 300, now);  // past its TTL
  store.offer(entry(15, 2, wall_ns), 1, now);              // past its lifetime below
  store.offer(entry(16, 1, wall_ns - 4 * s), 300, now);   // the new peer's own
  const Instant later = now + 2s;

  struct Case {
    const char* name;
    size_t limit;
    std::vector<NodeId> want;
  } cases[] = {
      {"all", 256, {13, 11, 10, 12}},
      {"limited", 3, {13, 11, 10}},
      {"none", 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(origins_of(store.replay_set(16, later, clock.wall_now(), c.limit)), c.want);
  }
}

// Past its byte bound the store lets relayed origins go oldest first; a
// direct origin goes only for another direct one, and an offer for which
// no room can be made is refused and changes nothing.
TEST(SignedAnnouncementStore, ItsByteBoundPushesOutRelayedOriginsFirst) {
  ManualClock clock;
  const Instant now = clock.now();
  constexpr size_t kJson = 1'000;
  constexpr uint64_t kEntry = kJson + SignedAnnouncementStore::kEntryOverhead;
  struct Offer {
    NodeId origin;
    uint8_t hop;
    size_t size = kJson;
    uint64_t version = 1;
  };
  struct Case {
    const char* name;
    std::vector<Offer> held;  // offered in this order first
    Offer offer;
    StoreOutcome outcome;
    std::vector<NodeId> after;  // sorted
  } cases[] = {
      {"room left", {{1, 2}, {2, 2}}, {3, 2}, StoreOutcome::Inserted, {1, 2, 3}},
      {"the oldest relayed goes", {{1, 2}, {2, 2}, {3, 2}}, {4, 2}, StoreOutcome::Inserted, {2, 3, 4}},
      {"relayed go before direct", {{1, 1}, {2, 2}, {3, 1}}, {4, 2}, StoreOutcome::Inserted, {1, 3, 4}},
      {"a stranger never pushes out a direct origin", {{1, 1}, {2, 1}, {3, 1}}, {4, 3},
       StoreOutcome::Refused, {1, 2, 3}},
      {"a direct origin pushes out the oldest relayed", {{1, 2}, {2, 1}, {3, 2}}, {4, 1},
       StoreOutcome::Inserted, {2, 3, 4}},
      {"a direct origin pushes out the oldest direct", {{1, 1}, {2, 1}, {3, 1}}, {4, 1},
       StoreOutcome::Inserted, {2, 3, 4}},
      {"bigger than the whole bound", {{1, 2}}, {2, 1, 3 * kEntry}, StoreOutcome::Refused, {1}},
      {"a newer version that grows makes room among the others", {{1, 2}, {2, 2}, {3, 2}},
       {3, 2, 2 * kJson, 2}, StoreOutcome::Replaced, {2, 3}},
      {"a newer version for which no room can be made keeps the old one", {{1, 1}, {2, 1}, {3, 2}},
       {3, 2, 2 * kJson, 2}, StoreOutcome::Refused, {1, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SignedAnnouncementStore store(100, 3 * kEntry);
    uint64_t ts = unix_nanos(clock.wall_now()) - 1'000'000;
    for (const Offer& o : c.held) {
      ASSERT_EQ(store.offer(entry(o.origin, o.hop, ts++, o.size, o.version), 300, now), StoreOutcome::Inserted);
    }
    const uint64_t bytes_before = store.bytes();
    EXPECT_EQ(store.offer(entry(c.offer.origin, c.offer.hop, ts++, c.offer.size, c.offer.version), 300, now),
              c.outcome);
    std::vector<NodeId> held = origins_of(store.replay_set(0, now, clock.wall_now(), 100));
    std::sort(held.begin(), held.end());
    EXPECT_EQ(held, c.after);
    EXPECT_LE(store.bytes(), 3 * kEntry);
    if (c.outcome == StoreOutcome::Refused) {
      EXPECT_EQ(store.bytes(), bytes_before);
      EXPECT_EQ(store.refused(), 1u);
    }
  }
  // Expired entries give their bytes back.
  SignedAnnouncementStore store(100, 3 * kEntry);
  store.offer(entry(1, 2, 1, kJson), 10, now);
  store.offer(entry(2, 2, 2, kJson), 300, now);
  EXPECT_EQ(store.sweep(now + 10s), 1u);
  EXPECT_EQ(store.bytes(), kEntry);
}

// Beside each peer's window of new origins, one node-wide window: peers
// under many node ids share it; a refusal names the window spent, and a
// peer's refusal spends nothing of the node's.
TEST(NewOriginBudget, ManyPeersShareTheNodesWindow) {
  ManualClock clock;
  NewOriginBudget budget(3, 10s, 5);
  using W = NewOriginBudget::Window;
  struct Step {
    NodeId from;
    W spent;
    uint64_t count;  // of refusals of that window
  } steps[] = {
      {1, W::None, 0}, {1, W::None, 0}, {1, W::None, 0},
      {1, W::Peer, 1},  // its own window is spent, the node's is not touched
      {2, W::None, 0}, {2, W::None, 0},
      {3, W::Node, 1},  // five taken node-wide
      {2, W::Node, 2},
  };
  size_t i = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(i++);
    const NewOriginBudget::Refusal r = budget.take(s.from, clock.now());
    EXPECT_EQ(r.spent, s.spent);
    EXPECT_EQ(r.count, s.count);
  }
  EXPECT_EQ(budget.refused(), 3u);
  EXPECT_EQ(budget.refused_node_wide(), 2u);
  clock.advance(10s);
  EXPECT_EQ(budget.take(3, clock.now()).spent, W::None);
}

// Withdrawals name any destination they like: past its bound the table
// drops its oldest marks in one batch, keeping the newest three quarters,
// and a mark made again moves to the front.
TEST(UnreachableOrigins, PastItsBoundTheOldestMarksGo) {
  ManualClock clock;
  UnreachableOrigins marks(8);
  for (NodeId origin = 1; origin <= 8; ++origin) {
    marks.mark(origin, UnreachableOrigins::Mark{100, clock.now()});
    clock.advance(1s);
  }
  marks.mark(1, UnreachableOrigins::Mark{200, clock.now()});  // made again: now the newest
  clock.advance(1s);
  ASSERT_EQ(marks.size(), 8u);
  marks.mark(9, UnreachableOrigins::Mark{100, clock.now()});
  EXPECT_EQ(marks.size(), 6u);
  for (NodeId origin : {NodeId{2}, NodeId{3}, NodeId{4}}) EXPECT_EQ(marks.find(origin), std::nullopt) << origin;
  for (NodeId origin : {NodeId{5}, NodeId{6}, NodeId{7}, NodeId{8}, NodeId{9}}) {
    EXPECT_TRUE(marks.find(origin).has_value()) << origin;
  }
  ASSERT_TRUE(marks.find(1).has_value());
  EXPECT_EQ(marks.find(1)->withdrawn_by, 200u);
  marks.forget(1);
  EXPECT_EQ(marks.find(1), std::nullopt);
  EXPECT_EQ(marks.size(), 5u);
}

}  // namespace
}  // namespace announcement_tables_test
}  // namespace zev
