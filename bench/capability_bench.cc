// The capability fold's costs: a search over 10,000 announced tools through
// the index beside a linear scan evaluating the same predicate over every
// entry (the baseline of the same run), memory per entry and per distinct
// tag, applies per second and one expiry pass at 100,000 entries.
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>
#include <unistd.h>

#include "bench/bench_support.h"
#include "core/capabilities/capability_fold.h"
#include "core/capabilities/predicate.h"
#include "platform/clock.h"

namespace {

using namespace zev;

constexpr int kPublishers = 1000;
constexpr int kToolsEach = 10;
constexpr const char* kRegions[] = {"eu", "us", "asia", "sa"};

// One publisher's announced tags: ten tools out of a catalogue of 200, its
// hardware, runtime version, region and a few plain tags.
CapabilityPayload publisher_payload(int p, uint64_t generation = 1) {
  // Everything is derived from p, so each call with the same p gives the same tags. Adding 1 makes
  // the publisher ids run from 1 to 1000.
  CapabilityPayload pl;
  pl.publisher = static_cast<NodeId>(p + 1);
  pl.generation = generation;
  pl.ttl_secs = 300;
  std::vector<std::string> tags;
  for (int t = 0; t < kToolsEach; ++t) {
    // The ten offsets 0, 13, ... 117 stay below 200, so a publisher never announces one tool
    // twice. As 7 shares no factor with 200, each tool ends up with 50 of the 1000 publishers.
    const int tool = (p * 7 + t * 13) % 200;
    const std::string prefix = "software.tool." + std::to_string(t);
    tags.push_back(prefix + ".tool_id=tool-" + std::to_string(tool));
    tags.push_back(prefix + ".name=Tool " + std::to_string(tool));
    tags.push_back(prefix + ".version=1." + std::to_string(tool % 5) + ".0");
    tags.push_back(prefix + ".stateless=true");
  }
  // Memory cycles through 8, 16, 32, 64 and 128 GB, so three publishers in five reach the 32 GB
  // that requirement() asks for.
  tags.push_back("hardware.memory_gb=" + std::to_string(8 << (p % 5)));
  tags.push_back("hardware.cpu_cores=" + std::to_string(4 + p % 60));
  tags.push_back("software.runtime=" + std::to_string(1 + p % 3) + "." + std::to_string(p % 10) + ".0");
  tags.push_back(std::string("scope:region:") + kRegions[p % 4]);
  tags.push_back("zrpc:svc-" + std::to_string(p % 50));
  // This has to stay the last tag: BM_Apply replaces tags.back() to make changed content.
  tags.push_back("nat:full-cone");
  for (auto& t : tags) pl.attributes.tags.push_back(std::make_shared<const std::string>(std::move(t)));
  // The region is set here as well as in a scope tag; the linear scan compares this field.
  pl.attributes.region = kRegions[p % 4];
  return pl;
}

// The clock is declared before the fold because the fold is constructed from it. Nothing advances
// this clock, so no time passes for the entries while the searches run.
struct Mesh {
  ManualClock clock;
  CapabilityFold fold{clock};
  Mesh() {
    for (int p = 0; p < kPublishers; ++p) (void)fold.apply_payload(publisher_payload(p));
  }
};

// Built on first use and shared by the search benchmarks, which fetch it before their timed loops
// so that filling it is not measured.
Mesh& mesh() {
  static Mesh m;
  return m;
}

const Predicate& requirement() {
  static const Predicate kPredicate = Predicate::all(
      {Predicate::number(Predicate::Kind::NumberAtLeast, TagNamespace::Hardware, "memory_gb", 32),
       Predicate::tag(Predicate::Kind::VersionCompatible, TagNamespace::Software, "runtime", "2.1")});
  return kPredicate;
}

// Each tag is parsed afresh on every call, a cost that the indexed search and both baselines pay
// alike. The parse result is dereferenced directly, so every tag in the mesh must be one that
// CapabilityTag::parse accepts.
bool entry_matches(const CapabilityEntry& e) {
  std::vector<CapabilityTag> tags;
  tags.reserve(e.attributes.tags.size());
  for (const SharedTag& t : e.attributes.tags) tags.push_back(*CapabilityTag::parse(*t));
  return evaluate(requirement(), PredicateContext{tags, e.attributes.metadata});
}

void BM_SearchIndexed(benchmark::State& state) {
  Mesh& m = mesh();
  LatencySamples samples;
  int i = 0;
  size_t found = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    CapabilityQuery q;
    // Because 4 divides 200, each tool is always paired with the same region and the queries
    // repeat after 200 iterations. Tool 0 with "eu", for example, is announced by 15 publishers in
    // that region, and tool 1 with "us" by 10.
    q.derived = {"tool:tool-" + std::to_string(i % 200)};
    q.region = kRegions[i % 4];
    q.kind = 0;
    m.fold.visit_lookup(q, [&](const CapabilityEntry& e) { found += entry_matches(e); });
    samples.add(std::chrono::steady_clock::now() - start);
    ++i;
  }
  // Keeps the match count observable, so the compiler cannot drop the work behind it.
  benchmark::DoNotOptimize(found);
  samples.report(state);
}
BENCHMARK(BM_SearchIndexed);

// Baseline: the same tool, region and predicate checked on every entry.
void BM_SearchLinearScan(benchmark::State& state) {
  Mesh& m = mesh();
  LatencySamples samples;
  int i = 0;
  size_t found = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const std::string tool = "tool-" + std::to_string(i % 200);
    const std::string region = kRegions[i % 4];
    m.fold.visit_entries([&](const FoldKey&, const CapabilityEntry& e) {
      // The cheap region comparison comes first and spares three quarters of the entries the walk
      // over their tags.
      if (e.attributes.region != region) return;
      bool offers = false;
      for (const SharedTag& t : e.attributes.tags) {
        // The key holds the tool's position, as in "tool.3.tool_id", so only its ending can be
        // compared. A tag that does not split is passed over.
        auto v = split_namespaced(*t);
        if (v && v->ns == TagNamespace::Software && v->value == tool && v->key.ends_with(".tool_id")) offers = true;
      }
      if (offers) found += entry_matches(e);
    });
    samples.add(std::chrono::steady_clock::now() - start);
    ++i;
  }
  benchmark::DoNotOptimize(found);
  samples.report(state);
}
BENCHMARK(BM_SearchLinearScan);

// Baseline without the index at all: the predicate over every entry.
void BM_PredicateOverEveryEntry(benchmark::State& state) {
  Mesh& m = mesh();
  size_t found = 0;
  for (auto _ : state) {
    m.fold.visit_entries([&](const FoldKey&, const CapabilityEntry& e) { found += entry_matches(e); });
  }
  benchmark::DoNotOptimize(found);
}
BENCHMARK(BM_PredicateOverEveryEntry)->Unit(benchmark::kMillisecond);

// The first two fields of statm are total and resident size, both in pages; the first is read only
// to get past it. If the file cannot be read, the result is 0.
uint64_t rss_bytes() {
  std::ifstream statm("/proc/self/statm");
  uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

// Entries of one publisher each, 16 tags, half of them shared by all.
void BM_MemoryPerEntry(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  double per_entry = 0, per_tag = 0, distinct = 0;
  for (auto _ : state) {
    ManualClock clock;
    const uint64_t before = rss_bytes();
    auto fold = std::make_unique<CapabilityFold>(clock);
    for (int p = 0; p < n; ++p) {
      CapabilityPayload pl;
      pl.publisher = static_cast<NodeId>(p + 1);
      pl.generation = 1;
      for (int t = 0; t < 8; ++t) {
        // Each entry brings its own copy of the shared texts, so any saving must come from the
        // fold's interning. With 10,000 entries the payloads hold 160,000 tags but only 80,008
        // different texts: 8 shared and 80,000 own.
        pl.attributes.tags.push_back(std::make_shared<const std::string>("software.shared." + std::to_string(t) + "=x"));
        pl.attributes.tags.push_back(std::make_shared<const std::string>(
            "software.own." + std::to_string(t) + "=" + std::to_string(p)));
      }
      (void)fold->apply_payload(std::move(pl));
    }
    // Taken while the fold is still alive; the growth since before it was created is what gets
    // divided by entries and by distinct tags.
    const uint64_t after = rss_bytes();
    distinct = static_cast<double>(fold->interned_tags());
    per_entry = static_cast<double>(after - before) / n;
    per_tag = static_cast<double>(after - before) / distinct;
  }
  state.counters["rss_bytes_per_entry"] = per_entry;
  state.counters["rss_bytes_per_distinct_tag"] = per_tag;
  state.counters["distinct_tags"] = distinct;
}
// A single iteration, since a second could reuse heap pages freed by the first and show too little
// growth.
BENCHMARK(BM_MemoryPerEntry)->ZEV_BENCH_SIZES(10'000, 100'000)->Iterations(1)->Unit(benchmark::kMillisecond);

// 0: a new key each time; 1: equal content, higher generation; 2: changed
// content, higher generation.
void BM_Apply(benchmark::State& state) {
  ManualClock clock;
  CapabilityFold fold(clock);
  const int mode = static_cast<int>(state.range(0));
  std::vector<CapabilityPayload> base;
  for (int p = 0; p < 1000; ++p) {
    base.push_back(publisher_payload(p));
    // Modes 1 and 2 need an earlier generation in place to update; mode 0 starts from an empty
    // fold.
    if (mode != 0) (void)fold.apply_payload(publisher_payload(p));
  }
  uint64_t generation = 2;
  int i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    CapabilityPayload pl = base[i % 1000];
    if (mode == 0) {
      // These ids lie far above the 1 to 1000 of the base payloads and grow with i, so no key
      // repeats within a run.
      pl.publisher = static_cast<NodeId>(1'000'000 + i);
    } else {
      // Rises by one after each round of 1000 publishers: iterations 0 to 999 send generation 2,
      // iteration 1000 sends 3. Each publisher therefore sees a higher generation every time.
      pl.generation = generation + static_cast<uint64_t>(i / 1000);
      if (mode == 2) {
        // Successive generations of a publisher differ modulo 4, so the content changes on every
        // apply while only four such texts ever exist. Only the copy's pointer is replaced; the
        // base payload keeps its tag.
        pl.attributes.tags.back() = std::make_shared<const std::string>("nat:gen-" + std::to_string(pl.generation % 4));
      }
    }
    // Bounds the memory of mode 0, where every iteration adds an entry: at 500,000 the run ends
    // with an error rather than a figure.
    if (mode == 0 && fold.size() >= 500'000) {
      state.SkipWithError("fold filled");
      break;
    }
    state.ResumeTiming();
    benchmark::DoNotOptimize(fold.apply_payload(std::move(pl)));
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Apply)->Arg(0)->Arg(1)->Arg(2);

void BM_ExpiryPass100k(benchmark::State& state) {
  const int entries = full_or_smoke(100'000, 1000);
  for (auto _ : state) {
    state.PauseTiming();
    ManualClock clock;
    // Held by pointer so that the fold can be destroyed at a chosen moment, while timing is
    // paused.
    auto fold = std::make_unique<CapabilityFold>(clock);
    for (int p = 0; p < entries; ++p) {
      CapabilityPayload pl;
      pl.publisher = static_cast<NodeId>(p + 1);
      pl.generation = 1;
      pl.ttl_secs = 10;
      pl.attributes.tags.push_back(std::make_shared<const std::string>("software.own=" + std::to_string(p % 1000)));
      pl.attributes.tags.push_back(std::make_shared<const std::string>("zrpc:svc"));
      (void)fold->apply_payload(std::move(pl));
    }
    // Moves the clock by the entries' whole ttl of 10 seconds. All were applied at the same clock
    // reading, so they fall due together in the one timed pass.
    clock.advance(std::chrono::seconds(10));
    state.ResumeTiming();
    benchmark::DoNotOptimize(fold->expire(clock.now()));
    state.PauseTiming();
    fold.reset();
    state.ResumeTiming();
  }
}
// The iteration count is fixed because each one refills the whole fold untimed; letting the
// library choose a count from the short timed part could make the run very long.
BENCHMARK(BM_ExpiryPass100k)->Unit(benchmark::kMillisecond)->Iterations(full_or_smoke(3, 1));

}  // namespace
