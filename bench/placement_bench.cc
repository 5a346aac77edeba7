// Replica placement over 10,000 announced nodes: scoring every candidate
// with the standard placement and ranking them, beside the lookups of their
// capability sets alone (the baseline of the same run; the scoring must
// stay within 2x of it).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "core/capabilities/capability_fold.h"
#include "core/hulvo/replication_placement.h"
#include "platform/clock.h"

namespace {

using namespace zev;

// One constant drives the nodes built, the ids walked in each pass and the item count reported, so
// the rates of both benchmarks are per candidate and can be set side by side.
constexpr int kCandidates = 10'000;

// Everything is derived from p, so each run folds identical nodes. For p = 77: publisher 78, 17
// cores, 4 << 5 = 128 GB of memory, capacity 177, runtime 1.7.0, and both optional tags, since 77
// divides by 7 and by 11.
CapabilityPayload node_payload(int p) {
  CapabilityPayload pl;
  pl.publisher = static_cast<NodeId>(p + 1);
  pl.generation = 1;
  pl.ttl_secs = 300;
  std::vector<std::string> tags = {
      "hardware.cpu_cores=" + std::to_string(2 + p % 62),
      "hardware.memory_gb=" + std::to_string(4 << (p % 6)),
      "redaduduv.capacity_gb=" + std::to_string(100 + p % 5000),
      "scope:subnet-local",
      "software.runtime=1." + std::to_string(p % 10) + ".0",
  };
  // The fifteen zeros and the "a" repeat the colocate-with value in BM_ScoreAndRank, so one node
  // in seven carries a tag that names it.
  if (p % 7 == 0) tags.push_back("causal:" + std::string(15, '0') + "a:" + std::to_string(p));
  if (p % 11 == 0) tags.push_back("hardware.gpu");
  for (auto& t : tags) pl.attributes.tags.push_back(std::make_shared<const std::string>(std::move(t)));
  return pl;
}

struct Candidates {
  // Must stay above fold: members initialise in declaration order and the fold is constructed from
  // this clock.
  ManualClock clock;
  std::shared_ptr<CapabilityFold> fold = std::make_shared<CapabilityFold>(clock);
  NodeCapabilitySets sets;
  std::vector<NodeId> ids;
  Candidates() {
    for (int p = 0; p < kCandidates; ++p) {
      (void)fold->apply_payload(node_payload(p));
      ids.push_back(static_cast<NodeId>(p + 1));
    }
    sets = fold_capability_sets(fold);
  }
};

// Built on the first call and kept for the process. Both benchmarks call it before their loops, so
// filling the fold is not timed and both read the same nodes.
Candidates& candidates() {
  static Candidates c;
  return c;
}

void BM_CapabilitySetLookups(benchmark::State& state) {
  Candidates& c = candidates();
  for (auto _ : state) {
    size_t tags = 0;
    for (NodeId id : c.ids) {
      std::optional<CapabilitySet> s = c.sets(id);
      tags += s ? s->tags.size() : 0;
    }
    benchmark::DoNotOptimize(tags);
  }
  state.SetItemsProcessed(state.iterations() * kCandidates);
}
BENCHMARK(BM_CapabilitySetLookups)->Unit(benchmark::kMillisecond);

void BM_ScoreAndRank(benchmark::State& state) {
  Candidates& c = candidates();
  const PlacementScorer scorer = standard_placement_scorer(c.sets);
  PlacementQuery q = standard_placement_query(false);
  q.request = ReplicaPlacement{"orders", {{"colocate-with", std::string(15, '0') + "a"}}};
  for (auto _ : state) {
    // A fresh vector for each pass, because rank_replicas is given the scores by move; its
    // allocation is part of the measured time.
    std::vector<ScoredCandidate> scored;
    scored.reserve(c.ids.size());
    for (NodeId id : c.ids) scored.push_back(ScoredCandidate{id, scorer(q, id)});
    std::vector<NodeId> chosen = rank_replicas(std::move(scored), 3);
    benchmark::DoNotOptimize(chosen);
  }
  state.SetItemsProcessed(state.iterations() * kCandidates);
}
BENCHMARK(BM_ScoreAndRank)->Unit(benchmark::kMillisecond);

}  // namespace
