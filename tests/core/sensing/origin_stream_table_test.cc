/*
 * Drives OriginStreamTable, which holds one slot per interest digest with the stream's emission
 * interval, next deadline, sequence count and live flag. admit opens or retimes a stream,
 * collect_due takes the due ones and rearms them, refusal_beat uses up a sequence number without
 * opening a stream, and retire ends a stream but leaves its slot behind. A tick stamped on the
 * slots orders these calls, so a retirement decided too early is told from a current one and
 * pruning can find the oldest slots. Times are passed in, so nothing waits on a real clock; the
 * last test measures heap bytes.
 */
#include "core/sensing/origin_stream_table.h"

#include <gtest/gtest.h>

#include "support/heap_in_use.h"

namespace zev {
namespace {

constexpr auto kOneSec = std::chrono::seconds(1);

// The number goes into the constraints, so each n has its own digest while capability and audience
// stay the same. Calling it again with the same n builds an equal interest, which is how the tests
// find a slot later.
SensingInterest numbered_interest(uint32_t n) {
  SensingInterest i;
  i.capability = "room.temperature";
  i.constraints.entries = {{"n", std::to_string(n)}};
  i.audience.fill(0x33);
  return i;
}

WideDuration ns_duration(uint64_t secs, uint32_t nanos) { return WideDuration{secs, nanos}; }

class OriginStreamTableTest : public ::testing::Test {
 protected:
  // Origin 7, incarnation 1234 and a floor of 1 s. Beats and emissions are checked against the
  // first two.
  OriginStreamTable table{7, 1234, WideDuration::from_secs(1)};
  Instant now = Instant{} + std::chrono::hours(3);
};

// The emitted interval is half the request, raised to the 1 s floor: 1.5 s halves to 0.75 s and
// becomes 1 s. An odd nanosecond is dropped, so 5 s and 3 ns gives 2 s and 500,000,001 ns. The
// refusal looks at the request and not at its half, which is why exactly 1 s is admitted.
TEST_F(OriginStreamTableTest, EmissionIntervalIsHalfTheRequestNeverBelowTheFloor) {
  struct Case {
    WideDuration requested;
    StreamAdmission::Kind kind;
    WideDuration emit;
  };
  const Case cases[] = {
      {ns_duration(0, 500'000'000), StreamAdmission::Kind::BelowFloor, {}},
      {ns_duration(1, 0), StreamAdmission::Kind::Admitted, ns_duration(1, 0)},
      {ns_duration(1, 500'000'000), StreamAdmission::Kind::Admitted, ns_duration(1, 0)},
      {ns_duration(3, 0), StreamAdmission::Kind::Admitted, ns_duration(1, 500'000'000)},
      {ns_duration(3, 1), StreamAdmission::Kind::Admitted, ns_duration(1, 500'000'000)},
      {ns_duration(5, 3), StreamAdmission::Kind::Admitted, ns_duration(2, 500'000'001)},
  };
  uint32_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(format_duration(c.requested));
    // A fresh interest per case keeps one case's slot from retiming another's, and lets the
    // refused case check that no slot was made.
    const SensingInterest interest = numbered_interest(n++);
    StreamAdmission r = table.admit(interest, c.requested, now);
    EXPECT_EQ(r.kind, c.kind);
    const OriginStreamSlot* s = table.slot(interest.digest());
    if (c.kind == StreamAdmission::Kind::BelowFloor) {
      EXPECT_EQ(r.floor, WideDuration::from_secs(1));
      EXPECT_EQ(s, nullptr) << "a refusal leaves no slot";
      continue;
    }
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->interval, c.emit);
    EXPECT_EQ(s->deadline, now) << "a new stream is due at once";
    EXPECT_EQ(s->root, interest.audience);
    EXPECT_EQ(*s->interest, interest);
  }
}

TEST_F(OriginStreamTableTest, ReadmissionRetimesFromTheLastEmission) {
  const SensingInterest interest = numbered_interest(1);
  ASSERT_EQ(table.admit(interest, WideDuration::from_secs(4), now).kind, StreamAdmission::Kind::Admitted);
  // The pointer is used across the admissions below, so the test relies on the slot staying in
  // place when it is retimed.
  OriginStreamSlot* s = table.slot_mut(interest.digest());
  s->last_emitted = now;
  // Puts the slot in the state a pass at now would leave: a 4 s request has a 2 s period.
  s->deadline = now + 2 * kOneSec;

  // A faster request moves the deadline to last emission + the new period,
  // never before now.
  table.admit(interest, WideDuration::from_secs(2), now + 500 * std::chrono::milliseconds(1));
  EXPECT_EQ(s->interval, WideDuration::from_secs(1));
  EXPECT_EQ(s->deadline, now + kOneSec);
  // 6 s requested makes a 3 s period. Last emission plus 3 s has already gone by at now + 5 s, so
  // the deadline is the time of the call instead.
  table.admit(interest, WideDuration::from_secs(6), now + 5 * kOneSec);
  EXPECT_EQ(s->deadline, now + 5 * kOneSec);
  // The same period leaves the deadline alone.
  s->deadline = now + 9 * kOneSec;
  table.admit(interest, WideDuration::from_secs(6), now + 6 * kOneSec);
  EXPECT_EQ(s->deadline, now + 9 * kOneSec);
  EXPECT_EQ(table.live_count(), 1u);

  // A period past the clock's range falls back to 365 days after the emission.
  s->last_emitted = Instant{} + std::chrono::hours(24 * 365 * 290);
  // The call time lies far before this emission, so the rule "never before now" cannot hide the
  // fallback. The expected 31,536,000 s are 365 days of 86,400 s.
  table.admit(interest, WideDuration{UINT64_MAX / 4, 0}, now);
  EXPECT_EQ(s->deadline, *s->last_emitted + std::chrono::seconds(31'536'000));
}

TEST_F(OriginStreamTableTest, CapacityCountsLiveStreamsOnly) {
  for (uint32_t n = 0; n < OriginStreamTable::kMaxLiveStreams; ++n) {
    ASSERT_EQ(table.admit(numbered_interest(n), WideDuration::from_secs(2), now).kind,
              StreamAdmission::Kind::Admitted);
  }
  const SensingInterest retired = numbered_interest(0);
  // Passing the current tick means that nothing was stamped after the decision, so the retirement
  // takes effect and frees one place.
  table.retire(retired.digest(), table.tick());
  ASSERT_EQ(table.admit(numbered_interest(5000), WideDuration::from_secs(2), now).kind,
            StreamAdmission::Kind::Admitted);

  const uint64_t tick_before = table.tick();
  // Interest 5000 took the freed place, so the table is full again. Neither a new interest nor the
  // retired one gets in: a slot left by retirement does not reserve a place.
  EXPECT_EQ(table.admit(numbered_interest(5001), WideDuration::from_secs(2), now).kind,
            StreamAdmission::Kind::AtCapacity);
  EXPECT_EQ(table.admit(retired, WideDuration::from_secs(2), now).kind, StreamAdmission::Kind::AtCapacity);
  EXPECT_EQ(table.tick(), tick_before) << "a refused admission stamps nothing";
  EXPECT_EQ(table.slot(numbered_interest(5001).digest()), nullptr);
  // Interest 7 is still live, so retiming it needs no new place and works at the cap.
  EXPECT_EQ(table.admit(numbered_interest(7), WideDuration::from_secs(4), now).kind,
            StreamAdmission::Kind::Admitted);
  EXPECT_EQ(table.live_count(), OriginStreamTable::kMaxLiveStreams);
}

TEST_F(OriginStreamTableTest, LateRetirementCannotEndANewerStream) {
  const SensingInterest interest = numbered_interest(1);
  table.admit(interest, WideDuration::from_secs(2), now);
  // The decision to retire is made here, but the second admission stamps a later tick before it is
  // carried out. The older tick must then lose, or a renewed stream would be ended by a decision
  // that did not know of the renewal.
  const uint64_t decided = table.tick();
  table.admit(interest, WideDuration::from_secs(2), now);
  table.retire(interest.digest(), decided);
  EXPECT_TRUE(table.slot(interest.digest())->live);
  table.retire(interest.digest(), table.tick());
  EXPECT_FALSE(table.slot(interest.digest())->live);
  // Retirement drops the shared interest and keeps the slot, so the interest's memory can go while
  // the sequence count stays.
  EXPECT_EQ(table.slot(interest.digest())->interest, nullptr);
  // Retiring a slot that is already retired must not lower the live count a second time.
  table.retire(interest.digest(), table.tick());
  EXPECT_EQ(table.live_count(), 0u);
}

TEST_F(OriginStreamTableTest, SeqContinuesAcrossBeatsRetirementAndReadmission) {
  const SensingInterest interest = numbered_interest(1);
  // The arguments after the interest are the floor to report and the generation; both come back in
  // the beat's fields.
  const SensingAttestation first = table.refusal_beat(interest, WideDuration::from_secs(2), 3);
  const SensingAttestation second = table.refusal_beat(interest, WideDuration::from_secs(2), 3);
  EXPECT_EQ(first.seq, 0u);
  EXPECT_EQ(second.seq, 1u);
  EXPECT_FALSE(table.slot(interest.digest())->live) << "a beat alone leaves a retired slot";

  EXPECT_EQ(first.interest_digest, interest.digest());
  EXPECT_EQ(first.capability, interest.capability);
  EXPECT_EQ(first.origin, 7u);
  EXPECT_EQ(first.incarnation, 1234u);
  EXPECT_EQ(first.generation, 3u);
  EXPECT_EQ(first.status, 2);
  EXPECT_TRUE(first.kind.is_refusal_beat());
  EXPECT_FALSE(first.cadence.has_value());
  // The beat reports the floor it was given, 2 s, and not the table's own 1 s.
  EXPECT_EQ(first.floor, WideDuration::from_secs(2));
  EXPECT_EQ(first.root, interest.audience);

  table.admit(interest, WideDuration::from_secs(2), now);
  table.retire(interest.digest(), table.tick());
  table.admit(interest, WideDuration::from_secs(2), now);
  // The two beats used 0 and 1, so the next number is 2. Admission and retirement use none, and a
  // slot opened again does not start over at 0.
  EXPECT_EQ(table.slot(interest.digest())->emitted, 2u);
}

TEST_F(OriginStreamTableTest, PruningDropsTheOldestRetiredSlotsAndKeepsLiveOnes) {
  // Live slots are placed directly: admission would stop at 1024.
  constexpr uint32_t kLive = 5193;
  constexpr uint32_t kRetired = 3000;
  for (uint32_t n = 0; n < kLive; ++n) {
    // Indexing the map creates the slot without admission. A last_tick of 0 makes the live slots
    // older than any beat, so pruning by age alone would take them first and fail the count below.
    OriginStreamSlot& s = table.streams()[numbered_interest(n).digest()];
    s.live = true;
    s.last_tick = 0;
  }
  // Retired slots stamped in reverse digest order, so age and map order
  // differ; the last one takes the table past its bound.
  for (uint32_t n = kLive + kRetired - 1; n > kLive; --n) table.refusal_beat(numbered_interest(n), {}, 0);
  // 5193 live slots and 2999 beats make 8192, exactly the bound, and nothing is pruned yet. The
  // next beat makes 8193 slots and triggers the pruning.
  ASSERT_EQ(table.streams().size(), OriginStreamTable::kPruneAbove);
  table.refusal_beat(numbered_interest(kLive), {}, 0);
  EXPECT_EQ(table.streams().size(), OriginStreamTable::kPruneTo);

  size_t live = 0;
  uint64_t oldest_kept = UINT64_MAX;
  for (const auto& [digest, s] : table.streams()) {
    if (s.live) {
      ++live;
    } else {
      oldest_kept = std::min(oldest_kept, s.last_tick);
    }
  }
  EXPECT_EQ(live, kLive);
  // Of the 3000 beats, ticks 2050 to 3000 remain, which is 951 slots; with the 5193 live ones that
  // makes 6144. Keeping the right number is not enough, as the oldest tick shows which ones were
  // kept.
  EXPECT_EQ(oldest_kept, 2050u) << "the 2049 oldest beats (ticks 1 to 2049) went";
}

TEST_F(OriginStreamTableTest, PassTakesDueStreamsAndRearmsThemFromThePass) {
  ASSERT_EQ(table.admit(numbered_interest(1), WideDuration::from_secs(4), now).kind, StreamAdmission::Kind::Admitted);
  // Emitted every 2 s; a huge interval falls back to 365 days, and past the
  // clock's range to the pass itself.
  ASSERT_EQ(table.admit(numbered_interest(2), WideDuration::max(), now).kind, StreamAdmission::Kind::Admitted);
  // Less than 365 days are left on the clock from here, so even the fallback does not fit.
  const Instant edge = Instant::max() - std::chrono::hours(24 * 300);
  EXPECT_EQ(table.earliest_deadline(), now);

  auto due = table.collect_due(now + 3 * kOneSec);  // late: next due from the pass
  ASSERT_EQ(due.size(), 2u);
  for (const StreamEmission& e : due) {
    EXPECT_EQ(e.seq, 0u);
    // One pass stamps one tick, shared by its emissions and the slots they came from.
    EXPECT_EQ(e.tick, table.tick());
    EXPECT_EQ(e.origin, 7u);
    EXPECT_EQ(e.incarnation, 1234u);
  }
  const OriginStreamSlot* fast = table.slot(numbered_interest(1).digest());
  const OriginStreamSlot* slow = table.slot(numbered_interest(2).digest());
  EXPECT_EQ(fast->deadline, now + 5 * kOneSec);
  EXPECT_EQ(fast->last_emitted, now + 3 * kOneSec);
  EXPECT_EQ(fast->last_tick, table.tick());
  EXPECT_EQ(slow->deadline, now + 3 * kOneSec + std::chrono::seconds(31'536'000));
  // A schedule counted from the first deadline would be due again at now + 4 s. Counting from the
  // late pass makes it now + 5 s, so one late pass is not followed by a burst.
  EXPECT_TRUE(table.collect_due(now + 4 * kOneSec).empty());
  due = table.collect_due(now + 5 * kOneSec);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].seq, 1u);

  // Near the end of the clock neither sum fits: due again at the pass.
  OriginStreamTable late{7, 1, WideDuration::from_secs(1)};
  ASSERT_EQ(late.admit(numbered_interest(3), WideDuration::max(), edge).kind, StreamAdmission::Kind::Admitted);
  ASSERT_EQ(late.collect_due(edge).size(), 1u);
  EXPECT_EQ(late.slot(numbered_interest(3).digest())->deadline, edge);
  // A retired stream is not collected.
  late.retire(numbered_interest(3).digest(), late.tick());
  EXPECT_TRUE(late.collect_due(edge).empty());
  // The retired slot still exists, but its old deadline must not be reported, or a caller would
  // wake for a stream that is gone.
  EXPECT_EQ(late.earliest_deadline(), std::nullopt);
}

}  // namespace
}  // namespace zev

namespace zev {
namespace {

// Streams are admitted for peers: 1024 live streams of the largest interests
// a registration carries hold bounded bytes; refused admissions cost nothing,
// and churn through retirement keeps the table within its live streams plus
// its bounded run of bare retired slots.
TEST(OriginStreamTableBytes, LiveStreamsAndRetiredSlotsHoldBoundedBytes) {
  if (!testing::heap_counted()) GTEST_SKIP() << "the sanitizer's allocator keeps its own books";
  constexpr size_t kCapability = 2048;
  constexpr size_t kBlob = SensingConstraints::kMaxBlob;
  // The number keeps the digests apart, and the value stops 64 bytes short of the blob limit to
  // leave room for the digits and the entry's own encoding.
  auto big_interest = [&](uint32_t n) {
    SensingInterest i;
    i.capability.assign(kCapability, 'c');
    i.constraints.entries = {{"n", std::to_string(n) + std::string(kBlob - 64, 'v')}};
    i.audience.fill(0x33);
    return i;
  };
  const Instant t = Instant{} + std::chrono::hours(3);
  auto table = std::make_unique<OriginStreamTable>(7, 1234, WideDuration::from_secs(1));
  // Read after the table is built, so only what the streams add is measured.
  const size_t before = testing::heap_in_use();
  for (uint32_t n = 0; n < OriginStreamTable::kMaxLiveStreams; ++n) {
    ASSERT_EQ(table->admit(big_interest(n), WideDuration::from_secs(2), t).kind, StreamAdmission::Kind::Admitted);
  }
  const size_t full = testing::heap_in_use();
  // The slot's capability and the shared interest (capability, constraints)
  // plus the nodes around them.
  const size_t per_stream = 2 * kCapability + kBlob + 1024;
  EXPECT_LE(full - before, OriginStreamTable::kMaxLiveStreams * per_stream);
  // 4096 refusals may add 64 KiB at most, or 16 bytes each, so keeping any part of these large
  // interests would show.
  for (uint32_t n = 0; n < 4096; ++n) {
    ASSERT_EQ(table->admit(big_interest(100'000 + n), WideDuration::from_secs(2), t).kind,
              StreamAdmission::Kind::AtCapacity);
  }
  // The subtraction is unsigned; taking the minimum first gives 0 instead of a huge number when
  // the heap has shrunk.
  EXPECT_LE(testing::heap_in_use() - std::min(testing::heap_in_use(), full), size_t{64} << 10);

  // Retire one, admit a new one, 20,000 times: the live set stays full and
  // the retired slots are pruned at their bound.
  for (uint32_t n = 0; n < 20'000; ++n) {
    // The oldest live stream: one of the first 1024, then the churned ones.
    const SensingInterest gone = big_interest(n < 1024 ? n : 200'000 + n - 1024);
    // Round 1023 retires the last of the first 1024 interests, and round 1024 retires number
    // 200,000, which round 0 admitted. Each name is therefore live when it is retired, and the
    // admission after it finds exactly one free place.
    table->retire(gone.digest(), table->tick());
    ASSERT_EQ(table->admit(big_interest(200'000 + n), WideDuration::from_secs(2), t).kind,
              StreamAdmission::Kind::Admitted);
  }
  EXPECT_EQ(table->live_count(), OriginStreamTable::kMaxLiveStreams);
  EXPECT_LE(table->streams().size(), OriginStreamTable::kPruneAbove + OriginStreamTable::kMaxLiveStreams);
  // This is a quarter of one capability string, so it budgets for slots whose interest and strings
  // have been let go.
  const size_t retired_slot = 512;
  EXPECT_LE(testing::heap_in_use() - std::min(testing::heap_in_use(), before),
            OriginStreamTable::kMaxLiveStreams * per_stream + OriginStreamTable::kPruneAbove * retired_slot);
}

}  // namespace
}  // namespace zev
