/*
 * Exercises three passes over supervisor data: sample_probes fills the state and inventory from
 * registered probes, run_recovery_handlers collects slots from handlers, and sample_scores keeps a
 * cache of scores for chains led by this node. The fakes are scripted: probes wrap a callable,
 * handlers append their id to a shared list, and TableScorer counts its calls. The tests read call
 * order and call counts as well as results. A probe or handler that throws must not stop the
 * others.
 */
#include "core/redozu/supervisor_probes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <stdexcept>

#include "platform/log_capture.h"
#include "tests/core/redozu/scorer_support.h"

namespace zev {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::TableScorer;

// Turns a callable into a probe of the kind given by Base, so a test can script an answer or an
// exception in a lambda.
template <class Base, class Sample>
class FnProbe final : public Base {
 public:
  explicit FnProbe(std::function<Sample()> fn) : fn_(std::move(fn)) {}
  Sample sample() override { return fn_(); }

 private:
  std::function<Sample()> fn_;
};
using Inventories = std::vector<std::pair<uint64_t, PeerInventory>>;
using InventoryFn = FnProbe<InventoryProbe, Inventories>;
using LocalityFn = FnProbe<LocalityProbe, std::vector<std::pair<uint64_t, Duration>>>;

PeerInventory with_version(std::string v) {
  PeerInventory inv;
  inv.software_version = std::move(v);
  return inv;
}

TEST(SampleProbes, InventoryRecordsAreRemovedOnlyWhenEveryProbeAnsweredAndOneNamedNodes) {
  struct Case {
    const char* name;
    std::vector<std::function<Inventories()>> probes;
    std::vector<uint64_t> left;
  };
  const std::function<Inventories()> empty = [] { return Inventories{}; };
  const std::function<Inventories()> only_two = [] { return Inventories{{2, with_version("b")}}; };
  const std::function<Inventories()> throws = []() -> Inventories { throw std::runtime_error("probe bug"); };
  // Each case starts with nodes 1, 2 and 3. An empty answer is not taken as proof that the nodes
  // are gone. When only_two runs beside a probe that throws, nodes 1 and 3 stay, because the
  // failed probe might have named them.
  const Case cases[] = {
      {"empty answers keep everything", {empty, empty}, {1, 2, 3}},
      {"one node named drops the rest", {only_two}, {2}},
      {"one probe threw: nothing dropped", {only_two, throws}, {1, 2, 3}},
      {"no probe at all", {}, {1, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeRegistry registry;
    for (const auto& fn : c.probes) registry.add(std::shared_ptr<InventoryProbe>(std::make_shared<InventoryFn>(fn)));
    SupervisorState state;
    PeerInventoryTable inventory{{1, with_version("a")}, {2, with_version("a")}, {3, with_version("a")}};
    sample_probes(registry, state, inventory);
    std::vector<uint64_t> left;
    for (const auto& [node, inv] : inventory) left.push_back(node);
    EXPECT_EQ(left, c.left);
  }
}

TEST(SampleProbes, AThrowingProbeLosesOnlyItsOwnSamples) {
  LogCapture logs;
  ProbeRegistry registry;
  registry.add(std::shared_ptr<LocalityProbe>(std::make_shared<LocalityFn>(
      []() -> std::vector<std::pair<uint64_t, Duration>> { throw std::runtime_error("bug"); })));
  registry.add(std::shared_ptr<LocalityProbe>(std::make_shared<LocalityFn>([] {
    return std::vector<std::pair<uint64_t, Duration>>{{5, milliseconds(40)}};
  })));
  SupervisorState state;
  // The old value differs from the 40 ms sample, so reading 40 later proves that the second probe
  // ran after the first one threw.
  state.peer_rtt[5] = milliseconds(900);
  PeerInventoryTable inventory;
  sample_probes(registry, state, inventory);
  EXPECT_EQ(state.peer_rtt.at(5), milliseconds(40));
  EXPECT_EQ(logs.count("locality probe panicked — sample skipped this tick"), 1u);
  // Still registered: it is called again next tick.
  EXPECT_EQ(registry.lists().locality.size(), 2u);
}

// Records its id on each call, then returns its slots or throws. The call list is held by
// reference and must outlive the handler. Given a registry in late, it adds handler 9 to it during
// its first call.
class SlotHandler final : public RecoveryHandler {
 public:
  SlotHandler(std::vector<uint8_t> slots, std::vector<int>& calls, int id, bool throws = false,
              RecoveryRegistry* late = nullptr)
      : slots_(std::move(slots)), calls_(calls), id_(id), throws_(throws), late_(late) {}
  std::vector<uint8_t> place_unhealthy() override {
    // Noted before the throw below, so a handler that is about to be evicted still shows in the
    // call order.
    calls_.push_back(id_);
    if (late_) {
      // Registered while the handlers run: the registry is not locked.
      late_->add(std::make_unique<SlotHandler>(std::vector<uint8_t>{}, calls_, 9));
      // Cleared so that a later pass does not register another handler 9.
      late_ = nullptr;
    }
    if (throws_) throw std::runtime_error("handler bug");
    return slots_;
  }

 private:
  std::vector<uint8_t> slots_;
  std::vector<int>& calls_;
  int id_;
  bool throws_;
  RecoveryRegistry* late_;
};

TEST(RecoveryHandlers, ThrowersAreEvictedAndLateRegistrationsRunNextTickAfterTheSurvivors) {
  LogCapture logs;
  RecoveryRegistry registry;
  std::vector<int> calls;
  registry.add(std::make_unique<SlotHandler>(std::vector<uint8_t>{3}, calls, 1, false, &registry));
  registry.add(std::make_unique<SlotHandler>(std::vector<uint8_t>{}, calls, 2, true));
  registry.add(std::make_unique<SlotHandler>(std::vector<uint8_t>{1, 2}, calls, 3));
  run_recovery_handlers(registry);
  // Handler 3 runs although 2 threw, and 9, added while 1 was running, is not called in this pass.
  EXPECT_EQ(calls, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(logs.count("RecoveryRegistry: handler panicked; evicting"), 1u);
  const auto records = logs.records();
  const auto placed = std::find_if(records.begin(), records.end(), [](const CapturedLog& r) {
    return r.message == "X-13: recovery registry placed unhealthy slots";
  });
  ASSERT_NE(placed, records.end());
  // Slots are joined in handler order and not sorted: 3 from handler 1, then 1 and 2 from handler
  // 3.
  EXPECT_EQ(placed->field("slots"), "[3, 1, 2]");

  calls.clear();
  run_recovery_handlers(registry);
  EXPECT_EQ(calls, (std::vector<int>{1, 3, 9}));
  EXPECT_EQ(registry.size(), 3u);
}

TEST(SampleScores, OnlyLedChainsAreSampledAgainWhenHoldersChangeOrTheCacheAges) {
  constexpr uint64_t kSelf = 7;
  ManualClock clock;
  TableScorer scorer;
  scorer.scores = {{5, 0.3f}, {9, std::nanf("")}};
  scorer.versions = {{5, 1}, {9, 1}};
  SupervisorState state;
  state.holders[1] = {5, 9};
  state.leaders[1] = kSelf;
  state.holders[2] = {5};
  state.leaders[2] = 8;  // led elsewhere
  ScoreCache cache;
  const Duration refresh = seconds(30);

  // This first pass scores nodes 5 and 9 once, so the counts in the steps below start from 1.
  sample_scores(scorer, state, kSelf, clock.now(), refresh, cache);
  ASSERT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.at(1).scores, (std::map<uint64_t, float>{{5, 0.3f}}));  // NaN is no score
  EXPECT_EQ((scorer.calls[{2, 5}]), 0);

  struct Step {
    const char* name;
    Duration advance;
    std::function<void()> change;
    int calls_of_5;
  };
  // Counts are running totals for node 5 in chain 1. The cache is 29 s old at the first step and
  // is kept; at 30 s it is sampled again, so the limit itself counts as aged. A new version on
  // node 9 scores node 5 again too, since the chain is sampled as a whole. Without a known version
  // nothing can be shown to be unchanged, so every later step samples.
  const Step steps[] = {
      {"unchanged and young", seconds(29), [] {}, 1},
      {"aged past the refresh", seconds(1), [] {}, 2},
      {"a version moved", seconds(1), [&] { scorer.versions[9] = 2; }, 3},
      {"a holder left", seconds(1), [&] { state.holders[1] = {5}; }, 4},
      {"unchanged again", seconds(1), [] {}, 4},
      {"a version unknown: every tick", seconds(1), [&] { scorer.versions.erase(5); }, 5},
      {"still unknown", seconds(1), [] {}, 6},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    clock.advance(s.advance);
    s.change();
    sample_scores(scorer, state, kSelf, clock.now(), refresh, cache);
    EXPECT_EQ((scorer.calls[{1, 5}]), s.calls_of_5);
  }
  // A chain no longer led here is forgotten.
  state.leaders[1] = 8;
  sample_scores(scorer, state, kSelf, clock.now(), refresh, cache);
  EXPECT_TRUE(cache.empty());
}

}  // namespace
}  // namespace zev
