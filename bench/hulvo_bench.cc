// Hulvo appends against plain writes of the same bytes, range reads, and
// (opt-in: ZEV_HULVO_BENCH_RECOVERY=1) the recovery of a 1 GiB file.
//
// Plain baselines write exactly what a persistent append writes: the payload
// to one file, its 20-byte record to a second, its 8-byte stamp to a third.
// The durable pair: BM_AppendDurable (an append and a full flush per entry)
// against BM_PlainWrite/.../1 (three writes and three fsyncs per entry).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>

#include "bench/bench_scratch.h"
#include "bench/bench_support.h"
#include "core/hulvo/file.h"
#include "core/hulvo/manager.h"
#include "core/hulvo/sync_chunk.h"
#include "platform/runtime.h"

namespace {

using zev::BenchmarkDef;
using zev::bench_sizes;
using zev::Bytes;
using zev::FsyncPolicy;
using zev::Hulvo;
using zev::HulvoDuration;
using zev::HulvoFile;
using zev::HulvoFileConfig;
using zev::full_or_smoke;

enum Mode : int64_t { Memory, Never, Every1, Every64, Interval, IntervalOrBytes };

HulvoFileConfig config_for(int64_t mode) {
  HulvoFileConfig c;
  c.persistent = mode != Memory;
  switch (mode) {
    case Every1: c.fsync_policy = FsyncPolicy::every_n(1); break;
    case Every64: c.fsync_policy = FsyncPolicy::every_n(64); break;
    case Interval: c.fsync_policy = FsyncPolicy::every_interval(HulvoDuration{0, 10'000'000}); break;
    case IntervalOrBytes:
      c.fsync_policy = FsyncPolicy::interval_or_bytes(HulvoDuration{0, 10'000'000}, 1 << 20);
      break;
    default: break;
  }
  return c;
}

const char* mode_name(int64_t mode) {
  static const char* names[] = {"memory", "never", "every_n_1", "every_n_64", "interval_10ms",
                                "interval_10ms_or_1MiB"};
  return names[mode];
}

void BM_Append(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const int64_t mode = state.range(1);
  zev::BenchScratch s{"hulvo", true};
  // Flush tasks run on the runtime, their flushes on its blocking pool.
  auto rt = zev::bench_runtime(2);
  Hulvo store;
  store.with_persistent_dir(s.dir).with_runtime(*rt);
  HulvoFile f = HulvoFile::open(store, "bench/append", config_for(mode)).value();
  const Bytes payload(size, 0x5a);
  for (auto _ : state) {
    auto r = f.append(payload);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  state.SetLabel(mode_name(mode));
  (void)f.close();
}

// Appends made durable one by one: each append, then a full flush of the
// file's three files before the next, against BM_PlainWrite's writes with
// fsyncs of every entry. The file has no flush task of its own (`never`),
// so the flush counted is the benchmark's. BM_Append under every_n(1)
// returns before its flush task has synced the entry.
void BM_AppendDurable(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  zev::BenchScratch s{"hulvo", true};
  auto rt = zev::bench_runtime(2);
  Hulvo store;
  store.with_persistent_dir(s.dir).with_runtime(*rt);
  HulvoFile f = HulvoFile::open(store, "bench/durable", config_for(Never)).value();
  const Bytes payload(size, 0x5a);
  for (auto _ : state) {
    auto r = f.append(payload);
    if (!r.ok() || !f.full_flush().ok()) {
      state.SkipWithError("append or flush failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  state.SetLabel("append+full flush every 1");
  (void)f.close();
}

// The same appends into a file opened after an equal one was closed and
// dropped: its memory is reused, as when a process turns channels over (the
// blob store keeps one file per chunk). The plain appends above pay the
// first touch of every fresh page.
void BM_AppendWarm(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const int64_t mode = state.range(1);
  const int64_t n = state.max_iterations;
  zev::BenchScratch s{"hulvo", true};
  auto rt = zev::bench_runtime(2);
  Hulvo store;
  store.with_persistent_dir(s.dir).with_runtime(*rt);
  const Bytes payload(size, 0x5a);
  {
    Hulvo warm;
    warm.with_persistent_dir(s.dir + "/warm").with_runtime(*rt);
    HulvoFile w = HulvoFile::open(warm, "bench/warm", config_for(mode)).value();
    for (int64_t i = 0; i < n; ++i) (void)w.append(payload);
    (void)w.close();
  }
  HulvoFile f = HulvoFile::open(store, "bench/append", config_for(mode)).value();
  for (auto _ : state) {
    auto r = f.append(payload);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  state.SetLabel(std::string(mode_name(mode)) + " warm");
  (void)f.close();
}

// One write per file per entry, as a persistent append does.
void BM_PlainWrite(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const int64_t fsync_every = state.range(1);  // 0: never
  zev::BenchScratch s{"hulvo", true};
  int fd[3];
  for (int i = 0; i < 3; ++i) {
    fd[i] = ::open((s.dir + "/f" + std::to_string(i)).c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  }
  const Bytes payload(size, 0x5a), rec(20, 1), stamp(8, 2);
  int64_t n = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(::write(fd[0], payload.data(), payload.size()));
    benchmark::DoNotOptimize(::write(fd[1], rec.data(), rec.size()));
    benchmark::DoNotOptimize(::write(fd[2], stamp.data(), stamp.size()));
    if (fsync_every && ++n % fsync_every == 0) {
      for (int i = 0; i < 3; ++i) ::fsync(fd[i]);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  state.SetLabel(fsync_every ? "write+fsync every " + std::to_string(fsync_every) : "write");
  for (int i = 0; i < 3; ++i) ::close(fd[i]);
}

// The same bytes as one write per entry into a single file.
void BM_PlainWriteOneFile(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  zev::BenchScratch s{"hulvo", true};
  int fd = ::open((s.dir + "/one").c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  const Bytes entry(size + 28, 0x5a);
  for (auto _ : state) benchmark::DoNotOptimize(::write(fd, entry.data(), entry.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  ::close(fd);
}

// A replica's side of replication against the local appends of the same
// entries: per iteration 2000 entries, as one run of chunks whose payloads
// share one received buffer (as decoded parts do), or appended locally one by
// one, or as one local batch. `flush`: the run ends with the replica's flush
// of applied entries.
constexpr uint64_t kRun = 2000;
enum ApplyMode : int64_t { LocalSingle, LocalBatch, ApplyRun, ApplyRunFlushed };

const char* apply_mode_name(int64_t mode) {
  static const char* names[] = {"local appends", "local batch", "replica apply", "replica apply + run flush"};
  return names[mode];
}

void BM_ReplicaApply(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const int64_t mode = state.range(1);
  const int64_t file = state.range(2);  // 0 memory, 1 persistent never, 2 persistent every_n(64)
  zev::BenchScratch s{"hulvo", true};
  auto rt = zev::bench_runtime(2);
  Hulvo store;
  store.with_persistent_dir(s.dir).with_runtime(*rt);
  HulvoFileConfig c = config_for(file == 0 ? Memory : file == 1 ? Never : Every64);
  HulvoFile f = HulvoFile::open(store, "bench/apply", c).value();
  const zev::ChannelId id = zev::ChannelId::derive("bench/apply");
  // One received buffer per 8 KiB part, as the decoder keeps them.
  const size_t per_part = std::max<size_t>(1, 8000 / (size + 12));
  std::vector<zev::HulvoBytes> payloads;
  for (uint64_t i = 0; i < kRun; i += per_part) {
    auto part = std::make_shared<const Bytes>(per_part * size, 0x5a);
    for (size_t j = 0; j < per_part && i + j < kRun; ++j) payloads.emplace_back(part, j * size, size);
  }
  const Bytes payload(size, 0x5a);
  for (auto _ : state) {
    const uint64_t next = f.state_u64();
    switch (mode) {
      case LocalSingle:
        for (uint64_t i = 0; i < kRun; ++i) benchmark::DoNotOptimize(f.append(payload));
        break;
      case LocalBatch: benchmark::DoNotOptimize(f.append_batch(next, payloads)); break;
      default: {
        zev::CatchupChunk chunk{id, next, 0, {}};
        chunk.entries.reserve(kRun);
        for (uint64_t i = 0; i < kRun; ++i) chunk.entries.push_back(zev::ChunkEntry{next + i, payloads[i]});
        benchmark::DoNotOptimize(f.apply_sync_chunk(id, chunk, zev::ChunkFlush::Later));
        if (mode == ApplyRunFlushed) benchmark::DoNotOptimize(f.flush_applied());
      }
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRun));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRun * size));
  state.SetLabel(std::string(file == 0 ? "memory, " : file == 1 ? "never, " : "every_n_64, ") + apply_mode_name(mode));
  (void)f.close();
}

void apply_args(benchmark::internal::Benchmark* b) {
  for (int64_t file : {0, 1, 2}) {
    for (int64_t size : bench_sizes({100, 4096})) {
      for (int64_t mode : {LocalSingle, LocalBatch, ApplyRun, ApplyRunFlushed}) {
        if (file != 0 || mode != ApplyRunFlushed) b->Args({size, mode, file});
      }
    }
  }
}

void BM_ReadRange(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  Hulvo store;
  HulvoFileConfig c;
  HulvoFile f = HulvoFile::open(store, "bench/read", c).value();
  const Bytes payload(size, 0x33);
  const uint64_t entries = full_or_smoke<uint64_t>(100'000, 2000);
  constexpr uint64_t kSpan = 1000;
  for (uint64_t i = 0; i < entries; ++i) (void)f.append(payload);
  uint64_t start = 0;
  for (auto _ : state) {
    auto evs = f.read_range(start, start + kSpan);
    benchmark::DoNotOptimize(evs);
    start = (start + kSpan) % entries;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSpan * size));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kSpan));
}

void BM_Recovery1GiB(benchmark::State& state) {
  if (!std::getenv("ZEV_HULVO_BENCH_RECOVERY")) {
    zev::bench_skip(state, "set ZEV_HULVO_BENCH_RECOVERY=1 to run");
    return;
  }
  zev::BenchScratch s{"hulvo", true};
  HulvoFileConfig c;
  c.persistent = true;
  {
    Hulvo store;
    store.with_persistent_dir(s.dir);
    HulvoFile f = HulvoFile::open(store, "bench/recover", c).value();
    const Bytes payload(4096, 0x77);
    for (uint64_t i = 0; i < (1ull << 30) / 4096; ++i) (void)f.append(payload);
    (void)f.close();
  }
  for (auto _ : state) {
    Hulvo store;
    store.with_persistent_dir(s.dir);
    auto f = HulvoFile::open(store, "bench/recover", c);
    benchmark::DoNotOptimize(f);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (1ll << 30)));
}

// Each entry size (100 and 4096 bytes) with each of `modes`.
void sizes_with(benchmark::internal::Benchmark* b, std::initializer_list<int64_t> modes) {
  for (int64_t size : bench_sizes({100, 4096})) {
    for (int64_t mode : modes) b->Args({size, mode});
  }
}

// Iterations are fixed so the files stay small (and fsync-bound modes short).
const int64_t kAppends = full_or_smoke<int64_t>(100'000, 1);
const int64_t kSyncedAppends = full_or_smoke<int64_t>(500, 1);

}  // namespace

BENCHMARK(BM_Append)
    ->Apply([](BenchmarkDef* b) { sizes_with(b, {Memory, Never, Every64, Interval, IntervalOrBytes}); })
    ->Iterations(kAppends);
BENCHMARK(BM_AppendWarm)
    ->Apply([](BenchmarkDef* b) { sizes_with(b, {Memory, Never}); })
    ->Iterations(kAppends);
BENCHMARK(BM_Append)->Apply([](BenchmarkDef* b) { sizes_with(b, {Every1}); })->Iterations(kSyncedAppends);
BENCHMARK(BM_PlainWrite)->Apply([](BenchmarkDef* b) { sizes_with(b, {0, 64}); })->Iterations(kAppends);
BENCHMARK(BM_PlainWrite)->Apply([](BenchmarkDef* b) { sizes_with(b, {1}); })->Iterations(kSyncedAppends);
BENCHMARK(BM_AppendDurable)->ZEV_BENCH_SIZES(100, 4096)->Iterations(kSyncedAppends);
BENCHMARK(BM_PlainWriteOneFile)->ZEV_BENCH_SIZES(100, 4096)->Iterations(kAppends);
BENCHMARK(BM_ReadRange)->ZEV_BENCH_SIZES(100, 4096);
BENCHMARK(BM_ReplicaApply)->Apply(apply_args)->Iterations(full_or_smoke(20, 1))->UseRealTime();
BENCHMARK(BM_Recovery1GiB)->Iterations(1)->Unit(benchmark::kMillisecond);
