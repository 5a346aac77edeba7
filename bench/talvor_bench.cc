// Talvor and VuvOr: appends through an adapter beside bare Hulvo appends of
// the same event bytes, the fold's catch-up over a million events after a
// restart beside bare reads and folds of the same log, and snapshot and
// restore of a large store beside `cp` of the same files.
//
// The snapshot store holds 1 GiB of memory content (1 MiB in a smoke run);
// ZEV_VUVOR_BENCH_MIB sizes it for routine runs.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/bench_scratch.h"
#include "bench/bench_support.h"
#include "cli/commands/vuvor.h"
#include "cli/output/printer.h"
#include "core/hulvo/file.h"
#include "core/hulvo/manager.h"
#include "core/talvor/adapter.h"
#include "core/talvor/event_meta.h"
#include "core/vuvor/db.h"
#include "platform/runtime.h"

// GCC 12 pairs asio's coroutine-frame operator new and delete wrongly after
// inlining and warns about a mismatch that does not exist.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

using namespace zev;
namespace fs = std::filesystem;

// A step the benchmarks cannot run without failed: say which before stopping,
// so an aborted run is not silent.
[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "talvor_bench: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

HulvoFileConfig persistent() {
  HulvoFileConfig c;
  c.persistent = true;
  return c;
}

Result<TasksAdapter, TalvorError> open_tasks(Runtime& rt, const Hulvo& store) {
  auto r = rt.block_on([store]() -> asio::awaitable<Result<TasksAdapter, TalvorError>> {
    auto a = co_await TalvorAdapter<TasksModel>::open(store, persistent(), 1);
    if (!a.ok()) co_return err(std::move(a).error());
    co_return TasksAdapter(std::move(a).value());
  });
  if (!r.ok()) fail("the tasks adapter did not open");
  return std::move(r).value();
}

std::string title_of(size_t size) { return std::string(size, 't'); }


// Bare Hulvo: the same event bytes a Talvor append writes, built once.
void BM_HulvoAppendBaseline(benchmark::State& state) {
  BenchScratch s{"talvor", true};
  auto rt = bench_runtime(2);
  Hulvo store;
  store.with_persistent_dir(s.dir).with_runtime(*rt);
  HulvoFile f = HulvoFile::open(store, "talvor/tasks", persistent()).value();
  const Bytes event = build_event(kTaskCreated, 1, 0, task_created_body(7, title_of(state.range(0)), 1));
  for (auto _ : state) {
    auto r = f.append(event);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * event.size()));
  (void)f.close();
}
BENCHMARK(BM_HulvoAppendBaseline)->ZEV_BENCH_SIZES(16, 512)->UseRealTime();

// Through the adapter: building the event and its checksum, the append,
// and the fold task following the tail meanwhile.
void BM_TalvorAppend(benchmark::State& state) {
  BenchScratch s{"talvor", true};
  auto rt = bench_runtime(2);
  Hulvo store;
  store.with_persistent_dir(s.dir).with_runtime(*rt);
  TasksAdapter a = open_tasks(*rt, store).value();
  const Bytes body = task_created_body(7, title_of(state.range(0)), 1);
  for (auto _ : state) {
    auto r = a.append_event(kTaskCreated, body);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (body.size() + kEventMetaSize)));
  a.close();
  (void)a.file().close();
}
BENCHMARK(BM_TalvorAppend)->ZEV_BENCH_SIZES(16, 512)->UseRealTime();

// A log of `n` task events on disk, written once per process.
const std::string& catch_up_store(int64_t n) {
  static BenchScratch s{"talvor", true};
  static bool made = false;
  if (!made) {
    Hulvo store;
    store.with_persistent_dir(s.dir);
    HulvoFile f = HulvoFile::open(store, "talvor/tasks", persistent()).value();
    for (int64_t i = 0; i < n; ++i) {
      const uint64_t id = static_cast<uint64_t>(i) % 100000;
      Bytes e = i % 3 == 2 ? build_event(kTaskCompleted, 1, static_cast<uint64_t>(i), task_completed_body(id, 2))
                           : build_event(kTaskCreated, 1, static_cast<uint64_t>(i), task_created_body(id, "title", 1));
      if (!f.append(e).ok()) fail("writing the catch-up log failed");
    }
    if (!f.close().ok()) fail("closing the catch-up log failed");
    made = true;
  }
  return s.dir;
}

// A restart: a fresh manager recovers the file and the adapter folds it all.
void BM_FoldCatchUp(benchmark::State& state) {
  const std::string& dir = catch_up_store(state.range(0));
  auto rt = bench_runtime(2);
  for (auto _ : state) {
    Hulvo store;
    store.with_persistent_dir(dir).with_runtime(*rt);
    TasksAdapter a = open_tasks(*rt, store).value();
    if (a.last_processed() != static_cast<uint64_t>(state.range(0) - 1)) fail("the fold did not catch up with the log");
    a.close();
    (void)a.file().close();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
const int64_t kCatchUpEvents = full_or_smoke<int64_t>(1'000'000, 1000);
BENCHMARK(BM_FoldCatchUp)
    ->Arg(kCatchUpEvents)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(full_or_smoke(3, 1));

// The same recovery, one range read and a plain fold loop, no adapter.
void BM_FoldCatchUpBaseline(benchmark::State& state) {
  const std::string& dir = catch_up_store(state.range(0));
  for (auto _ : state) {
    Hulvo store;
    store.with_persistent_dir(dir);
    HulvoFile f = HulvoFile::open(store, "talvor/tasks", persistent()).value();
    TasksState s;
    for (const HulvoEvent& e : f.read_range(0, f.state_u64())) (void)tasks_fold(e.payload, e.entry.seq, s);
    benchmark::DoNotOptimize(s);
    (void)f.close();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_FoldCatchUpBaseline)
    ->Arg(kCatchUpEvents)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(full_or_smoke(3, 1));

uint64_t store_bytes() {
  const char* mib = std::getenv("ZEV_VUVOR_BENCH_MIB");
  return (mib != nullptr ? std::strtoull(mib, nullptr, 10) : full_or_smoke(1024ull, 1ull)) << 20;
}

uint64_t tree_bytes(const std::string& dir) {
  uint64_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) n += e.file_size();
  }
  return n;
}

// Flushes every file below `path` (or the file itself) and its directories,
// the durability a snapshot or restore gives its output.
void fsync_tree(const std::string& path) {
  auto flush = [](const std::string& p, int flags) {
    int fd = ::open(p.c_str(), flags | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) fail("flushing a copied file failed");
    ::close(fd);
  };
  if (fs::is_regular_file(path)) {
    flush(path, O_RDONLY);
    flush(fs::path(path).parent_path().string(), O_RDONLY | O_DIRECTORY);
    return;
  }
  for (const auto& e : fs::recursive_directory_iterator(path)) {
    flush(e.path().string(), e.is_directory() ? O_RDONLY | O_DIRECTORY : O_RDONLY);
  }
  flush(path, O_RDONLY | O_DIRECTORY);
}

// The memory a run added at its peak, beside the size of what it carried;
// the target is under 2x.
void report_peak(benchmark::State& state, double rss_before_mib, uint64_t carried_bytes) {
  const double added = process_mib(::getpid(), "VmHWM") - rss_before_mib;
  const double carried = static_cast<double>(carried_bytes) / (1 << 20);
  state.counters["peak_added_MiB"] = added;
  state.counters["peak_over_store"] = carried > 0 ? added / carried : 0;
}

struct Discard : OutputSink {
  Status<std::string> write_all(std::string_view) override { return {}; }
};

// A store of memories with 64 KiB contents, and its snapshot file, made once.
struct BigStore {
  BenchScratch s{"talvor", true};
  std::string store, snapshot;
  BigStore() {
    store = s.dir + "/store";
    snapshot = s.dir + "/snap.bin";
    auto rt = bench_runtime(2);
    Hulvo manager;
    manager.with_persistent_dir(store).with_runtime(*rt);
    fs::create_directories(store);
    HulvoFile f = HulvoFile::open(manager, "talvor/memories", persistent()).value();
    const std::string content(64 << 10, 'm');
    for (uint64_t i = 0; i < store_bytes() / content.size(); ++i) {
      if (!f.append(build_event(kMemoryStored, 0, i, memory_stored_body(i, content, {"tag"}, "bench", 1))).ok()) {
        fail("writing the snapshot store failed");
      }
    }
    if (!f.close().ok()) fail("closing the snapshot store failed");
  }
};

BigStore& big_store() {
  static BigStore b;
  return b;
}

const int64_t kStoreRuns = full_or_smoke<int64_t>(2, 1);

// What `vuvor snapshot` does: the store read where it lies, then written.
asio::awaitable<Status<CliError>> snapshot_step(std::string store, std::string out) {
  Result<VuvOrHeld, CliError> held = co_await hold_vuvor_store(store, 0, false, true);
  if (!held.ok()) co_return err(held.error());
  static Discard discard;
  auto r = co_await write_vuvor_snapshot_file(std::nullopt, out, std::move(held).value(), OutputFormat::Ndjson, discard);
  co_return r;
}

// The restore and the snapshot copies need a snapshot file; in any order of
// runs (random interleaving among them) the first of them makes it.
void ensure_snapshot(BigStore& b, Runtime& rt) {
  if (fs::exists(b.snapshot)) return;
  auto r = rt.block_on(snapshot_step(b.store, b.snapshot));
  if (!r.ok() || !r->ok()) fail("the snapshot the restore and the copies need could not be made");
}
void ensure_snapshot(BigStore& b) {
  if (fs::exists(b.snapshot)) return;
  auto rt = bench_runtime(4);
  ensure_snapshot(b, *rt);
}

void BM_VuvorSnapshot(benchmark::State& state) {
  BigStore& b = big_store();
  auto rt = bench_runtime(4);
  const double rss_before = process_mib(::getpid(), "VmRSS");
  reset_peak_rss();
  for (auto _ : state) {
    std::error_code ec;
    fs::remove(b.snapshot, ec);
    auto r = rt->block_on(snapshot_step(b.store, b.snapshot));
    if (!r.ok() || !r->ok()) fail("the snapshot failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * tree_bytes(b.store)));
  state.counters["snapshot_bytes"] = static_cast<double>(fs::file_size(b.snapshot));
  report_peak(state, rss_before, tree_bytes(b.store));
}
BENCHMARK(BM_VuvorSnapshot)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kStoreRuns);

void BM_CopyStoreBaseline(benchmark::State& state) {
  BigStore& b = big_store();
  const std::string dst = b.s.dir + "/copy";
  for (auto _ : state) {
    std::error_code ec;
    fs::remove_all(dst, ec);
    if (!run_quietly({"/bin/cp", "-r", b.store, dst})) fail("cp -r of the store failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * tree_bytes(b.store)));
  std::error_code ec;
  fs::remove_all(dst, ec);
}
BENCHMARK(BM_CopyStoreBaseline)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kStoreRuns);

// `cp`, then a flush of every copied file: the same durability as the snapshot.
void BM_CopyStoreSyncedBaseline(benchmark::State& state) {
  BigStore& b = big_store();
  const std::string dst = b.s.dir + "/copy";
  for (auto _ : state) {
    std::error_code ec;
    fs::remove_all(dst, ec);
    if (!run_quietly({"/bin/cp", "-r", b.store, dst})) fail("cp -r of the store failed");
    fsync_tree(dst);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * tree_bytes(b.store)));
  std::error_code ec;
  fs::remove_all(dst, ec);
}
BENCHMARK(BM_CopyStoreSyncedBaseline)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kStoreRuns);

void BM_VuvorRestore(benchmark::State& state) {
  BigStore& b = big_store();
  auto rt = bench_runtime(4);
  ensure_snapshot(b, *rt);
  const std::string target = b.s.dir + "/restored";
  static Discard discard;
  const double rss_before = process_mib(::getpid(), "VmRSS");
  reset_peak_rss();
  for (auto _ : state) {
    std::error_code ec;
    fs::remove_all(target, ec);
    RestoreArgs a;
    a.store = target;
    a.origin = 1;
    a.from = b.snapshot;
    auto r = rt->block_on(restore_vuvor(a, OutputFormat::Ndjson, discard));
    if (!r.ok() || !r->ok()) fail("the restore failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fs::file_size(b.snapshot)));
  report_peak(state, rss_before, fs::file_size(b.snapshot));
  std::error_code ec;
  fs::remove_all(target, ec);
}
BENCHMARK(BM_VuvorRestore)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kStoreRuns);

void BM_CopySnapshotBaseline(benchmark::State& state) {
  BigStore& b = big_store();
  ensure_snapshot(b);
  const std::string dst = b.s.dir + "/snap.copy";
  for (auto _ : state) {
    if (!run_quietly({"/bin/cp", b.snapshot, dst})) fail("cp of the snapshot failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fs::file_size(b.snapshot)));
}
BENCHMARK(BM_CopySnapshotBaseline)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kStoreRuns);

void BM_CopySnapshotSyncedBaseline(benchmark::State& state) {
  BigStore& b = big_store();
  ensure_snapshot(b);
  const std::string dst = b.s.dir + "/snap.copy";
  for (auto _ : state) {
    if (!run_quietly({"/bin/cp", b.snapshot, dst})) fail("cp of the snapshot failed");
    fsync_tree(dst);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fs::file_size(b.snapshot)));
}
BENCHMARK(BM_CopySnapshotSyncedBaseline)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kStoreRuns);

}  // namespace
