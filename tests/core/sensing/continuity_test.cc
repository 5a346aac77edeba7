/*
 * Checks, at hand-picked instants instead of a running clock, how a continuity record moves
 * between Pending, Live and Broken and where its deadline lands after each event. The fixture
 * tests drive one SensingContinuity directly through observe and set_interval. The tracker tests
 * reach such records through a SensingKey, and the results of record and expire_all say whether
 * holders have something new to learn. Steps build on one another, so their order matters except
 * where a test copies the record to branch off.
 */
#include "core/sensing/continuity.h"

#include <gtest/gtest.h>

namespace zev {
namespace {

constexpr auto kContinuitySec = std::chrono::seconds(1);

SensingAttestation beat(uint64_t incarnation, uint64_t generation, uint64_t floor_s, uint8_t status = 0) {
  SensingAttestation a;
  a.capability = "room.temperature";
  a.origin = 5;
  a.incarnation = incarnation;
  a.generation = generation;
  a.floor = WideDuration::from_secs(floor_s);
  a.status = status;
  return a;
}

class ContinuityTimeline : public ::testing::Test {
 protected:
  Instant t = Instant{} + std::chrono::hours(2);
  // Interval 2 s, multiplier 3, created at T.
  SensingContinuity record = SensingContinuity::created(WideDuration::from_secs(2), 3, t);
};

TEST_F(ContinuityTimeline, ReplaysReArmOnlyOnANewGeneration) {
  EXPECT_EQ(record.deadline, t + 6 * kContinuitySec);
  EXPECT_EQ(record.view(), 2);

  // The last argument, false, marks a replay. It is noted but proves no running stream, so the
  // state stays Pending and the deadline remains at 3 * 2 s.
  EXPECT_EQ(record.observe(t + 1 * kContinuitySec, beat(1, 1, 1), false), ContinuityState::Pending);
  EXPECT_EQ(record.deadline, t + 6 * kContinuitySec) << "a first replay keeps the creation deadline";

  // The copy takes the repeated generation, so `record` itself has seen just the first replay when
  // generation 2 arrives.
  SensingContinuity same = record;
  same.observe(t + 4 * kContinuitySec, beat(1, 1, 1), false);
  EXPECT_EQ(same.deadline, t + 6 * kContinuitySec);

  // Generation 2 re-arms the full window from its arrival: 4 + 3 * 2 = 10 s.
  record.observe(t + 4 * kContinuitySec, beat(1, 2, 1), false);
  EXPECT_EQ(record.state, ContinuityState::Pending);
  EXPECT_EQ(record.deadline, t + 10 * kContinuitySec);
  EXPECT_EQ(record.reset_reason, SensingContinuity::kNewGeneration);
}

TEST_F(ContinuityTimeline, LiveArrivalWaitsTheLargerOfIntervalAndFloor) {
  struct Case {
    uint64_t floor_s;
    std::chrono::seconds due;
  };
  // The window is three times the larger value. Floor 5 s gives 4 + 3 * 5 = 19 s; floor 1 s yields
  // to the 2 s interval and gives 4 + 3 * 2 = 10 s.
  for (const Case& c : {Case{5, std::chrono::seconds(19)}, Case{1, std::chrono::seconds(10)}}) {
    SCOPED_TRACE(c.floor_s);
    SensingContinuity r = record;
    EXPECT_EQ(r.observe(t + 4 * kContinuitySec, beat(1, 1, c.floor_s), true), ContinuityState::Live);
    EXPECT_EQ(r.deadline, t + c.due);
    EXPECT_EQ(r.reset_reason, SensingContinuity::kLiveReset);
  }
}

TEST_F(ContinuityTimeline, LiveStreamBreaksOnAnotherIncarnationAndRecovers) {
  record.observe(t + 1 * kContinuitySec, beat(1, 1, 1), true);
  const Instant due = record.deadline;

  // A replay from incarnation 2 contradicts the live stream of incarnation 1, so the record breaks
  // at once and its deadline keeps the old value, t + 7 s.
  record.observe(t + 2 * kContinuitySec, beat(2, 1, 1), false);
  EXPECT_EQ(record.state, ContinuityState::Broken);
  EXPECT_EQ(record.reset_reason, SensingContinuity::kNewIncarnation);
  EXPECT_EQ(record.deadline, due);
  EXPECT_EQ(record.last_state, ContinuityState::Broken);
  EXPECT_EQ(record.view(), 2);

  // A new generation lifts the Broken record to Pending, not to Live; the live arrival after it is
  // what lets status 0 show as view 0.
  record.observe(t + 3 * kContinuitySec, beat(2, 2, 1), false);
  EXPECT_EQ(record.state, ContinuityState::Pending);

  record.observe(t + 4 * kContinuitySec, beat(2, 2, 1), true);
  EXPECT_EQ(record.state, ContinuityState::Live);
  EXPECT_EQ(record.view(), 0);
}

TEST_F(ContinuityTimeline, IntervalChangesKeepTheTimeAlreadyWaited) {
  const Instant due = record.deadline;
  // The deadline shifts by the change in the window, 3 * 3 - 3 * 2 = 3 s. Restarting the wait
  // instead would let repeated interval changes postpone expiry.
  record.set_interval(WideDuration::from_secs(3));
  EXPECT_EQ(record.deadline, due + 3 * kContinuitySec);
  record.set_interval(WideDuration::from_secs(2));
  EXPECT_EQ(record.deadline, due);

  // In Live the floor is part of the window: a shorter interval under a
  // larger floor leaves the window, and so the deadline, alone.
  SensingContinuity live = record;
  // Floor 4 s exceeds both the old 2 s and the new 1 s interval, so the window is 12 s before and
  // after.
  live.observe(t, beat(1, 1, 4), true);
  const Instant live_due = live.deadline;
  live.set_interval(WideDuration::from_secs(1));
  EXPECT_EQ(live.deadline, live_due);

  SensingContinuity broken = record;
  // A Broken record is not waiting for anything, so the new interval is stored but no deadline
  // moves.
  broken.state = ContinuityState::Broken;
  broken.set_interval(WideDuration::from_secs(7));
  EXPECT_EQ(broken.interval, WideDuration::from_secs(7));
  EXPECT_EQ(broken.deadline, due);

  // A shrink that would pass the clock's origin leaves the deadline.
  SensingContinuity early = SensingContinuity::created(WideDuration::from_secs(100), 3, Instant{});
  // The window would shrink from 300 s to 3 s, which is 297 s back from a deadline just 10 s past
  // the origin.
  early.deadline = Instant{} + 10 * kContinuitySec;
  early.set_interval(WideDuration::from_secs(1));
  EXPECT_EQ(early.deadline, Instant{} + 10 * kContinuitySec);
}

TEST_F(ContinuityTimeline, HugeWindowsSaturateInsteadOfWrapping) {
  // Three times the largest duration does not fit. A wrapped result could land before t and expire
  // the record immediately, both on creation and when a live arrival re-arms it.
  SensingContinuity r = SensingContinuity::created(WideDuration::max(), 3, t);
  EXPECT_GT(r.deadline, t);
  r.observe(t, beat(1, 1, 1), true);
  EXPECT_GT(r.deadline, t);
}

TEST(ContinuityTrackerRecord, ReportsWhatHoldersMustBeTold) {
  const SensingKey key{"room.temperature", {}, 5};
  const Instant t = Instant{} + std::chrono::hours(1);
  const WideDuration two = WideDuration::from_secs(2);
  struct Step {
    const char* name;
    SensingAttestation a;
    bool live;
    bool tell;
    uint8_t view;
  };
  SensingAttestation with_cadence = beat(1, 2, 1, 1);
  with_cadence.cadence = two;
  SensingAttestation live_good = beat(1, 2, 1, 0);
  live_good.cadence = two;
  // The steps share one tracker and run in order. An unchanged view does not mean silence: a new
  // generation or a new cadence is reported although the view stays 1.
  const Step steps[] = {
      {"first replay, status 1", beat(1, 1, 1, 1), false, true, 1},
      {"exact repeat", beat(1, 1, 1, 1), false, false, 1},
      {"new generation", beat(1, 2, 1, 1), false, true, 1},
      {"cadence appears", with_cadence, false, true, 1},
      {"first live, status 0", live_good, true, true, 0},
      {"live repeat", live_good, true, false, 0},
  };
  ContinuityTracker tracker;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(tracker.record(key, s.a, s.live, two, 3, t), s.tell);
    EXPECT_EQ(tracker.get(key)->view(), s.view);
  }

  ContinuityTracker fresh;
  // An unknown key counts as view 2, so going straight to Live with status 0 is a change. The same
  // attestation as a replay, below, changes nothing that holders see.
  EXPECT_TRUE(fresh.record(key, beat(1, 0, 1, 0), true, two, 3, t)) << "a first live good sample shows 0";

  ContinuityTracker pending;
  EXPECT_FALSE(pending.record(key, beat(1, 0, 1, 0), false, two, 3, t));
  EXPECT_EQ(pending.get(key)->view(), 2) << "a Pending record never shows a good sample";
}

TEST(ContinuityTrackerExpiry, BreaksAtTheDeadlineAndReportsOnlyViewChanges) {
  const Instant t = Instant{} + std::chrono::hours(1);
  const SensingKey silent{"room.temperature", {}, 5};
  const SensingKey live{"room.temperature", {}, 6};
  ContinuityTracker tracker;
  tracker.ensure(silent, WideDuration::from_secs(2), 3, t);
  tracker.record(live, beat(1, 1, 1), true, WideDuration::from_secs(2), 3, t);
  ASSERT_EQ(tracker.get(live)->deadline, t + 6 * kContinuitySec);

  // The deadline itself is included: one nanosecond earlier nothing breaks, and at t + 6 s both
  // records do.
  EXPECT_FALSE(tracker.expire_all(t + 6 * kContinuitySec - std::chrono::nanoseconds(1)));
  EXPECT_EQ(tracker.get(live)->state, ContinuityState::Live);
  EXPECT_TRUE(tracker.expire_all(t + 6 * kContinuitySec)) << "the live record's view went from 0 to 2";
  EXPECT_EQ(tracker.get(live)->state, ContinuityState::Broken);
  EXPECT_EQ(tracker.get(live)->last_state, ContinuityState::Broken);
  EXPECT_EQ(tracker.get(silent)->state, ContinuityState::Broken);
  EXPECT_EQ(tracker.get(silent)->last_state, ContinuityState::Pending) << "no attestation, nothing noted";
  EXPECT_FALSE(tracker.expire_all(t + 60 * kContinuitySec)) << "Broken records stay as they are";

  ContinuityTracker quiet;
  quiet.ensure(silent, WideDuration::from_secs(2), 3, t);
  EXPECT_FALSE(quiet.expire_all(t + 6 * kContinuitySec)) << "view 2 before and after";
  EXPECT_EQ(quiet.get(silent)->state, ContinuityState::Broken);
}

TEST(ContinuityTrackerAlign, FollowsTheLocalCadenceWithoutCreating) {
  const SensingKey key{"room.temperature", {}, 5};
  const Instant t = Instant{} + std::chrono::hours(1);
  ContinuityTracker tracker;
  EXPECT_FALSE(tracker.align(key, WideDuration::from_secs(2)));
  EXPECT_EQ(tracker.get(key), nullptr);

  tracker.ensure(key, WideDuration::from_secs(2), 3, t);
  EXPECT_EQ(tracker.get(key)->deadline, t + 6 * kContinuitySec);
  // Re-creating the record at t + 1 s would give t + 10 s; shifting the existing deadline by 3 s
  // gives t + 9 s.
  tracker.ensure(key, WideDuration::from_secs(3), 3, t + 1 * kContinuitySec);
  EXPECT_EQ(tracker.get(key)->deadline, t + 9 * kContinuitySec) << "ensure re-tunes, it does not re-create";
  // Without a cadence recadence keeps the interval, whereas align removes the record and returns
  // true if there was one to remove.
  tracker.recadence(key, std::nullopt);
  EXPECT_EQ(tracker.get(key)->interval, WideDuration::from_secs(3));
  EXPECT_FALSE(tracker.align(key, WideDuration::from_secs(2)));
  EXPECT_EQ(tracker.get(key)->deadline, t + 6 * kContinuitySec);
  EXPECT_TRUE(tracker.align(key, std::nullopt));
  EXPECT_EQ(tracker.get(key), nullptr);
  EXPECT_FALSE(tracker.align(key, std::nullopt));
}

}  // namespace
}  // namespace zev
