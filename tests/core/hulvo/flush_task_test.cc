#include "core/hulvo/flush_task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/hulvo/file.h"
#include "core/hulvo/manager.h"
#include "hulvo_test_support.h"
#include "platform/clock.h"
#include "platform/faulty_file_ops.h"
#include "platform/log.h"
#include "platform/runtime.h"
#include "platform/system_file_ops.h"
#include "support/runtime_support.h"

namespace zev {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::make_runtime;
using testing::TempDir;

HulvoFileConfig config_with(FsyncPolicy p, bool persistent = true) {
  HulvoFileConfig c;
  c.persistent = persistent;
  c.fsync_policy = p;
  return c;
}

TEST(FlushPolicy, ThresholdsAndTasks) {
  using K = FlushTaskPlan::Kind;
  const HulvoDuration sec{1, 0}, zero{};
  struct Case {
    FsyncPolicy p;
    uint64_t every_n, every_bytes;
    K task;
  };
  const Case cases[] = {
      {FsyncPolicy::never(), 0, 0, K::None},
      {FsyncPolicy::every_n(0), 1, 0, K::Signal},
      {FsyncPolicy::every_n(3), 3, 0, K::Signal},
      {FsyncPolicy::every_interval(sec), 0, 0, K::Timer},
      {FsyncPolicy::every_interval(zero), 0, 0, K::None},
      {FsyncPolicy::interval_or_bytes(sec, 1000), 0, 1000, K::TimerAndSignal},
      {FsyncPolicy::interval_or_bytes(zero, 1000), 0, 1000, K::Signal},
      {FsyncPolicy::interval_or_bytes(zero, 0), 0, 0, K::None},
  };
  for (const auto& c : cases) {
    auto th = flush_thresholds(c.p);
    EXPECT_EQ(th.every_n, c.every_n);
    EXPECT_EQ(th.every_bytes, c.every_bytes);
    EXPECT_EQ(plan_flush_task(c.p).kind, c.task);
  }
  EXPECT_EQ(plan_flush_task(FsyncPolicy::interval_or_bytes(zero, 5)).signal_failure, kBytesFlushFailed);
}

// A store whose flush tasks run on a runtime of their own, timed by a manual
// clock. Members go in reverse order: tasks end before the runtime, and the
// segments they held close through `ops` before it goes.
struct Bench {
  TempDir tmp;
  FaultyFileOps ops{default_file_ops()};
  ManualClock clock;
  std::unique_ptr<Runtime> rt = make_runtime(2);
  Hulvo store;
  Bench() { configure(); }
  ~Bench() {
    store = Hulvo();
    EXPECT_TRUE(eventually([&] { return rt->live_tasks() == 0; }));
  }
  void configure() { store.with_persistent_dir(tmp.path()).with_file_ops(ops).with_runtime(*rt).with_clock(clock); }
  // A new store on the same directory, as the next process would open it.
  void reopen_store() {
    store = Hulvo();
    EXPECT_TRUE(eventually([&] { return rt->live_tasks() == 0; }));
    configure();
  }
  size_t tasks() const { return rt->live_tasks(); }
  HulvoFile open(FsyncPolicy p, bool persistent = true) {
    return HulvoFile::open(store, "ch", config_with(p, persistent)).value();
  }
};

TEST(FlushTask, EveryNFlushesAfterTheNthAppend) {
  Bench b;
  HulvoFile f = b.open(FsyncPolicy::every_n(2));
  EXPECT_EQ(b.tasks(), 1u);
  const uint64_t base = b.ops.calls(FileOp::Fsync);
  ASSERT_TRUE(f.append(as_bytes(std::string("a"))).ok());
  ASSERT_TRUE(f.append(as_bytes(std::string("b"))).ok());
  EXPECT_TRUE(eventually([&] { return b.ops.calls(FileOp::Fsync) >= base + 3; }));
  {
    auto closed = f.close();
    ASSERT_TRUE(closed.ok()) << closed.error().debug();
  }
  EXPECT_TRUE(eventually([&] { return b.tasks() == 0; }));
}

TEST(FlushTask, IntervalFlushesOnTheClockAndCloseEndsIt) {
  Bench b;
  HulvoFile f = b.open(FsyncPolicy::every_interval(HulvoDuration{5, 0}));
  ASSERT_TRUE(b.clock.wait_for_sleepers(1, 30000ms));
  const uint64_t base = b.ops.calls(FileOp::Fsync);
  b.clock.advance(4'999'999'999ns);
  ASSERT_TRUE(f.append(as_bytes(std::string("a"))).ok());
  EXPECT_EQ(b.ops.calls(FileOp::Fsync), base);
  b.clock.advance(1ns);
  EXPECT_TRUE(eventually([&] { return b.ops.calls(FileOp::Fsync) == base + 3; }));
  // Asleep again; close wakes and ends it, and still flushes what came
  // after the last flush.
  ASSERT_TRUE(b.clock.wait_for_sleepers(1, 30000ms));
  ASSERT_TRUE(f.append(as_bytes(std::string("b"))).ok());
  {
    auto closed = f.close();
    ASSERT_TRUE(closed.ok()) << closed.error().debug();
  }
  EXPECT_TRUE(eventually([&] { return b.tasks() == 0; }));
  EXPECT_EQ(b.ops.calls(FileOp::Fsync), base + 6);
  EXPECT_EQ(b.clock.sleepers(), 0u);
}

TEST(FlushTask, BytesSignalRestartsTheInterval) {
  Bench b;
  HulvoFile f = b.open(FsyncPolicy::interval_or_bytes(HulvoDuration{10, 0}, 100));
  ASSERT_TRUE(b.clock.wait_for_sleepers(1, 30000ms));
  b.clock.advance(9s);
  const uint64_t base = b.ops.calls(FileOp::Fsync);
  ASSERT_TRUE(f.append(Bytes(72, 1)).ok());  // 100 accounted bytes
  EXPECT_TRUE(eventually([&] { return b.ops.calls(FileOp::Fsync) == base + 3; }));
  ASSERT_TRUE(b.clock.wait_for_sleepers(1, 30000ms));
  // Below the byte threshold: only the timer flushes it.
  ASSERT_TRUE(f.append(Bytes(1, 2)).ok());
  b.clock.advance(9s);  // 18 s since open, 9 s since the flush
  std::this_thread::yield();
  EXPECT_EQ(b.ops.calls(FileOp::Fsync), base + 3);
  b.clock.advance(1s);
  EXPECT_TRUE(eventually([&] { return b.ops.calls(FileOp::Fsync) == base + 6; }));
  {
    auto closed = f.close();
    ASSERT_TRUE(closed.ok()) << closed.error().debug();
  }
}

// Linux reports a failed writeback to one fsync only, the background one:
// the segment keeps it, so neither a later flush nor close can pass over
// the lost bytes, and appends stop until the channel is opened again.
TEST(FlushTask, FailedBackgroundFlushIsLatchedUntilReopen) {
  LogCapture logs;
  Bench b;
  {
    HulvoFile f = b.open(FsyncPolicy::every_n(1));
    b.ops.fail_path(FileOp::Fsync, b.tmp / "ch/v0000000001/dat", EIO);
    ASSERT_TRUE(f.append(as_bytes(std::string("a"))).ok());
    EXPECT_TRUE(eventually([&] { return logs.count(kEveryNFlushFailed) == 1; }));
    EXPECT_EQ(logs.records()[0].field("error"), "Io(\"Input/output error\")");
    b.ops.clear_faults();
    // The flush itself would pass now; the lost write still counts.
    const HulvoError latched = HulvoError::io("Input/output error");
    EXPECT_EQ(f.disk()->latched_flush_error(), latched);
    auto flushed = f.full_flush();
    ASSERT_FALSE(flushed.ok());
    EXPECT_EQ(flushed.error(), latched);
    auto refused = f.append(as_bytes(std::string("b")));
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error().is(HulvoError::Kind::Io));
    EXPECT_NE(refused.error().text().find("(Input/output error)"), std::string::npos) << refused.error().text();
    const std::vector<HulvoBytes> batch{HulvoBytes(hulvo_test::bytes_of("c"))};
    auto refused_batch = f.append_batch(1, batch);
    ASSERT_FALSE(refused_batch.ok());
    EXPECT_EQ(refused_batch.error(), refused.error());
    EXPECT_EQ(f.state_u64(), 1u);
    EXPECT_EQ(logs.count(kEveryNFlushFailed), 1u);
    auto closed = f.close();
    ASSERT_FALSE(closed.ok());
    EXPECT_EQ(closed.error(), latched);
    EXPECT_TRUE(f.close().ok());
  }
  // A fresh open starts clean and keeps what reached the files.
  b.reopen_store();
  HulvoFile f = b.open(FsyncPolicy::every_n(1));
  EXPECT_EQ(hulvo_test::texts(f.read_range(0, 10)), (std::vector<std::string>{"a"}));
  EXPECT_EQ(f.append(as_bytes(std::string("b"))).value(), 1u);
  EXPECT_TRUE(f.close().ok());
}

TEST(FlushTask, NoTaskWithoutDiskOrWithZeroSettings) {
  const FsyncPolicy idle[] = {FsyncPolicy::every_interval(HulvoDuration{}),
                              FsyncPolicy::interval_or_bytes(HulvoDuration{}, 0)};
  {
    Bench b;
    b.open(FsyncPolicy::every_n(1), /*persistent=*/false);
    EXPECT_EQ(b.tasks(), 0u);
  }
  for (const auto& p : idle) {
    Bench b;
    HulvoFile f = b.open(p);
    const uint64_t base = b.ops.calls(FileOp::Fsync);
    ASSERT_TRUE(f.append(Bytes(5000, 1)).ok());
    b.clock.advance(std::chrono::hours(24));
    EXPECT_EQ(b.tasks(), 0u);
    EXPECT_EQ(b.ops.calls(FileOp::Fsync), base);
  }
}

TEST(FlushTask, ReleasingTheFileEndsItsTaskAndFreesTheSegment) {
  Bench b;
  std::weak_ptr<DiskSegment> segment;
  {
    HulvoFile f = b.open(FsyncPolicy::every_interval(HulvoDuration{1, 0}));
    segment = f.disk();
  }
  ASSERT_TRUE(b.clock.wait_for_sleepers(1, 30000ms));
  EXPECT_EQ(b.tasks(), 1u);
  EXPECT_FALSE(segment.expired());
  b.store = Hulvo();  // the store's table held the last handle
  EXPECT_TRUE(eventually([&] { return b.tasks() == 0; }));
  EXPECT_TRUE(segment.expired());
}

// An interval too long for the clock's range must sleep, not wrap around into
// a task that flushes without pause.
TEST(FlushTask, HugeIntervalSleepsInsteadOfSpinning) {
  Bench b;
  HulvoFile f = b.open(FsyncPolicy::every_interval(HulvoDuration{UINT64_MAX, 999'999'999}));
  ASSERT_TRUE(b.clock.wait_for_sleepers(1, 30000ms));
  const uint64_t base = b.ops.calls(FileOp::Fsync);
  b.clock.advance(std::chrono::hours(24 * 365));
  ASSERT_TRUE(f.append(as_bytes(std::string("a"))).ok());
  EXPECT_EQ(b.clock.sleepers(), 1u);
  EXPECT_EQ(b.ops.calls(FileOp::Fsync), base);
  {
    auto closed = f.close();
    ASSERT_TRUE(closed.ok()) << closed.error().debug();
  }
}

// Stopping the runtime ends its flush tasks; the file stays usable and close
// still makes it durable.
TEST(FlushTask, StoppedRuntimeEndsTheTaskButNotTheFile) {
  Bench b;
  HulvoFile f = b.open(FsyncPolicy::every_n(1));
  b.rt->stop();
  EXPECT_EQ(b.tasks(), 0u);
  const uint64_t base = b.ops.calls(FileOp::Fsync);
  ASSERT_TRUE(f.append(as_bytes(std::string("a"))).ok());
  EXPECT_EQ(b.ops.calls(FileOp::Fsync), base);
  {
    auto closed = f.close();
    ASSERT_TRUE(closed.ok()) << closed.error().debug();
  }
  EXPECT_EQ(b.ops.calls(FileOp::Fsync), base + 3);
  // A runtime that no longer takes tasks cannot keep a new file's policy.
  auto again = HulvoFile::open(b.store, "other", config_with(FsyncPolicy::every_n(1)));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind(), HulvoError::Kind::Channel);
}

TEST(FlushTask, ATaskNeedsARuntime) {
  TempDir tmp;
  FaultyFileOps ops(default_file_ops());
  {
    Hulvo store;
    store.with_persistent_dir(tmp.path()).with_file_ops(ops);
    auto r = HulvoFile::open(store, "ch", config_with(FsyncPolicy::every_n(1)));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), HulvoError::Kind::Channel);
    EXPECT_EQ(r.error().text(),
              "the fsync_policy of 'ch' runs a flush task, which requires Hulvo::with_runtime(...) or opening on "
              "an async runtime");
    EXPECT_FALSE(hulvo_test::exists(tmp / "ch"));  // refused before touching the disk
    EXPECT_FALSE(store.find("ch"));
    // Policies without a task open anywhere.
    EXPECT_TRUE(HulvoFile::open(store, "never", config_with(FsyncPolicy::never())).ok());
    EXPECT_TRUE(HulvoFile::open(store, "mem", config_with(FsyncPolicy::every_n(1), false)).ok());
  }
  // Opened by a blocking job of a runtime, the file's task runs there.
  auto rt = make_runtime(2);
  {
    Hulvo store;
    store.with_persistent_dir(tmp.path()).with_file_ops(ops);
    const HulvoFileConfig config = config_with(FsyncPolicy::every_n(1));
    auto opened = rt->block_on([store, config]() -> asio::awaitable<Result<HulvoFile, HulvoError>> {
      auto open = [store, config] { return HulvoFile::open(store, "ch", config); };
      auto r = co_await spawn_blocking(std::move(open));
      co_return std::move(r).value();
    });
    ASSERT_TRUE(opened.ok());
    ASSERT_TRUE(opened->ok()) << opened->error().message();
    HulvoFile f = **opened;
    EXPECT_TRUE(eventually([&] { return rt->live_tasks() == 1; }));  // the opener has gone, the flush task runs
    const uint64_t base = ops.calls(FileOp::Fsync);
    ASSERT_TRUE(f.append(as_bytes(std::string("a"))).ok());
    EXPECT_TRUE(eventually([&] { return ops.calls(FileOp::Fsync) >= base + 3; }));
    {
    auto closed = f.close();
    ASSERT_TRUE(closed.ok()) << closed.error().debug();
  }
  }
  EXPECT_TRUE(eventually([&] { return rt->live_tasks() == 0; }));
}

// Real file calls; fsync can be held at a gate, and notes whether it ever ran
// on a runtime worker.
class GatedFsyncOps final : public SystemFileOps {
 public:
  SysStatus fsync(int fd) override {
    if (Runtime::on_worker_thread()) on_worker_.store(true);
    {
      std::unique_lock lock(mu_);
      ++entered_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return open_; });
    }
    return SystemFileOps::fsync(fd);
  }
  void hold() {
    std::lock_guard lock(mu_);
    open_ = false;
  }
  void release() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  uint64_t entered() const {
    std::lock_guard lock(mu_);
    return entered_;
  }
  bool wait_entered(uint64_t n) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return entered_ >= n; });
  }
  bool ran_on_worker() const { return on_worker_.load(); }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool open_ = true;
  uint64_t entered_ = 0;
  std::atomic<bool> on_worker_{false};
};

struct GatedBench {
  TempDir tmp;
  GatedFsyncOps ops;
  ManualClock clock;
  std::unique_ptr<Runtime> rt = make_runtime(1);
  Hulvo store;
  GatedBench() { store.with_persistent_dir(tmp.path()).with_file_ops(ops).with_runtime(*rt).with_clock(clock); }
  ~GatedBench() {
    ops.release();
    store = Hulvo();
    EXPECT_TRUE(eventually([&] { return rt->live_tasks() == 0; }));
  }
};

TEST(FlushTask, FlushesRunOnTheBlockingPoolNotOnAWorker) {
  GatedBench b;
  HulvoFile f = HulvoFile::open(b.store, "ch", config_with(FsyncPolicy::every_n(1))).value();
  const uint64_t base = b.ops.entered();
  b.ops.hold();
  ASSERT_TRUE(f.append(as_bytes(std::string("a"))).ok());
  ASSERT_TRUE(b.ops.wait_entered(base + 1));
  // The runtime's only worker stays free while the flush waits at the gate.
  auto probe = spawn(*b.rt, []() -> asio::awaitable<int> { co_return 7; });
  EXPECT_TRUE(eventually([&] { return probe.is_finished(); }));
  b.ops.release();
  EXPECT_TRUE(b.ops.wait_entered(base + 3));
  {
    auto closed = f.close();
    ASSERT_TRUE(closed.ok()) << closed.error().debug();
  }
  EXPECT_FALSE(b.ops.ran_on_worker());
}

TEST(FlushTask, StopDuringAFlushEndsTheTaskAtItsNextWait) {
  GatedBench b;
  std::weak_ptr<DiskSegment> segment;
  uint64_t base = 0;
  {
    HulvoFile f = HulvoFile::open(b.store, "ch", config_with(FsyncPolicy::every_n(1))).value();
    segment = f.disk();
    base = b.ops.entered();
    b.ops.hold();
    ASSERT_TRUE(f.append(as_bytes(std::string("a"))).ok());
    ASSERT_TRUE(b.ops.wait_entered(base + 1));
  }
  b.store = Hulvo();  // last handle gone: the stop is raised mid-flush
  EXPECT_EQ(b.rt->live_tasks(), 1u);
  b.ops.release();
  EXPECT_TRUE(eventually([&] { return b.rt->live_tasks() == 0; }));
  EXPECT_EQ(b.ops.entered(), base + 3);  // that flush finished; no other began
  EXPECT_TRUE(segment.expired());
}

}  // namespace
}  // namespace zev
