/*
 * Drives the fold, an index of capability entries keyed by a key word and a publisher, through
 * insertion, replacement, refusal, expiry and removal. A payload enters through apply_payload,
 * which reports an outcome or a refusal, and later passes of expire take out what is due on a
 * manual clock, so no test waits. The tests then compare entries, counters, the change version,
 * per-publisher stamps and recorded events, which have to agree after each step and stay put when
 * nothing changed. The memory tests first measure a probe fold and use its byte count as the
 * bound. The last one compares that count with the real heap.
 */
#include "core/capabilities/capability_fold.h"

#include <gtest/gtest.h>

#include <limits>

#include "support/heap_in_use.h"

namespace zev {
namespace {

// Keeps events in arrival order so that tests can check their number and their text. The fixture
// holds a shared pointer to it, so the record outlives a fold that make replaces.
class RecordingObserver : public FoldObserver {
 public:
  std::vector<FoldEvent> events;
  void on_event(const FoldEvent& e) override { events.push_back(e); }
};

// The key word keeps its default, so these entries are found under {0, publisher}. Passing no
// lifetime leaves the choice to the fold, which then expires the entry after 60 s.
CapabilityPayload payload(NodeId publisher, uint64_t generation, std::vector<std::string> tags = {"a"},
                          std::optional<uint32_t> ttl = 300) {
  CapabilityPayload p;
  p.publisher = publisher;
  p.generation = generation;
  p.ttl_secs = ttl;
  for (auto& t : tags) p.attributes.tags.push_back(std::make_shared<const std::string>(std::move(t)));
  return p;
}

// The clock is declared before the fold, so it is destroyed after it; the fold is built over that
// clock and should not outlive it.
struct FoldFixture : ::testing::Test {
  ManualClock clock;
  std::shared_ptr<RecordingObserver> observer = std::make_shared<RecordingObserver>();
  std::unique_ptr<CapabilityFold> fold;
  void SetUp() override { make({}); }
  // A test calls this again to swap in a fold with tighter limits. The old fold and its entries
  // go, while the clock and the events recorded so far stay.
  void make(CapabilityFold::Limits limits) {
    fold = std::make_unique<CapabilityFold>(clock, limits);
    fold->observer().install(observer);
  }
  // Suits payloads that must be admitted. A refusal fails the test and is handed back as Stale, so
  // tests that expect a refusal call apply_payload themselves.
  ApplyOutcome apply(CapabilityPayload p) {
    auto r = fold->apply_payload(std::move(p));
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? *r : ApplyOutcome::Stale;
  }
  // The argument is a step from the present time, not a point in time, so calls add up: 59 s and
  // then 1 s make a pass at 60 s.
  ExpiryPass pass_at(Duration after) {
    clock.advance(after);
    return fold->expire(clock.now());
  }
};

TEST_F(FoldFixture, GenerationsDecideLastWriterWins) {
  struct Step {
    uint64_t generation;
    ApplyOutcome want;
  };
  // An equal generation is as stale as a lower one, so a repeated announcement changes nothing.
  // Generations 5, 5, 4, 6 give one insert, two rejections and one replacement.
  for (Step s : {Step{5, ApplyOutcome::Inserted}, Step{5, ApplyOutcome::Stale}, Step{4, ApplyOutcome::Stale},
                 Step{6, ApplyOutcome::Replaced}}) {
    SCOPED_TRACE(s.generation);
    EXPECT_EQ(apply(payload(9, s.generation)), s.want);
  }
  EXPECT_EQ(fold->stats().inserted.load(), 1u);
  EXPECT_EQ(fold->stats().replaced.load(), 1u);
  EXPECT_EQ(fold->stats().rejected.load(), 2u);
  EXPECT_EQ(fold->find_entry({0, 9})->generation, 6u);

  // Generation 0 is an error and not a stale outcome. It is added to the same rejected counter,
  // which goes from 2 to 3, but neither kind raises an event.
  auto zero = fold->apply_payload(payload(77, 0));
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error().message(), "invalid generation 0 from publisher 77");
  EXPECT_EQ(fold->stats().rejected.load(), 3u);
  EXPECT_TRUE(observer->events.empty());
}

TEST_F(FoldFixture, UnsignedPayloadNeverReplacesASignedEntry) {
  auto signed_p = payload(9, 1);
  signed_p.attributes.is_signed = true;
  EXPECT_EQ(apply(std::move(signed_p)), ApplyOutcome::Inserted);
  // Generation 2 is newer than the held 1 and is still turned away, because being signed weighs
  // more than the generation. Only another signed payload gets through.
  EXPECT_EQ(apply(payload(9, 2)), ApplyOutcome::Stale);
  auto newer = payload(9, 3);
  newer.attributes.is_signed = true;
  EXPECT_EQ(apply(std::move(newer)), ApplyOutcome::Replaced);
}

TEST_F(FoldFixture, PerEntryLimitsAreRefusedBeforeTheIndex) {
  std::vector<std::string> max_tags;
  // Each tag starts with its own number and is padded to exactly 256 bytes, so the payload meets
  // both caps at once, the tag count and the tag length, with no duplicates to lower the count.
  for (int i = 0; i < 8192; ++i) {
    std::string t = std::to_string(i);
    max_tags.push_back(t + std::string(256 - t.size(), 'x'));
  }
  EXPECT_EQ(apply(payload(1, 1, max_tags)), ApplyOutcome::Inserted);
  auto too_many = max_tags;
  too_many.push_back("one more");
  auto r = fold->apply_payload(payload(2, 1, too_many));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "payload from publisher 2 refused: 8193 tags, over the cap of 8192");
  // Publisher 255 shows that the event key is written in hex, as node:0xff. The offending tag is
  // reported as 2 because positions count from zero.
  r = fold->apply_payload(payload(255, 1, {"a", "b", std::string(257, 'c')}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().refusal, TagBudgetError::tag_too_long(2, 257, 256));
  ASSERT_EQ(observer->events.size(), 2u);
  EXPECT_EQ(observer->events[1].name, "payload-limit-rejected");
  EXPECT_EQ(observer->events[1].key, "node:0xff");
  EXPECT_EQ(observer->events[1].detail, "tag 2 is 257 bytes, over the cap of 256");
  EXPECT_EQ(fold->stats().payload_limit_rejections.load(), 2u);
}

TEST_F(FoldFixture, ExpiryOnTheInjectedClock) {
  EXPECT_EQ(apply(payload(1, 5, {"a"}, std::nullopt)), ApplyOutcome::Inserted);  // 60 s
  EXPECT_EQ(apply(payload(2, 5, {"a"}, 120)), ApplyOutcome::Inserted);
  const uint64_t version = fold->changes().version();
  // At 59 s the default lifetime has a second to run. One second later, at exactly 60 s, the entry
  // is due, so the deadline itself counts as expired.
  EXPECT_EQ(pass_at(std::chrono::seconds(59)).removed, 0u);
  EXPECT_EQ(fold->changes().version(), version);  // nothing removed, no change
  EXPECT_EQ(pass_at(std::chrono::seconds(1)).removed, 1u);
  EXPECT_FALSE(fold->find_entry({0, 1}));
  EXPECT_EQ(fold->changes().version(), version + 1);
  // A key that left the fold starts again: a lower generation inserts.
  EXPECT_EQ(apply(payload(1, 2)), ApplyOutcome::Inserted);
  EXPECT_EQ(fold->stats().expired.load(), 1u);
  EXPECT_EQ(fold->stats().live.load(), 2u);
}

TEST_F(FoldFixture, ManyDueEntriesGoInBatchesWithOneChange) {
  // The remainder by 7 leaves seven distinct tag texts for 2500 entries, so the interned count
  // shows sharing. It falls to zero once the last entry using a text is gone.
  for (NodeId p = 1; p <= 2500; ++p) apply(payload(p, 1, {"t" + std::to_string(p % 7)}, 10));
  EXPECT_EQ(fold->interned_tags(), 7u);
  const uint64_t version = fold->changes().version();
  ExpiryPass pass = pass_at(std::chrono::seconds(10));
  EXPECT_EQ(pass.removed, 2500u);
  EXPECT_EQ(pass.batches, 3u);  // 1024, 1024, 452
  // The version moves once for the whole pass and not once for each of the three batches, so a
  // watcher sees a single change.
  EXPECT_EQ(fold->changes().version(), version + 1);
  EXPECT_EQ(fold->stats().expired.load(), 2500u);
  EXPECT_EQ(fold->size(), 0u);
  EXPECT_EQ(fold->interned_tags(), 0u);
  EXPECT_EQ(fold->stats().interned_tags.load(), 0u);
}

TEST_F(FoldFixture, EmptyPassAndLongStall) {
  ExpiryPass empty = pass_at(std::chrono::seconds(1));
  // A pass with nothing to do is still counted as a pass.
  EXPECT_EQ(empty.visited, 0u);
  EXPECT_EQ(fold->stats().expiry_passes.load(), 1u);
  // An entry whose slot a walk of 4800 ticks would visit twice.
  apply(payload(1, 1, {"a"}, 1800));
  // The entry lives 1800 s, so after ten minutes it is looked at but not due. One visit shows that
  // the pass does not go round the same slot again after a long pause.
  ExpiryPass stalled = pass_at(std::chrono::minutes(10));
  EXPECT_EQ(stalled.visited, 1u);
  EXPECT_EQ(stalled.removed, 0u);
}

TEST_F(FoldFixture, RefusedReplacementChangesNothing) {
  // The tags "a" and "b" fill the cap of two. Replacing {"a"} with {"a", "c"} would add one new
  // text while "a" stays in use, making three, so the replacement is refused.
  make({.tag_cap = 2});
  apply(payload(1, 1, {"a"}));
  apply(payload(2, 1, {"b"}));
  const auto stamp = fold->change_stamp(1);
  const uint64_t stamp_before = stamp->load();
  // These copies and the stamp value are taken before the attempt, so that the generation,
  // deadline, slot and stamp can each be shown to be unchanged after the refusal.
  const auto before = *fold->find_entry({0, 1});
  const auto slot = fold->slot_of({0, 1});
  auto r = fold->apply_payload(payload(1, 2, {"a", "c"}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "payload from publisher 1 refused: tag budget: 1 new tags / 1 bytes would exceed 2 tags / "
            "67108864 bytes (live 2 / 2)");
  EXPECT_EQ(observer->events.back().name, "payload-budget-rejected");
  const auto after = *fold->find_entry({0, 1});
  EXPECT_EQ(after.generation, before.generation);
  EXPECT_EQ(after.expires_at, before.expires_at);
  EXPECT_EQ(fold->slot_of({0, 1}), slot);
  EXPECT_EQ(fold->lookup({.tags = {"a"}}).size(), 1u);
  EXPECT_EQ(stamp->load(), stamp_before);
  // Dropping "a" for "c" frees "a": admitted at the cap.
  EXPECT_EQ(apply(payload(1, 3, {"c"})), ApplyOutcome::Replaced);
  EXPECT_GT(stamp->load(), stamp_before);
}

// When a replacement carries the same tags, the entry keeps its slot and just its deadline moves.
// The lifetime goes from 30 s to 600 s, so the pass at 31 s must not act on the old deadline.
TEST_F(FoldFixture, SameContentReplacementMovesOnlyTheWheelNode) {
  apply(payload(1, 1, {"a", "b"}, 30));
  const auto slot = fold->slot_of({0, 1});
  EXPECT_EQ(apply(payload(1, 2, {"a", "b"}, 600)), ApplyOutcome::Replaced);
  EXPECT_EQ(fold->slot_of({0, 1}), slot);
  EXPECT_EQ(pass_at(std::chrono::seconds(31)).removed, 0u);
  EXPECT_EQ(fold->lookup({.tags = {"a", "b"}}).size(), 1u);
}

TEST_F(FoldFixture, MemoryAPeerCanClaimIsBounded) {
  // Publisher 1 is stopped at its own limit of two keys while one of the three slots is still
  // free, so one peer cannot fill the fold. After publisher 2 takes that slot, publisher 3 meets
  // the limit of the whole fold. Both refusals count as budget rejections.
  make({.entries = 3, .keys_per_publisher = 2});
  auto keyed = [](NodeId pub, uint64_t word) {
    auto p = payload(pub, 1);
    p.key_word = word;
    return p;
  };
  EXPECT_EQ(apply(keyed(1, 1)), ApplyOutcome::Inserted);
  EXPECT_EQ(apply(keyed(1, 2)), ApplyOutcome::Inserted);
  auto third = fold->apply_payload(keyed(1, 3));
  ASSERT_FALSE(third.ok());
  EXPECT_EQ(third.error().refusal, TagBudgetError::index_full(2));
  EXPECT_EQ(apply(keyed(2, 1)), ApplyOutcome::Inserted);
  auto full = fold->apply_payload(keyed(3, 1));
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().message(), "payload from publisher 3 refused: index full: all 3 entry slots are occupied");
  EXPECT_EQ(fold->stats().payload_budget_rejections.load(), 2u);
}

TEST_F(FoldFixture, FloorRetractsOnlyProjectionsOfItsOrgBelowTheFloor) {
  ByteArray<32> org_a{};
  org_a.fill(0xA1);
  ByteArray<32> org_b{};
  org_b.fill(0xB2);
  const NodeId node = 0x51;
  // The key word gives each call a separate entry under one node. The generation passed here
  // belongs to the ownership projection; the payload's own generation stays 1 and plays no part in
  // the floor.
  auto owned = [&](uint64_t key_word, const ByteArray<32>& org, uint32_t generation) {
    CapabilityPayload p = payload(node, 1);
    p.key_word = key_word;
    p.ownership = OwnershipProjection{org, generation};
    return p;
  };
  apply(owned(1, org_a, 3));
  apply(owned(2, org_a, 5));  // equal to the floor: kept
  apply(owned(3, org_b, 1));  // another org: kept
  apply(payload(0x99, 1));    // another node

  // Nobody's entries: nothing happens, no event.
  EXPECT_EQ(fold->retract_ownership_below_floor(org_a, 0x77, 9), 0u);
  EXPECT_TRUE(observer->events.empty());

  const uint64_t changes = fold->changes().version();
  const uint64_t stamp = fold->change_stamp(node)->load();
  // With a floor of 5, the org_a projection at 3 is cut, the one at 5 stays because the comparison
  // is strict, and the org_b one at 1 is not looked at, as it belongs to another org.
  EXPECT_EQ(fold->retract_ownership_below_floor(org_a, node, 5), 1u);
  EXPECT_FALSE(fold->find_entry({1, node})->ownership.has_value());
  EXPECT_TRUE(fold->find_entry({1, node}).has_value());  // the entry stays
  EXPECT_EQ(fold->find_entry({2, node})->ownership, (OwnershipProjection{org_a, 5}));
  EXPECT_EQ(fold->find_entry({3, node})->ownership, (OwnershipProjection{org_b, 1}));
  EXPECT_GT(fold->change_stamp(node)->load(), stamp);  // the counter after the retraction
  EXPECT_EQ(fold->changes().version(), changes + 1);
  ASSERT_EQ(observer->events.size(), 1u);
  EXPECT_EQ(observer->events[0].name, "ownership-retracted");
  EXPECT_EQ(observer->events[0].key, "node:0x51");
  EXPECT_EQ(observer->events[0].detail,
            "ownership retracted under org "
            "a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1 at floor 5 (1 entries)");

  // Retracted once: the same floor again finds nothing.
  EXPECT_EQ(fold->retract_ownership_below_floor(org_a, node, 5), 0u);
  EXPECT_EQ(observer->events.size(), 1u);
  // The org_b projection at generation 1 lies below a floor of 2, so it goes under its own org and
  // raises a second event.
  EXPECT_EQ(fold->retract_ownership_below_floor(org_b, node, 2), 1u);
  EXPECT_EQ(observer->events.size(), 2u);
}

TEST_F(FoldFixture, FailedPublisherRemoval) {
  auto keyed = [](NodeId pub, uint64_t word, std::string tag) {
    auto p = payload(pub, 1, {std::move(tag)});
    p.key_word = word;
    return p;
  };
  // Publisher 1 holds two keys, and its tag "x" is shared with publisher 2. Removing publisher 1
  // frees "y" but has to keep "x", which leaves one interned tag and one entry that lookup still
  // finds.
  apply(keyed(1, 0, "x"));
  apply(keyed(1, 5, "y"));
  apply(keyed(2, 0, "x"));
  const auto stamp = fold->change_stamp(1);
  const uint64_t version = fold->changes().version();
  EXPECT_EQ(fold->remove_publisher(1), 2u);
  EXPECT_EQ(fold->changes().version(), version + 1);
  // The stamp fetched before the removal now reads the largest value, so a holder of the old
  // pointer can see that the publisher was removed.
  EXPECT_EQ(stamp->load(), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(fold->stats().removed.load(), 2u);
  EXPECT_EQ(fold->stats().live.load(), 1u);
  EXPECT_EQ(fold->interned_tags(), 1u);
  EXPECT_EQ(fold->lookup({.tags = {"x"}}).size(), 1u);
  // A second removal finds nothing and leaves the change version alone.
  EXPECT_EQ(fold->remove_publisher(1), 0u);
  EXPECT_EQ(fold->changes().version(), version + 1);
  // The wheel node came free: the next entry reuses it and expires alone.
  apply(keyed(3, 0, "z"));
  // The two entries that go are those of publishers 2 and 3; a wheel node left over from publisher
  // 1 would disturb this count.
  EXPECT_EQ(pass_at(std::chrono::seconds(300)).removed, 2u);
}

TEST_F(FoldFixture, PeerReads) {
  auto p = payload(4, 3, {"zez.reliable.stream_ack_ranges@1"});
  p.attributes.reflex_addr = SocketAddr::v4({1, 2, 3, 4}, 5);
  p.attributes.metadata["k"] = "v";
  apply(std::move(p));
  auto view = fold->peer_view(4);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->tags, (std::vector<std::string>{"zez.reliable.stream_ack_ranges@1"}));
  EXPECT_EQ(view->generation, 3u);
  EXPECT_EQ(view->metadata.at("k"), "v");
  EXPECT_EQ(fold->announced_reflex(4), SocketAddr::v4({1, 2, 3, 4}, 5));
  EXPECT_FALSE(fold->peer_view(5));
  EXPECT_EQ(fold->tags_of(4).size(), 1u);
  // The reads that address one peer directly leave the query counter at zero; lookup by tags is
  // what raises it.
  EXPECT_EQ(fold->stats().queries.load(), 0u);
  fold->lookup({.tags = {"zez.reliable.stream_ack_ranges@1"}});
  EXPECT_EQ(fold->stats().queries.load(), 1u);
}


// Past the byte bound a peer's newcomer is refused and held entries stay;
// a held entry is renewed as long as it does not grow, the node's own
// entries always go in, and what went out leaves the count.
TEST_F(FoldFixture, ByteBoundRefusesNewcomersAndKeepsHeldEntries) {
  auto fill = [](CapabilityFold& f) {
    for (NodeId p : {1, 2, 3}) (void)f.apply_payload(payload(p, 1, {"shared", "own-" + std::to_string(p)}));
  };
  // The size of the three entries is measured on a fold with default limits instead of being
  // written as a number, so the test holds when the size of an entry changes.
  const uint64_t three = [&] {
    CapabilityFold probe(clock);
    fill(probe);
    return probe.counted_bytes();
  }();
  // The bound equals the measured size, so the three entries fit exactly and a fourth has no room
  // at all.
  make({.bytes = three});
  fill(*fold);
  EXPECT_EQ(fold->counted_bytes(), three);
  auto refused = fold->apply_payload(payload(4, 1, {"shared", "own-4"}));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().refusal.kind, TagBudgetError::Kind::FoldFull);
  EXPECT_EQ(observer->events.back().name, "payload-budget-rejected");
  EXPECT_EQ(fold->size(), 3u);
  for (NodeId p : {1, 2, 3}) EXPECT_TRUE(fold->find_entry({0, p})) << p;
  // Renewed with what it had, or less: admitted; grown: refused, kept.
  EXPECT_EQ(apply(payload(2, 2, {"shared", "own-2"})), ApplyOutcome::Replaced);
  auto grown = fold->apply_payload(payload(2, 3, {"shared", "own-2", "more"}));
  ASSERT_FALSE(grown.ok());
  // The refused renewal carried generation 3, so finding 2 shows that the earlier entry was left
  // as it was.
  EXPECT_EQ(fold->find_entry({0, 2})->generation, 2u);
  EXPECT_EQ(apply(payload(3, 2, {"shared"})), ApplyOutcome::Replaced);
  // The own node is counted, never refused.
  auto own = fold->apply_payload(payload(9, 1, {"own-9", "own-9b"}), FoldAdmission::Own);
  EXPECT_TRUE(own.ok());
  EXPECT_GT(fold->counted_bytes(), three);
  EXPECT_EQ(fold->remove_publisher(9), 1u);
  // With the own entry gone the count is back within the bound, also because publisher 3 now holds
  // one tag fewer than when the bound was measured.
  EXPECT_LE(fold->counted_bytes(), three);
  EXPECT_EQ(pass_at(std::chrono::seconds(301)).removed, 3u);
  EXPECT_EQ(fold->counted_bytes(), 0u);
}

// Past the bound a newcomer pushes out entries heard farther away, the
// farthest and longest unrenewed first, never a used one, an own one or
// one as near; when they cannot make its room nothing is pushed out.
TEST_F(FoldFixture, PastTheBoundNearerNewcomersPushOutFartherUnusedEntries) {
  // Without tags of its own a payload gets one named after its publisher, so these entries share
  // no tag text and each one's room is its own.
  auto at = [](NodeId p, uint8_t distance, std::vector<std::string> tags = {}) {
    if (tags.empty()) tags = {"own-" + std::to_string(p)};
    auto pl = payload(p, 1, std::move(tags));
    pl.distance = distance;
    return pl;
  };
  auto fill = [&](CapabilityFold& f) {
    (void)f.apply_payload(at(1, 3));
    (void)f.apply_payload(at(2, 3));
    (void)f.apply_payload(at(3, 2));
    (void)f.apply_payload(at(4, 3));
    (void)f.apply_payload(at(5, 3), FoldAdmission::Own);
  };
  const uint64_t full = [&] {
    CapabilityFold probe(clock);
    fill(probe);
    return probe.counted_bytes();
  }();
  make({.bytes = full});
  fill(*fold);
  // Without this second the renewal of publisher 2 would carry the same time as the first inserts,
  // and the order among entries at equal distance would not be settled by renewal.
  clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(apply(payload(2, 2, {"own-2"})), ApplyOutcome::Replaced);  // renewed: after 1 and 4
  // Publisher 4 is as far away and as long unrenewed as publisher 1, so being marked as used is
  // what keeps it when room is needed.
  fold->note_used(4);
  // As far as what is held: refused.
  auto same = fold->apply_payload(at(6, 3));
  ASSERT_FALSE(same.ok());
  EXPECT_EQ(fold->stats().displaced.load(), 0u);
  // Nearer: publisher 1 (farthest, unused, least recently renewed) goes.
  EXPECT_EQ(apply(at(7, 1)), ApplyOutcome::Inserted);
  EXPECT_FALSE(fold->find_entry({0, 1}));
  EXPECT_EQ(observer->events.back().name, "entry-displaced");
  EXPECT_EQ(observer->events.back().key, "node:0x1");
  EXPECT_EQ(apply(at(8, 1)), ApplyOutcome::Inserted);
  EXPECT_FALSE(fold->find_entry({0, 2}));
  // Left: 3 at distance 2, 4 used, 5 own. A newcomer at distance 2 finds
  // nothing farther that may go; one at 1 takes 3's place.
  ASSERT_FALSE(fold->apply_payload(at(9, 2)).ok());
  EXPECT_EQ(apply(at(10, 1)), ApplyOutcome::Inserted);
  EXPECT_FALSE(fold->find_entry({0, 3}));
  // Larger than all that could still go: refused, nothing pushed out.
  const uint64_t displaced = fold->stats().displaced.load();
  std::vector<std::string> big;
  // Sixty-four tags of more than 200 bytes come to over 12,800 bytes. At distance 0 the newcomer
  // is nearer than 7, 8 and 10, which could go, but their few bytes would not make enough room, so
  // none of them is taken.
  for (int i = 0; i < 64; ++i) big.push_back("big-" + std::to_string(i) + std::string(200, 'b'));
  ASSERT_FALSE(fold->apply_payload(at(11, 0, big)).ok());
  EXPECT_EQ(fold->stats().displaced.load(), displaced);
  for (NodeId p : {4, 5, 7, 8, 10}) EXPECT_TRUE(fold->find_entry({0, p})) << p;
  EXPECT_LE(fold->counted_bytes(), full);
  // The latest entries were stored at 1 s and live 300 s, so a pass at 302 s finds all five
  // survivors due, the used one and the own one included.
  EXPECT_EQ(pass_at(std::chrono::seconds(301)).removed, 5u);
  EXPECT_EQ(fold->counted_bytes(), 0u);
}

// The count covers what the heap spends on the entries, container nodes,
// string blocks and index lists included, without overstating it twofold;
// every shape returns to zero when its entries expire.
TEST(CapabilityFoldBytes, CountCoversTheHeap) {
  if (!testing::heap_counted()) GTEST_SKIP() << "the heap is counted by a sanitizer";
  // Each shape puts its weight on a different part of the count: long unshared tags, tags shared
  // between entries, no content at all, and metadata alone. An estimate that fits one of them
  // could be far off for another.
  struct Shape {
    const char* name;
    size_t entries;
    std::function<CapabilitySet(size_t)> set;
  } shapes[] = {
      {"28 tags of its own, 250 bytes each", 1'000,
       [](size_t i) {
         CapabilitySet s;
         for (int t = 0; t < 28; ++t) s.add_tag("flood-" + std::to_string(i) + "-" + std::to_string(t) + std::string(230, 'f'));
         return s;
       }},
      {"typical: shared hardware, a model, a tool, a region, metadata", 10'000,
       [](size_t i) {
         CapabilitySet s;
         for (int t = 0; t < 10; ++t) s.add_tag("hardware.cpu.feature" + std::to_string(t) + "=yes");
         s.add_tag("hardware.gpu.0.vendor=nvidia");
         s.add_tag("hardware.gpu.0.vram_gb=24");
         s.add_tag("software.model.0.id=model-" + std::to_string(i % 40));
         s.add_tag("software.tool.0.tool_id=tool-" + std::to_string(i));
         s.add_tag("scope:region:eu-" + std::to_string(i % 8));
         s.add_tag("service.name=node-" + std::to_string(i));
         s.metadata["name"] = "node-" + std::to_string(i) + "-with-a-longer-name";
         s.metadata["version"] = "1.2.3";
         return s;
       }},
      {"bare", 20'000, [](size_t) { return CapabilitySet{}; }},
      {"metadata only: 30 pairs of 100 bytes", 2'000,
       [](size_t i) {
         CapabilitySet s;
         for (int k = 0; k < 30; ++k) s.metadata["key-" + std::to_string(k)] = std::to_string(i) + std::string(100, 'v');
         return s;
       }},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    ManualClock clock;
    // The largest possible bound keeps the byte limit from refusing an entry, so the figures cover
    // all the entries of the shape.
    CapabilityFold fold(clock, CapabilityFold::Limits{.bytes = ~uint64_t{0}});
    // The announcements are built before the first heap reading and stay alive past the second, so
    // their own memory cancels out and the difference is what the fold keeps.
    std::vector<CapabilityAnnouncement> announcements;
    for (size_t i = 0; i < shape.entries; ++i) {
      announcements.push_back(
          build_capability_announcement(NodeId(i + 1), EntityId{}, 1, shape.set(i), clock.wall_now()));
    }
    const size_t before = testing::heap_in_use();
    for (const CapabilityAnnouncement& a : announcements) {
      ASSERT_TRUE(fold.apply_payload(index_announcement_attributes(a, clock.wall_now())).ok());
    }
    const size_t held = testing::heap_in_use() - before;
    const uint64_t counted = fold.counted_bytes();
    // The averages per entry are written to the test report, so a drift of the estimate can be
    // seen before it breaks a bound.
    RecordProperty(std::string(shape.name) + ": heap, counted",
                   std::to_string(held / shape.entries) + ", " + std::to_string(counted / shape.entries));
    // The count may not fall below the real use, or the byte bound would let in more than it
    // promises, and may not exceed twice that use, or entries would be refused with much room
    // left.
    EXPECT_GE(counted, held);
    EXPECT_LE(counted, 2 * held);
    clock.advance(std::chrono::seconds(601));
    // Passes repeat until one removes nothing, so the check for zero does not depend on how many
    // entries a single pass takes.
    while (fold.expire(clock.now()).removed > 0) {
    }
    EXPECT_EQ(fold.counted_bytes(), 0u);
  }
}

}  // namespace
}  // namespace zev
