#include "core/hulvo/flush_task.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/hulvo/file.h"
#include "core/hulvo/manager.h"
#include "hulvo_test_support.h"
#include "platform/log.h"

namespace zev {
namespace {

using namespace std::chrono_literals;
using hulvo_test::TempDir;

// Waits (bounded) for another thread's work, not for time to pass.
template <class F>
bool eventually(F&& cond) {
  for (int i = 0; i < 30000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return cond();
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
      {FsyncPolicy::never(), 0, 0, K::none},
      {FsyncPolicy::every_n(0), 1, 0, K::signal},
      {FsyncPolicy::every_n(3), 3, 0, K::signal},
      {FsyncPolicy::every_interval(sec), 0, 0, K::timer},
      {FsyncPolicy::every_interval(zero), 0, 0, K::none},
      {FsyncPolicy::interval_or_bytes(sec, 1000), 0, 1000, K::timer_and_signal},
      {FsyncPolicy::interval_or_bytes(zero, 1000), 0, 1000, K::signal},
      {FsyncPolicy::interval_or_bytes(zero, 0), 0, 0, K::none},
  };
  for (const auto& c : cases) {
    auto th = flush_thresholds(c.p);
    EXPECT_EQ(th.every_n, c.every_n);
    EXPECT_EQ(th.every_bytes, c.every_bytes);
    EXPECT_EQ(plan_flush_task(c.p).kind, c.task);
  }
  EXPECT_EQ(plan_flush_task(FsyncPolicy::interval_or_bytes(zero, 5)).signal_failure, kBytesFlushFailed);
}

struct Bench {
  TempDir tmp;
  FaultyFileOps ops{default_file_ops()};
  std::shared_ptr<ManualFlushClock> clock_owner = std::make_shared<ManualFlushClock>();
  ManualFlushClock& clock = *clock_owner;
  Hulvo store;
  const size_t tasks_at_start = running_flush_tasks();
  Bench() { store.with_persistent_dir(tmp.path()).with_file_ops(ops).with_flush_scheduler(thread_flush_scheduler(clock_owner)); }
  // Tasks hold the segment, whose descriptors close through `ops`: let them
  // end before `ops` goes.
  ~Bench() {
    store = Hulvo();
    EXPECT_TRUE(eventually([&] { return running_flush_tasks() == tasks_at_start; }));
  }
  HulvoFile open(FsyncPolicy p, bool persistent = true) {
    HulvoFileConfig c;
    c.persistent = persistent;
    c.fsync_policy = p;
    return HulvoFile::open(store, "ch", c).value();
  }
};

TEST(FlushTask, EveryNFlushesAfterTheNthAppend) {
  Bench b;
  const size_t tasks = running_flush_tasks();
  HulvoFile f = b.open(FsyncPolicy::every_n(2));
  EXPECT_EQ(running_flush_tasks(), tasks + 1);
  const uint64_t base = b.ops.calls(FileOp::fsync);
  ASSERT_TRUE(f.append(as_bytes(std::string("a"))).ok());
  ASSERT_TRUE(f.append(as_bytes(std::string("b"))).ok());
  EXPECT_TRUE(eventually([&] { return b.ops.calls(FileOp::fsync) >= base + 3; }));
  ASSERT_TRUE(f.close().ok());
  EXPECT_TRUE(eventually([&] { return running_flush_tasks() == tasks; }));
}

TEST(FlushTask, IntervalFlushesOnTheClockAndCloseEndsIt) {
  Bench b;
  const size_t tasks = running_flush_tasks();
  HulvoFile f = b.open(FsyncPolicy::every_interval(HulvoDuration{5, 0}));
  ASSERT_TRUE(b.clock.wait_for_sleepers(1, 30000ms));
  const uint64_t base = b.ops.calls(FileOp::fsync);
  b.clock.advance(4'999'999'999);
  ASSERT_TRUE(f.append(as_bytes(std::string("a"))).ok());
  EXPECT_EQ(b.ops.calls(FileOp::fsync), base);
  b.clock.advance(1);
  EXPECT_TRUE(eventually([&] { return b.ops.calls(FileOp::fsync) == base + 3; }));
  // Asleep again; close wakes and ends it, and still flushes itself.
  ASSERT_TRUE(b.clock.wait_for_sleepers(1, 30000ms));
  ASSERT_TRUE(f.close().ok());
  EXPECT_TRUE(eventually([&] { return running_flush_tasks() == tasks; }));
  EXPECT_EQ(b.ops.calls(FileOp::fsync), base + 6);
}

TEST(FlushTask, BytesSignalRestartsTheInterval) {
  Bench b;
  HulvoFile f = b.open(FsyncPolicy::interval_or_bytes(HulvoDuration{10, 0}, 100));
  ASSERT_TRUE(b.clock.wait_for_sleepers(1, 30000ms));
  b.clock.advance(9'000'000'000);
  const uint64_t base = b.ops.calls(FileOp::fsync);
  ASSERT_TRUE(f.append(Bytes(72, 1)).ok());  // 100 accounted bytes
  EXPECT_TRUE(eventually([&] { return b.ops.calls(FileOp::fsync) == base + 3; }));
  ASSERT_TRUE(b.clock.wait_for_sleepers(1, 30000ms));
  b.clock.advance(9'000'000'000);  // 18 s since open, 9 s since the flush
  std::this_thread::yield();
  EXPECT_EQ(b.ops.calls(FileOp::fsync), base + 3);
  b.clock.advance(1'000'000'000);
  EXPECT_TRUE(eventually([&] { return b.ops.calls(FileOp::fsync) == base + 6; }));
  ASSERT_TRUE(f.close().ok());
}

TEST(FlushTask, FailedBackgroundFlushIsAWarningAndTheFileStaysWritable) {
  Bench b;
  LogCapture logs;
  HulvoFile f = b.open(FsyncPolicy::every_n(1));
  b.ops.fail_path(FileOp::fsync, b.tmp / "ch/v0000000001/dat", EIO);
  ASSERT_TRUE(f.append(as_bytes(std::string("a"))).ok());
  EXPECT_TRUE(eventually([&] { return logs.count(kEveryNFlushFailed) == 1; }));
  EXPECT_EQ(logs.records()[0].field("error"), "Io(\"Input/output error\")");
  ASSERT_TRUE(f.append(as_bytes(std::string("b"))).ok());
  b.ops.clear_faults();
  ASSERT_TRUE(f.close().ok());
}

TEST(FlushTask, NoTaskWithoutDiskOrWithZeroSettings) {
  const size_t tasks = running_flush_tasks();
  {
    Bench b;
    b.open(FsyncPolicy::every_n(1), /*persistent=*/false);
  }
  {
    Bench b;
    b.open(FsyncPolicy::every_interval(HulvoDuration{}));
  }
  {
    Bench b;
    b.open(FsyncPolicy::interval_or_bytes(HulvoDuration{}, 0));
  }
  EXPECT_EQ(running_flush_tasks(), tasks);
}

TEST(FlushTask, ReleasingTheFileEndsItsTask) {
  Bench b;
  b.open(FsyncPolicy::every_interval(HulvoDuration{1, 0}));
  ASSERT_TRUE(b.clock.wait_for_sleepers(1, 30000ms));
  EXPECT_EQ(running_flush_tasks(), b.tasks_at_start + 1);
  b.store = Hulvo();  // the store's table held the last handle
  EXPECT_TRUE(eventually([&] { return running_flush_tasks() == b.tasks_at_start; }));
}

}  // namespace
}  // namespace zev
