// Shared-state primitives under 1 and 8 threads.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/atomic_cell.h"
#include "platform/coarse_clock.h"
#include "platform/keyed_hash.h"
#include "platform/lru_cache.h"
#include "platform/mpmc_queue.h"
#include "platform/sharded_map.h"

namespace zev {
namespace {

// An xorshift generator: three shifts and xors, no locks, so drawing a key adds little to what is
// timed. The seed must not be zero, because zero maps to itself and every draw would then be zero.
struct Rng {
  uint64_t s;
  uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
};

constexpr uint64_t kKeys = 1 << 16;

// 90% lookups (a copy of the value) and 10% inserts over 64K keys.
// Arg: shard count, 0 for the process default.
void BM_ShardedMapMix(benchmark::State& state) {
  // Shared by the threads of a run. Slot 0 holds the map with the default shard count (Arg 0),
  // slot 1 the single-shard one (Arg 1).
  static ShardedMap<uint64_t, uint64_t>* maps[2];
  const int which = state.range(0) == 0 ? 0 : 1;
  // Only thread 0 fills the map. The others meet it at the barrier where the benchmark loop
  // starts, so the pointer may be read inside the loop but not before it.
  if (state.thread_index() == 0) {
    maps[which] = new ShardedMap<uint64_t, uint64_t>(which == 0 ? default_shard_count() : 1);
    for (uint64_t k = 0; k < kKeys; ++k) maps[which]->insert(k, k);
  }
  // The thread index changes the seed, so the threads don't walk the same key sequence in step.
  Rng rng{0x9e3779b97f4a7c15ULL + state.thread_index()};
  for (auto _ : state) {
    auto& m = *maps[which];
    const uint64_t r = rng.next();
    const uint64_t k = r % kKeys;
    // The low 16 bits pick the key and the high 32 bits pick the operation, so writes aren't tied
    // to particular keys.
    if ((r >> 32) % 10 == 0) {
      m.insert_or_assign(k, r);
    } else {
      benchmark::DoNotOptimize(m.get(k));
    }
  }
  // Leaving the loop is a barrier too: no thread still uses the map when thread 0 deletes it.
  if (state.thread_index() == 0) {
    delete maps[which];
    maps[which] = nullptr;
  }
}
BENCHMARK(BM_ShardedMapMix)->Arg(0)->Arg(1)->Threads(1)->Threads(8)->UseRealTime();

// One push and one pop per iteration on a shared queue.
void BM_MpmcPushPop(benchmark::State& state) {
  static MpmcQueue<uint64_t>* q;
  if (state.thread_index() == 0) q = new MpmcQueue<uint64_t>(1024);
  uint64_t v = 0;
  for (auto _ : state) {
    // Each thread pushes before it pops, so while pops succeed 8 threads keep at most 8 values in
    // the 1,024 slots and the queue stays near empty.
    benchmark::DoNotOptimize(q->try_push(v++));
    benchmark::DoNotOptimize(q->try_pop());
  }
  if (state.thread_index() == 0) {
    delete q;
    q = nullptr;
  }
}
BENCHMARK(BM_MpmcPushPop)->Threads(1)->Threads(8)->UseRealTime();

// get, and put on a miss, over twice as many keys as the capacity.
void BM_LruGetPut(benchmark::State& state) {
  // Keys are drawn evenly from 2,048 and 1,024 fit, so once the cache is full about half of the
  // lookups miss and cause an eviction.
  LruCache<uint64_t, uint64_t> c(1024);
  Rng rng{42};
  for (auto _ : state) {
    const uint64_t k = rng.next() % 2048;
    if (uint64_t* v = c.get(k)) {
      benchmark::DoNotOptimize(*v);
    } else {
      benchmark::DoNotOptimize(c.put(k, k));
    }
  }
}
BENCHMARK(BM_LruGetPut);

void BM_SyncLruGetPut(benchmark::State& state) {
  // Static, so all threads share one cache, and it stays filled from one run to the next.
  static SyncLruCache<uint64_t, uint64_t> c(1024);
  Rng rng{42u + state.thread_index()};
  for (auto _ : state) {
    const uint64_t k = rng.next() % 2048;
    if (auto v = c.get(k)) {
      benchmark::DoNotOptimize(*v);
    } else {
      benchmark::DoNotOptimize(c.put(k, k));
    }
  }
}
BENCHMARK(BM_SyncLruGetPut)->Threads(1)->Threads(8)->UseRealTime();

void BM_AtomicCellLoad(benchmark::State& state) {
  // Nothing stores to the cell during the run: this is the cost of readers among themselves.
  static AtomicCell<uint64_t> cell(uint64_t{2});
  for (auto _ : state) benchmark::DoNotOptimize(cell.load());
}
BENCHMARK(BM_AtomicCellLoad)->Threads(1)->Threads(8)->UseRealTime();

// The library's atomic shared_ptr, for comparison with the cell.
void BM_StdAtomicSharedPtrLoad(benchmark::State& state) {
  static std::atomic<std::shared_ptr<const uint64_t>> cell(std::make_shared<const uint64_t>(2));
  for (auto _ : state) benchmark::DoNotOptimize(cell.load());
}
BENCHMARK(BM_StdAtomicSharedPtrLoad)->Threads(1)->Threads(8)->UseRealTime();

void BM_KeyedHashU64(benchmark::State& state) {
  KeyedHash<uint64_t> h;
  // A new key on each call, so the hash can't be computed once and reused.
  uint64_t k = 0;
  for (auto _ : state) benchmark::DoNotOptimize(h(k++));
}
BENCHMARK(BM_KeyedHashU64);

void BM_CoarseNow(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(coarse_now_ns());
}
BENCHMARK(BM_CoarseNow);

void BM_CoarseMonoNow(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(coarse_mono_now_ns());
}
BENCHMARK(BM_CoarseMonoNow);

void BM_NowNs(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(now_ns());
}
BENCHMARK(BM_NowNs);

void BM_WallNowNs(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(wall_now_ns());
}
BENCHMARK(BM_WallNowNs);

}  // namespace
}  // namespace zev
