/*
 * Runs the org routing supervisor against scripted inputs on a manual clock. Harness wires a feed,
 * a source and the signals together and spawns the supervisor; each quantum takes a drain from the
 * feed and passes it to the source, whose scripted outcome leaves routing warm, cold or fenced.
 * The supervisor runs concurrently with the test, so a test first waits for a quantum, an idle
 * wait or a sleeper, and only then reads state or advances time. The pacing function and the feed
 * over the real store are tested on their own.
 */
#include "core/org/org_routing_supervisor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <vector>

#include "platform/clock.h"
#include "platform/log.h"
#include "platform/log_capture.h"
#include "platform/runtime.h"
#include "platform/shutdown_signal.h"
#include "support/runtime_support.h"

namespace zev {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using testing::eventually;
using testing::make_runtime;

// These texts are compared with whole log messages, so they have to match the supervisor's wording
// exactly.
constexpr const char* kNotConverging =
    "org routing: reconciliation is not converging; the source is moving faster than a quantum "
    "can close. Routing reads are cold until it settles.";
constexpr const char* kFaulted = "org routing: actor incarnation faulted; restarting after backoff";
constexpr const char* kCrashLoop =
    "org routing: actor crash-loop budget exhausted; routing stays fenced until the node is "
    "restarted";
constexpr const char* kDrainUnavailable =
    "org routing: the global private-discovery drain is unavailable; routing stays fenced and no "
    "actor is started";
constexpr const char* kIncarnationsExhausted =
    "org routing: incarnation counter exhausted; routing stays fenced rather than reusing an "
    "identifier";
constexpr const char* kSourceClosed =
    "org routing: the private-discovery change source closed with no shutdown in progress; "
    "invalidations have stopped while discovery can still change. Routing stays fenced.";
constexpr const char* kDeadlineReached = "org routing: artifact deadline reached";

// The test fills it while the supervisor drains it from the runtime, hence the mutex.
class ScriptedFeed final : public DiscoveryChangeFeed {
 public:
  // Replaces whatever was pending and leaves the generation alone.
  void force_resync() override {
    std::lock_guard lock(mu_);
    pending_ = PrivateDiscoveryDrain{PrivateDiscoveryDrain::Kind::Resync, {}};
    ++resyncs_;
  }
  // Taking leaves an Empty drain behind, so changes are handed out once.
  std::pair<PrivateDiscoveryDrain, uint64_t> take() override {
    std::lock_guard lock(mu_);
    return {std::exchange(pending_, PrivateDiscoveryDrain{}), generation_};
  }
  // Overwrites what was pending instead of adding to it, and wakes nobody: a test must also set
  // `changes` for the supervisor to look.
  void push_changes(std::set<ByteArray<32>> digests) {
    std::lock_guard lock(mu_);
    pending_ = PrivateDiscoveryDrain{PrivateDiscoveryDrain::Kind::Changes, std::move(digests)};
    ++generation_;
  }
  size_t resyncs() const {
    std::lock_guard lock(mu_);
    return resyncs_;
  }

 private:
  mutable std::mutex mu_;
  PrivateDiscoveryDrain pending_;
  uint64_t generation_ = 0;
  size_t resyncs_ = 0;
};

struct QuantumCall {
  uint64_t incarnation;
  PrivateDiscoveryDrain::Kind drain;
  bool invalidated;
  OrgRoutingStatus status;  // what routing read while the quantum ran
};

// Returns the scripted outcomes in order (Closed once the script is out);
// a step may raise the invalidation signal as a source with work left does.
class ScriptedSource final : public DiscoverySource {
 public:
  struct Step {
    QuantumOutcome outcome;
    // With `raise` set, the next quantum follows without the test having to do anything.
    bool raise = false;
  };

  ScriptedSource(std::shared_ptr<OrgRoutingStatusCell> status,
                 std::shared_ptr<InvalidationSignal> signal)
      : status_(std::move(status)), signal_(std::move(signal)) {}

  void begin_incarnation(uint64_t incarnation) override {
    std::lock_guard lock(mu_);
    begun_.push_back(incarnation);
  }
  // Keeps a copy of what the supervisor passed in, together with the status published at that
  // moment, then plays the next step. An empty script answers Closed, so the supervisor settles by
  // itself once the scripted steps are used up.
  QuantumOutcome reconcile(uint64_t incarnation, const PrivateDiscoveryDrain& drain, uint64_t,
                           bool invalidated) override {
    Step step{QuantumOutcome::closed(), false};
    {
      std::lock_guard lock(mu_);
      calls_.push_back({incarnation, drain.kind, invalidated, *status_->load()});
      if (!script_.empty()) {
        step = script_.front();
        script_.pop_front();
      }
    }
    // Raised after the lock is released, so whatever wakes up can call the source without waiting
    // for this call.
    if (step.raise) signal_->raise();
    return step.outcome;
  }
  std::optional<uint64_t> next_deadline() override {
    std::lock_guard lock(mu_);
    return deadline_;
  }
  // Clears the deadline, as otherwise the supervisor would find the same one due again after each
  // quantum. The retirable count is handed out once.
  uint64_t retire_expired(uint64_t now) override {
    std::lock_guard lock(mu_);
    retired_at_.push_back(now);
    deadline_.reset();
    return std::exchange(retirable_, 0);
  }
  void end_incarnation(uint64_t incarnation) override {
    std::lock_guard lock(mu_);
    ended_.push_back(incarnation);
  }

  void push(QuantumOutcome outcome, bool raise, size_t times = 1) {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < times; ++i) script_.push_back({outcome, raise});
  }
  // Wakes nothing by itself; the supervisor sees the new deadline when it next asks for it.
  void set_deadline(uint64_t at, uint64_t retirable) {
    std::lock_guard lock(mu_);
    deadline_ = at;
    retirable_ = retirable;
  }
  size_t quanta() const {
    std::lock_guard lock(mu_);
    return calls_.size();
  }
  // Returns a copy, since the vector may grow while the test looks at the record. at() throws for
  // a quantum that has not run, so wait with quanta_reach first.
  QuantumCall call(size_t i) const {
    std::lock_guard lock(mu_);
    return calls_.at(i);
  }
  std::vector<uint64_t> begun() const {
    std::lock_guard lock(mu_);
    return begun_;
  }
  std::vector<uint64_t> ended() const {
    std::lock_guard lock(mu_);
    return ended_;
  }
  std::vector<uint64_t> retired_at() const {
    std::lock_guard lock(mu_);
    return retired_at_;
  }

 private:
  std::shared_ptr<OrgRoutingStatusCell> status_;
  std::shared_ptr<InvalidationSignal> signal_;
  mutable std::mutex mu_;
  std::deque<Step> script_;
  std::vector<QuantumCall> calls_;
  std::vector<uint64_t> begun_;
  std::vector<uint64_t> ended_;
  std::vector<uint64_t> retired_at_;
  std::optional<uint64_t> deadline_;
  uint64_t retirable_ = 0;
};

// A supervisor over a scripted feed and source on a manual clock.
class Harness {
 public:
  Harness() {
    in_.feed = feed;
    in_.drain_claim = claim;
    in_.changes = changes;
    in_.source = source;
    in_.invalidation = signal;
    in_.shutdown = shutdown;
    in_.status = status_cell;
    in_.stats = stats;
    // The clock is passed as a plain pointer, so the supervisor must not outlive the harness.
    in_.clock = &clock;
  }
  // Runs also when a failed ASSERT leaves the test early. Joining here ends the task before the
  // clock and the other members it uses are destroyed; a test that never called start() has no
  // task to join.
  ~Harness() {
    shutdown->set();
    if (task) (void)task->blocking_join();
  }

  void start() { task.emplace(spawn(*rt, org_routing_supervisor(in_))); }
  // A quantum is counted when it begins, before its outcome is handled. A test that goes on to
  // read the resulting status must also wait for idle() or for a sleeper.
  bool quanta_reach(size_t n) {
    return eventually([&] { return source->quanta() >= n; });
  }
  // The supervisor waits idle, on the invalidation signal and the channel.
  bool idle() {
    return eventually([&] { return signal->wake.waiters() == 1 && changes->waiters() == 1; });
  }
  bool finished() {
    return eventually([&] { return task->is_finished(); });
  }
  OrgRoutingStatus status() const { return *status_cell->load(); }
  // Whole seconds since the epoch, the unit in which the source's deadlines are given.
  uint64_t wall_secs() const {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<seconds>(clock.wall_now().time_since_epoch()).count());
  }
  // The one sleeper on the clock sleeps exactly `d`: still asleep a
  // nanosecond before; `d` wakes it.
  void expect_one_sleep_of(Duration d) {
    // The sleeper must be there before time moves; advancing earlier would shift the start of the
    // sleep and spoil the measurement.
    ASSERT_TRUE(clock.wait_for_sleepers(1, seconds(30)));
    clock.advance(d - nanoseconds(1));
    EXPECT_EQ(clock.sleepers(), 1u) << "woke before " << d.count() << " ns";
    clock.advance(nanoseconds(1));
  }
  // A fault in the running incarnation: the next quantum returns it.
  void fault(const std::string& why) {
    // The step goes in before the signal. The other way round, the woken supervisor could find the
    // script empty and get Closed instead of the fault.
    source->push(QuantumOutcome::fault(why), false);
    signal->raise();
  }

  std::unique_ptr<Runtime> rt = make_runtime(2);
  ManualClock clock;
  std::shared_ptr<ScriptedFeed> feed = std::make_shared<ScriptedFeed>();
  // False means that nobody holds the drain; the supervisor sets it while an incarnation runs and
  // clears it when that ends.
  std::shared_ptr<std::atomic<bool>> claim = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<WatchCell<uint64_t>> changes = std::make_shared<WatchCell<uint64_t>>(0);
  std::shared_ptr<InvalidationSignal> signal = std::make_shared<InvalidationSignal>();
  std::shared_ptr<ShutdownSignal> shutdown = std::make_shared<ShutdownSignal>();
  std::shared_ptr<OrgRoutingStatusCell> status_cell =
      std::make_shared<OrgRoutingStatusCell>(OrgRoutingStatus::fenced());
  std::shared_ptr<OrgRoutingStats> stats = std::make_shared<OrgRoutingStats>();
  // Built from status_cell and signal, so it must stay declared below them: members are
  // initialised in declaration order.
  std::shared_ptr<ScriptedSource> source = std::make_shared<ScriptedSource>(status_cell, signal);
  std::optional<JoinHandle<void>> task;

 private:
  OrgRoutingInputs in_;
};

TEST(OrgRoutingSupervisor, FirstIncarnationRebuildsOnceThenWaitsIdleWithoutADeadline) {
  Harness h;
  h.feed->push_changes({ByteArray<32>{}});  // dropped: every incarnation rebuilds from scratch
  h.start();
  ASSERT_TRUE(h.quanta_reach(1));
  ASSERT_TRUE(h.idle());
  EXPECT_EQ(h.source->begun(), std::vector<uint64_t>{1});
  const QuantumCall first = h.source->call(0);
  EXPECT_EQ(first.incarnation, 1u);
  EXPECT_EQ(first.drain, PrivateDiscoveryDrain::Kind::Resync);
  // Readers see cold during the rebuild and warm only after it has closed.
  EXPECT_EQ(first.status, OrgRoutingStatus::cold(1));
  EXPECT_EQ(h.status(), OrgRoutingStatus::warm(1));
  EXPECT_EQ(h.feed->resyncs(), 1u);
  EXPECT_EQ(h.stats->incarnation.load(), 1u);
  EXPECT_EQ(h.clock.sleepers(), 0u);  // no deadline, no timer
  EXPECT_EQ(h.source->quanta(), 1u);
  EXPECT_TRUE(h.claim->load());

  // New changes and invalidations each run one incremental quantum.
  h.feed->push_changes({ByteArray<32>{}});
  // The feed is filled first, so that the drain is already there when this wakes the supervisor.
  h.changes->set(1);
  ASSERT_TRUE(h.quanta_reach(2));
  EXPECT_EQ(h.source->call(1).drain, PrivateDiscoveryDrain::Kind::Changes);
  // A wake through the channel brings changes and no invalidation; the raise below is the opposite
  // case, with an empty drain.
  EXPECT_FALSE(h.source->call(1).invalidated);
  ASSERT_TRUE(h.idle());
  h.signal->raise();
  ASSERT_TRUE(h.quanta_reach(3));
  EXPECT_EQ(h.source->call(2).drain, PrivateDiscoveryDrain::Kind::Empty);
  EXPECT_TRUE(h.source->call(2).invalidated);
  // An incremental quantum leaves routing warm while it runs.
  EXPECT_EQ(h.source->call(2).status, OrgRoutingStatus::warm(1));
  ASSERT_TRUE(h.idle());
  EXPECT_EQ(h.status(), OrgRoutingStatus::warm(1));
  EXPECT_EQ(h.source->quanta(), 3u);
}

TEST(OrgRoutingPacing, DoublesFromTwoMillisecondsUpTo250) {
  // The first three moves cost no pause. From 4 on it is 2 ms doubled (streak - 4) times: 10 gives
  // 2 * 64 = 128, and 11 would give 256 and is capped at 250. UINT32_MAX checks that a huge streak
  // does not overflow the doubling.
  const struct {
    uint32_t streak;
    Duration pause;
  } cases[] = {{0, Duration::zero()},      {3, Duration::zero()},     {4, milliseconds(2)},
               {5, milliseconds(4)},       {7, milliseconds(16)},     {10, milliseconds(128)},
               {11, milliseconds(250)},    {20, milliseconds(250)},   {UINT32_MAX, milliseconds(250)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.streak);
    EXPECT_EQ(org_routing_pacing(c.streak), c.pause);
  }
}

TEST(OrgRoutingSupervisor, EightMovedQuantaTurnRoutingColdUntilARebuildCloses) {
  LogCapture capture;
  Harness h;
  h.start();
  ASSERT_TRUE(h.quanta_reach(1));
  ASSERT_TRUE(h.idle());
  // Each step raises the signal again, so one raise from the test sets off all eight quanta.
  h.source->push(QuantumOutcome::moved(), true, 8);
  h.signal->raise();
  for (uint32_t streak = 1; streak <= 7; ++streak) {
    SCOPED_TRACE(streak);
    // Quantum 1 was the initial rebuild, so the streak is one behind the number of quanta.
    ASSERT_TRUE(h.quanta_reach(1 + streak));
    if (streak == 7) {
      // Once the supervisor sleeps it has finished handling the seventh outcome, so the checks
      // below cannot run too early.
      ASSERT_TRUE(h.clock.wait_for_sleepers(1, seconds(30)));
      EXPECT_EQ(capture.count(kNotConverging), 0u);
      EXPECT_EQ(h.status(), OrgRoutingStatus::warm(1));
      EXPECT_EQ(h.stats->cold_episodes.load(), 0u);
      EXPECT_EQ(h.stats->streak.load(), 7u);
    }
    // Streaks 1 to 3 have no pause, so there would be no sleeper to wait for.
    if (streak > 3) h.expect_one_sleep_of(org_routing_pacing(streak));
  }

  ASSERT_TRUE(h.quanta_reach(9));
  // The eighth is published cold before its pause.
  ASSERT_TRUE(h.clock.wait_for_sleepers(1, seconds(30)));
  EXPECT_EQ(h.status(), OrgRoutingStatus::cold(1));
  EXPECT_EQ(capture.count(kNotConverging), 1u);
  for (const auto& r : capture.records()) {
    if (r.message != kNotConverging) continue;
    EXPECT_EQ(r.level, LogLevel::Warn);
    EXPECT_EQ(r.field("incarnation"), "1");
    EXPECT_EQ(r.field("streak"), "8");
  }
  EXPECT_EQ(h.stats->cold_episodes.load(), 1u);
  EXPECT_EQ(h.stats->streak.load(), 8u);
  EXPECT_EQ(h.stats->max_streak.load(), 8u);
  // Streak 8 pauses for 2 ms * 2^4 = 32 ms.
  h.expect_one_sleep_of(milliseconds(32));

  // Cold: the next quantum is a full rebuild; it closes and routing warms.
  ASSERT_TRUE(h.quanta_reach(10));
  EXPECT_EQ(h.source->call(9).drain, PrivateDiscoveryDrain::Kind::Resync);
  EXPECT_EQ(h.source->call(9).status, OrgRoutingStatus::cold(1));
  ASSERT_TRUE(h.idle());
  EXPECT_EQ(h.status(), OrgRoutingStatus::warm(1));
  // Closing resets the current streak, while the maximum stays as a record.
  EXPECT_EQ(h.stats->streak.load(), 0u);
  EXPECT_EQ(h.stats->max_streak.load(), 8u);
  EXPECT_EQ(capture.count(kNotConverging), 1u);
}

TEST(OrgRoutingSupervisor, AnUnsettledRebuildKeepsRebuildingUntilItCloses) {
  Harness h;
  // Two unsettled outcomes, then the empty script closes the third quantum. The clock is never
  // advanced, so these retries must follow without a sleep.
  h.source->push(QuantumOutcome::unsettled(), true, 2);
  h.start();
  ASSERT_TRUE(h.quanta_reach(3));
  ASSERT_TRUE(h.idle());
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(h.source->call(i).drain, PrivateDiscoveryDrain::Kind::Resync);
    EXPECT_EQ(h.source->call(i).status, OrgRoutingStatus::cold(1));
  }
  EXPECT_EQ(h.status(), OrgRoutingStatus::warm(1));
  EXPECT_EQ(h.source->quanta(), 3u);
}

TEST(OrgRoutingSupervisor, FaultsRestartAfterDoublingBackoffsUntilTheSixthWithin300Seconds) {
  // The backoff is 100 ms doubled for each earlier fault still inside the window. In the second
  // row the fault at 0 has aged out by 300, which leaves five (10, 20, 30, 40, 300) and 1600 ms
  // once more. At 305 there are six again, and routing is fenced.
  const struct {
    const char* name;
    std::vector<uint64_t> fault_at_secs;
    std::vector<int> backoff_ms;  // 0: this fault fences
  } cases[] = {
      {"six within 300 s", {0, 10, 20, 30, 40, 50}, {100, 200, 400, 800, 1600, 0}},
      {"the oldest ages out at exactly 300 s",
       {0, 10, 20, 30, 40, 300, 305},
       {100, 200, 400, 800, 1600, 1600, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the harness, so it outlives the supervisor and also records what is logged
    // while that shuts down.
    LogCapture capture;
    Harness h;
    h.start();
    ASSERT_TRUE(h.quanta_reach(1));
    const Instant base = h.clock.now();
    for (size_t i = 0; i < c.fault_at_secs.size(); ++i) {
      SCOPED_TRACE(i);
      ASSERT_TRUE(h.idle());
      // Fault times are absolute from `base`. The backoffs have moved the clock too, so only the
      // remaining distance is advanced.
      const Instant at = base + seconds(c.fault_at_secs[i]);
      ASSERT_GE(at, h.clock.now());
      h.clock.advance(at - h.clock.now());
      // Incarnations are numbered from 1 without gaps, so this count is also the number of the
      // running one.
      const size_t begun = h.source->begun().size();
      h.fault("boom " + std::to_string(i));
      if (c.backoff_ms[i] == 0) {
        ASSERT_TRUE(h.finished());
        EXPECT_EQ(h.status(), OrgRoutingStatus::fenced());
        EXPECT_EQ(capture.count(kCrashLoop), 1u);
        for (const auto& r : capture.records()) {
          if (r.message != kCrashLoop) continue;
          EXPECT_EQ(r.level, LogLevel::Error);
          // The count is of faults within the window: the second row has raised seven by now and
          // still reports 6.
          EXPECT_EQ(r.field("faults"), "6");
          EXPECT_EQ(r.field("reason"), "boom " + std::to_string(i));
        }
        // Each incarnation that was begun has been ended, including the one that faulted last.
        EXPECT_EQ(h.source->ended().size(), begun);
        EXPECT_FALSE(h.claim->load());
        break;
      }
      ASSERT_TRUE(h.clock.wait_for_sleepers(1, seconds(30)));
      EXPECT_EQ(h.status(), OrgRoutingStatus::fenced());  // between incarnations
      // The drain is given up during the backoff and claimed again by the next incarnation.
      EXPECT_FALSE(h.claim->load());
      h.expect_one_sleep_of(milliseconds(c.backoff_ms[i]));
      ASSERT_TRUE(eventually([&] { return h.source->begun().size() == begun + 1; }));
      // begin_incarnation comes before the rebuild closes, so warm has to be awaited separately.
      ASSERT_TRUE(eventually([&] { return h.status() == OrgRoutingStatus::warm(begun + 1); }));
    }
    // The last fault is reported as a crash loop instead of a restart.
    EXPECT_EQ(capture.count(kFaulted), c.fault_at_secs.size() - 1);
    for (const auto& r : capture.records()) {
      if (r.message != kFaulted) continue;
      EXPECT_EQ(r.level, LogLevel::Warn);
      EXPECT_TRUE(r.field("incarnation").has_value());
      EXPECT_TRUE(r.field("backoff").has_value());
    }
  }
}

TEST(OrgRoutingSupervisor, ShutdownEndsItFencedWhereverItWaits) {
  // `reach` brings an idle supervisor to the wait under test. For pacing, four moved quanta after
  // the first make five, and streak 4 is the first that sleeps.
  const struct {
    const char* name;
    void (*reach)(Harness&);
  } cases[] = {
      {"idle", [](Harness&) {}},
      {"backoff",
       [](Harness& h) {
         h.fault("boom");
         ASSERT_TRUE(h.clock.wait_for_sleepers(1, seconds(30)));
       }},
      {"pacing",
       [](Harness& h) {
         h.source->push(QuantumOutcome::moved(), true, 4);
         h.signal->raise();
         ASSERT_TRUE(h.quanta_reach(5));
         ASSERT_TRUE(h.clock.wait_for_sleepers(1, seconds(30)));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.start();
    ASSERT_TRUE(h.quanta_reach(1));
    ASSERT_TRUE(h.idle());
    c.reach(h);
    // The clock is not advanced after this, so the shutdown itself must break off the sleep.
    h.shutdown->set();
    ASSERT_TRUE(h.finished());
    EXPECT_EQ(h.status(), OrgRoutingStatus::fenced());
    // Shutdown during the backoff neither ends the faulted incarnation twice nor begins a second
    // one.
    EXPECT_EQ(h.source->ended(), std::vector<uint64_t>{1});
    EXPECT_EQ(h.source->begun(), std::vector<uint64_t>{1});
    EXPECT_FALSE(h.claim->load());
  }
}

TEST(OrgRoutingSupervisor, FencesAtOnceWithoutTheDrainOrAFreshIncarnation) {
  // A claim held by someone else must stay set, as the supervisor may release only its own. With
  // the counter at UINT64_MAX, one more step would wrap to 0.
  const struct {
    const char* name;
    void (*prepare)(Harness&);
    const char* error;
    bool claim_after;
  } cases[] = {
      {"drain claimed elsewhere", [](Harness& h) { h.claim->store(true); }, kDrainUnavailable,
       true},
      {"incarnations exhausted", [](Harness& h) { h.stats->incarnation.store(UINT64_MAX); },
       kIncarnationsExhausted, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture capture;
    Harness h;
    // The cell starts out fenced, so it is set to warm here; otherwise the check below would pass
    // even if the supervisor wrote nothing.
    h.status_cell->store(OrgRoutingStatus::warm(9));
    c.prepare(h);
    h.start();
    ASSERT_TRUE(h.finished());
    EXPECT_EQ(h.status(), OrgRoutingStatus::fenced());
    EXPECT_EQ(capture.count(c.error), 1u);
    EXPECT_TRUE(h.source->begun().empty());
    EXPECT_EQ(h.source->quanta(), 0u);
    EXPECT_EQ(h.claim->load(), c.claim_after);
  }
}

TEST(OrgRoutingSupervisor, AClosedChangeChannelFencesRouting) {
  LogCapture capture;
  Harness h;
  h.start();
  ASSERT_TRUE(h.quanta_reach(1));
  ASSERT_TRUE(h.idle());
  // Closing the channel is final, unlike a fault: the task finishes without a backoff or a second
  // incarnation.
  h.changes->close();
  ASSERT_TRUE(h.finished());
  EXPECT_EQ(h.status(), OrgRoutingStatus::fenced());
  EXPECT_EQ(h.stats->source_closed.load(), 1u);
  EXPECT_EQ(h.source->ended(), std::vector<uint64_t>{1});
  EXPECT_FALSE(h.claim->load());
  ASSERT_EQ(capture.count(kSourceClosed), 1u);
  for (const auto& r : capture.records()) {
    if (r.message == kSourceClosed) {
      EXPECT_EQ(r.field("incarnation"), "1");
    }
  }
}

TEST(OrgRoutingSupervisor, DueArtifactsAreRetiredAndAnotherQuantumRuns) {
  LogCapture capture;
  Harness h;
  // Already due when the source first goes idle.
  h.source->set_deadline(h.wall_secs(), 3);
  h.start();
  ASSERT_TRUE(h.quanta_reach(2));
  // Retiring counts as an invalidation, which is what brings on this second quantum although the
  // feed is empty.
  EXPECT_TRUE(h.source->call(1).invalidated);
  EXPECT_EQ(h.source->call(1).drain, PrivateDiscoveryDrain::Kind::Empty);
  EXPECT_EQ(h.source->retired_at(), std::vector<uint64_t>{h.wall_secs()});
  ASSERT_EQ(capture.count(kDeadlineReached), 1u);
  for (const auto& r : capture.records()) {
    if (r.message != kDeadlineReached) continue;
    EXPECT_EQ(r.level, LogLevel::Debug);
    EXPECT_EQ(r.field("retired"), "3");
  }
  ASSERT_TRUE(h.idle());

  // A later deadline: the idle wait sleeps exactly until it.
  const uint64_t due = h.wall_secs() + 5;
  h.source->set_deadline(due, 1);
  // The supervisor is already waiting without a deadline; this runs quantum 3, after which it asks
  // for the new one.
  h.signal->raise();
  ASSERT_TRUE(h.quanta_reach(3));
  // The clock has not moved so far in this test, so the wait is the full five seconds. Retiring at
  // its end brings on quantum 4.
  h.expect_one_sleep_of(seconds(5));
  ASSERT_TRUE(h.quanta_reach(4));
  EXPECT_EQ(h.source->retired_at().back(), due);
  EXPECT_EQ(capture.count(kDeadlineReached), 2u);
}

// The node's feed over the scoped store: a forced resync drops what was
// pending, and only log A (every audience) is taken.
TEST(ScopedDiscoveryChangeFeed, DrainsLogAAndForcesAResync) {
  auto store = std::make_shared<ScopedDiscoveryStore>();
  ScopedDiscoveryChangeFeed feed(store);
  auto d = [](uint8_t n) {
    CapabilityDigest x{};
    x[0] = n;
    return x;
  };
  using Kind = PrivateDiscoveryDrain::Kind;
  EXPECT_EQ(feed.take().first.kind, Kind::Empty);

  {
    auto lock = store->lock();
    // The first set goes to log A, the second to log B, so d(1) is recorded in both.
    store->record_changes({d(1), d(2)}, {d(1)});
  }
  auto [changes, generation] = feed.take();
  EXPECT_EQ(changes.kind, Kind::Changes);
  EXPECT_EQ(changes.digests, (std::set<CapabilityDigest>{d(1), d(2)}));
  // The generation counts recordings, not digests: two digests in one call make 1.
  EXPECT_EQ(generation, 1u);
  EXPECT_EQ(feed.take().first.kind, Kind::Empty);

  {
    auto lock = store->lock();
    store->record_changes({d(3)}, {});
  }
  // d(3) is still pending here. The resync replaces it, so the next drain carries no digests.
  feed.force_resync();
  auto [resync, at] = feed.take();
  EXPECT_EQ(resync.kind, Kind::Resync);
  EXPECT_TRUE(resync.digests.empty());
  // The second recording raised it to 2; forcing the resync added nothing.
  EXPECT_EQ(at, 2u);
  EXPECT_EQ(feed.take().first.kind, Kind::Empty);
  // Log B keeps its own pending changes.
  auto lock = store->lock();
  // d(1) is still there: neither the drains nor the forced resync touched this log.
  EXPECT_EQ(store->take_changes(ScopedChangeLog::OwnerAudience).digests,
            (std::set<CapabilityDigest>{d(1)}));
}

}  // namespace
}  // namespace zev
