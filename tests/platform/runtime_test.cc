/*
 * Checks how the coroutine runtime sizes itself, how its tasks are spawned, joined, timed out,
 * aborted and stopped, and how blocking jobs run beside its workers. The tests order events by
 * observing them: they poll a Notify's waiter count until a task is known to be parked, and
 * advance a ManualClock only once a sleeper is registered on it. Without those waits an abort, a
 * notification or an advance could come before the task had reached the point under test. Latches
 * and guard objects show whether a body ran, was held back or was unwound.
 */
#include "platform/runtime.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <asio/this_coro.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/notify.h"
#include "platform/shutdown_signal.h"
#include "platform/yield.h"
#include "support/runtime_support.h"

namespace zev {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::make_runtime;

asio::awaitable<int> square(int x) { co_return x * x; }

// The calling thread confined to the first `count` of the processors it may
// use, its own set put back at the end.
class ConfinedThread {
 public:
  // Takes the lowest-numbered allowed processors until `count` are found: from {2, 3, 7} with a
  // count of 2 it keeps {2, 3}. If the set cannot be read, is too small or cannot be applied, ok()
  // is false and the thread keeps the set it had.
  explicit ConfinedThread(int count) {
    ok_ = sched_getaffinity(0, sizeof saved_, &saved_) == 0;
    if (!ok_) return;
    cpu_set_t narrow;
    CPU_ZERO(&narrow);
    int taken = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && taken < count; ++cpu) {
      if (!CPU_ISSET(cpu, &saved_)) continue;
      CPU_SET(cpu, &narrow);
      ++taken;
    }
    ok_ = taken == count && sched_setaffinity(0, sizeof narrow, &narrow) == 0;
  }
  // The 0 names the calling thread, so the object has to be destroyed on the thread that made it.
  ~ConfinedThread() { (void)sched_setaffinity(0, sizeof saved_, &saved_); }
  ConfinedThread(const ConfinedThread&) = delete;
  ConfinedThread& operator=(const ConfinedThread&) = delete;
  bool ok() const { return ok_; }

 private:
  cpu_set_t saved_{};
  bool ok_ = false;
};

TEST(Runtime, DefaultRunsHalfTheUsableProcessorsBetweenTwoAndFour) {
  {
    cpu_set_t set;
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    auto rt = Runtime::create();
    ASSERT_TRUE(rt.ok()) << rt.error();
    EXPECT_EQ((*rt)->worker_count(),
              std::clamp(static_cast<unsigned>(CPU_COUNT(&set)) / 2, kMinDefaultWorkers, kMaxDefaultWorkers));
  }
  // A process confined to a few processors (taskset, a cpuset) sizes its
  // workers by those, not by the machine's.
  struct Case {
    int processors;
    unsigned workers;
  };
  // Half the processors, rounded down, then held between 2 and 4: 1 gives 0 and is raised to 2, 5
  // gives 2, 6 gives 3, and 12 gives 6 and is cut to 4.
  const Case cases[] = {{1, 2}, {3, 2}, {5, 2}, {6, 3}, {8, 4}, {12, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.processors);
    const ConfinedThread confined(c.processors);
    if (!confined.ok()) continue;  // fewer usable processors than the case needs
    auto rt = Runtime::create();
    ASSERT_TRUE(rt.ok()) << rt.error();
    EXPECT_EQ((*rt)->worker_count(), c.workers);
  }
  // An explicit count stands whatever the mask.
  const ConfinedThread confined(1);
  // On one processor the default would be 2, so a count of 5 can come only from the option.
  auto rt = Runtime::create(RuntimeOptions{.worker_threads = 5});
  ASSERT_TRUE(rt.ok()) << rt.error();
  EXPECT_EQ((*rt)->worker_count(), 5u);
}

TEST(Runtime, SpawnedTasksRunOnWorkersAndJoinWithTheirValues) {
  auto rt = make_runtime(4);
  // A plain pointer is enough: the probe is joined before block_on returns, so its write is over
  // before the test reads it.
  Runtime* seen_elsewhere = nullptr;
  auto total = rt->block_on([&]() -> asio::awaitable<long> {
    std::vector<JoinHandle<int>> handles;
    for (int i = 0; i < 200; ++i) handles.push_back(spawn(square(i)));  // current runtime
    auto probe = spawn([&]() -> asio::awaitable<void> {
      seen_elsewhere = Runtime::current();
      co_return;
    });
    long sum = 0;
    for (auto& h : handles) {
      auto r = co_await h.join();
      sum += *r;
    }
    (void)co_await probe.join();
    co_return sum;
  });
  ASSERT_TRUE(total.ok()) << total.error().message;
  // 199 * 200 * 399 / 6 = 2646700.
  EXPECT_EQ(*total, 2646700);  // sum of i^2 for i < 200
  EXPECT_EQ(seen_elsewhere, rt.get());
  // The test thread is no worker; block_on does not leave a current runtime behind on it.
  EXPECT_EQ(Runtime::current(), nullptr);
  EXPECT_TRUE(eventually([&] { return rt->live_tasks() == 0; }));
}

// Voluntary context switches of the process's threads but the calling one:
// a worker woken with nothing to do goes back to sleep, and counts one.
uint64_t other_threads_sleeps() {
  // The directories under /proc/self/task are named by thread id, so the caller is found by gettid
  // and not by the process id.
  const std::string self = std::to_string(::syscall(SYS_gettid));
  uint64_t sum = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    if (task.path().filename() == self) continue;
    std::ifstream status(task.path() / "status");
    const std::string key = "voluntary_ctxt_switches:";
    for (std::string line; std::getline(status, line);) {
      // The key must stand at the start of the line: "nonvoluntary_ctxt_switches:" contains the
      // same text and would otherwise be added to the sum.
      if (line.rfind(key, 0) == 0) sum += std::stoull(line.substr(key.size()));
    }
  }
  return sum;
}

// Yielding runs what is queued first, on a single worker as on several; on
// two, a run of yields wakes no idle worker and stays on its thread.
TEST(Runtime, YieldToQueuedRunsWhatWaitsAndWakesNoIdleWorker) {
  {
    auto rt = make_runtime(1);
    auto order = rt->block_on([]() -> asio::awaitable<std::vector<int>> {
      auto seen = std::make_shared<std::vector<int>>();
      auto queued = spawn([seen]() -> asio::awaitable<void> {
        seen->push_back(1);
        co_return;
      });
      // This body occupies the only worker, so the spawned task cannot have run yet. Without the
      // yield, 2 would be recorded before 1.
      co_await yield_to_queued();
      seen->push_back(2);
      (void)co_await queued.join();
      co_return *seen;
    });
    ASSERT_TRUE(order.ok());
    EXPECT_EQ(*order, (std::vector<int>{1, 2}));
  }
  auto rt = make_runtime(2);
  constexpr int kYields = 500;
  struct Seen {
    uint64_t sleeps = 0;
    bool moved = false;
  };
  auto seen = rt->block_on([]() -> asio::awaitable<Seen> {
    const long thread = ::syscall(SYS_gettid);
    // Read on the worker that runs this body, so the sum covers the other worker and also the test
    // thread that waits in block_on.
    const uint64_t before = other_threads_sleeps();
    Seen s;
    for (int i = 0; i < kYields; ++i) {
      co_await yield_to_queued();
      s.moved = s.moved || ::syscall(SYS_gettid) != thread;
    }
    s.sleeps = other_threads_sleeps() - before;
    co_return s;
  });
  ASSERT_TRUE(seen.ok());
  EXPECT_FALSE(seen->moved);
  // The other worker may still go to sleep once after starting this task;
  // a post per yield woke it hundreds of times here.
  EXPECT_LE(seen->sleeps, 2u);
}

TEST(Runtime, FailuresBecomeJoinErrors) {
  auto rt = make_runtime(2);
  auto thrown = rt->block_on([]() -> asio::awaitable<int> {
    throw std::runtime_error("disk on fire");
    // Not reached, but it makes the lambda a coroutine. Without it the lambda would be an ordinary
    // function and would throw when called, not while running as a task.
    co_return 1;
  });
  ASSERT_FALSE(thrown.ok());
  EXPECT_EQ(thrown.error().kind, JoinError::Kind::Failed);
  EXPECT_EQ(thrown.error().message, "disk on fire");

  auto ok_void = rt->block_on([]() -> asio::awaitable<void> { co_return; });
  EXPECT_TRUE(ok_void.ok());
}

TEST(RuntimeDeathTest, SpawnOutsideTheRuntimeIsABug) {
  EXPECT_DEATH(spawn(square(2)), "BUG: spawn called outside the async runtime");
}

TEST(JoinHandle, JoinForOnAWedgedTaskTimesOutAndAbortEndsIt) {
  auto rt = make_runtime(2);
  ManualClock clock;
  Notify never;
  std::atomic<bool> unwound{false};
  // Set by the destructor, so it tells that the coroutine's locals were destroyed, which the join
  // result alone does not show.
  struct Flag {
    std::atomic<bool>& f;
    ~Flag() { f = true; }
  };
  auto wedged = spawn(*rt, [&]() -> asio::awaitable<int> {
    Flag guard{unwound};
    co_await never.wait();
    co_return 1;
  });
  ASSERT_TRUE(eventually([&] { return never.waiters() == 1; }));

  // join_for leaves the handle usable: the same handle is aborted and joined again below.
  auto bounded = spawn(*rt, wedged.join_for(5s, clock));
  ASSERT_TRUE(clock.wait_for_sleepers(1, 10s));
  // 4 s of the 5 s leave the wait open; the further 1 s reaches the limit exactly and ends it.
  clock.advance(4s);
  EXPECT_FALSE(bounded.is_finished());
  clock.advance(1s);
  auto timed_out = bounded.blocking_join();
  ASSERT_TRUE(timed_out.ok());
  // The outer result is good because the bounded wait itself ended normally. The time-out is the
  // empty optional inside it, and the task waited for goes on.
  EXPECT_FALSE(timed_out->has_value());
  EXPECT_FALSE(wedged.is_finished());
  EXPECT_EQ(clock.sleepers(), 0u);

  wedged.abort();
  auto r = wedged.blocking_join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is_cancelled()) << r.error().message;
  // Read without polling: the task's locals have to be gone by the time its join returns.
  EXPECT_TRUE(unwound);
  EXPECT_EQ(never.waiters(), 0u);
}

TEST(JoinHandle, AbortBeforeTheTaskStartsMeansItNeverRuns) {
  auto rt = make_runtime(1);
  std::latch hold(1);
  // Occupy the only worker so the next task cannot start yet.
  auto blocker = spawn(*rt, [&]() -> asio::awaitable<void> {
    // The latch blocks the worker thread itself. A co_await would give the worker back and let the
    // next task start.
    hold.wait();
    co_return;
  });
  std::atomic<bool> ran{false};
  auto victim = spawn(*rt, [&]() -> asio::awaitable<int> {
    ran = true;
    co_return 7;
  });
  // The abort has to come before the count_down, or the freed worker could start the task first.
  victim.abort();
  hold.count_down();
  auto r = victim.blocking_join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is_cancelled());
  EXPECT_FALSE(ran);
}

TEST(JoinHandle, AbortAfterTheEndKeepsTheResult) {
  auto rt = make_runtime(2);
  auto h = spawn(*rt, square(9));
  // The task must have ended before the abort; otherwise the abort could win and the join would
  // report a cancellation.
  ASSERT_TRUE(eventually([&] { return h.is_finished(); }));
  h.abort();
  auto r = h.blocking_join();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 81);
}

TEST(JoinHandle, DroppingTheHandleDetachesTheTask) {
  auto rt = make_runtime(2);
  Notify go;
  std::atomic<bool> done{false};
  spawn(*rt, [&]() -> asio::awaitable<void> {
    co_await go.wait();
    done = true;
  }).detach();
  ASSERT_TRUE(eventually([&] { return go.waiters() == 1; }));
  go.notify_waiters();
  EXPECT_TRUE(eventually([&] { return done.load(); }));
}

TEST(JoinHandle, JoinOrAbortWaitsThenCancelsThenGivesUp) {
  auto rt = make_runtime(2);
  ManualClock clock;
  ShutdownSignal shutdown;
  Notify never;
  Notify release_wedged;

  // Ends on the shutdown signal within the grace period.
  auto polite = spawn(*rt, [&]() -> asio::awaitable<void> { co_await shutdown.wait(); });
  // Ignores the signal but ends when cancelled.
  auto deaf = spawn(*rt, [&]() -> asio::awaitable<void> { co_await never.wait(); });
  // Swallows its cancellation and keeps waiting.
  auto stubborn = spawn(*rt, [&]() -> asio::awaitable<void> {
    try {
      co_await never.wait();
    } catch (const std::system_error&) {
    }
    // After a cancellation asio makes the coroutine's later co_awaits throw as well. The reset
    // clears that state, so the next wait can really park.
    co_await asio::this_coro::reset_cancellation_state();
    co_await release_wedged.wait();
  });
  // Two, not three: the first task waits on the shutdown signal, not on this Notify.
  ASSERT_TRUE(eventually([&] { return never.waiters() == 2; }));

  shutdown.set();
  // The manual clock stands still during this call, so only the task's own end can finish it.
  auto exited = rt->block_on(join_or_abort(std::move(polite), 2s, 2s, clock));
  EXPECT_EQ(*exited, TaskExit::Exited);

  auto cancelled = spawn(*rt, join_or_abort(std::move(deaf), 2s, 2s, clock));
  ASSERT_TRUE(clock.wait_for_sleepers(1, 10s));
  // Uses up the first period, after which the task is aborted. It ends at once, so the second
  // period never has to pass.
  clock.advance(2s);
  EXPECT_EQ(*cancelled.blocking_join(), TaskExit::Cancelled);

  auto wedged = spawn(*rt, join_or_abort(std::move(stubborn), 2s, 2s, clock));
  ASSERT_TRUE(clock.wait_for_sleepers(1, 10s));
  clock.advance(2s);
  // A waiter here proves that the abort was delivered and swallowed. Only then is the second
  // period's sleeper awaited and the clock moved again, so that 2 s + 2 s pass in two separate
  // steps.
  ASSERT_TRUE(eventually([&] { return release_wedged.waiters() == 1; }));
  ASSERT_TRUE(clock.wait_for_sleepers(1, 10s));
  clock.advance(2s);
  EXPECT_EQ(*wedged.blocking_join(), TaskExit::Wedged);
  release_wedged.notify_waiters();
}

TEST(Runtime, StopCancelsWaitingTasksUnwindsThemAndRefusesNewOnes) {
  auto rt = make_runtime(2);
  Notify never;
  std::atomic<int> unwound{0};
  struct Count {
    std::atomic<int>& n;
    ~Count() { ++n; }
  };
  std::vector<JoinHandle<void>> handles;
  for (int i = 0; i < 5; ++i) {
    handles.push_back(spawn(*rt, [&]() -> asio::awaitable<void> {
      Count c{unwound};
      co_await never.wait();
    }));
  }
  ASSERT_TRUE(eventually([&] { return never.waiters() == 5; }));
  rt->stop();
  // Checked without polling: stop() has to unwind the parked tasks before it returns.
  EXPECT_EQ(unwound, 5);
  EXPECT_EQ(never.waiters(), 0u);
  for (auto& h : handles) {
    auto r = h.blocking_join();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is_cancelled());
  }
  // Spawning on a stopped runtime still yields a handle, and joining it reports a cancellation
  // where it might otherwise wait forever.
  auto late = spawn(*rt, square(3));
  auto r = late.blocking_join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is_cancelled());
  rt->stop();  // idempotent
}

TEST(Runtime, BlockOnReportsATaskThatOutlivesStopAsCancelled) {
  // With a grace of zero, stop() does not wait for a task that ignores its cancellation.
  auto rt = make_runtime(2, RuntimeOptions{.shutdown_grace = 0ms});
  Notify never, release;
  // The stop has to come from another thread, since this one is held inside block_on.
  std::thread stopper([&] {
    ASSERT_TRUE(eventually([&] { return never.waiters() + release.waiters() == 1; }));
    rt->stop();
  });
  auto r = rt->block_on([&]() -> asio::awaitable<int> {
    try {
      co_await never.wait();
    } catch (const std::system_error&) {
    }
    co_await asio::this_coro::reset_cancellation_state();
    co_await release.wait();  // wedged: ignores the stop
    co_return 0;
  });
  stopper.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is_cancelled());
  // The wedged frame is handed to the stopped runtime, which frees it.
  never.notify_waiters();
  release.notify_waiters();
}

TEST(SpawnBlocking, RunsMoreJobsAtOnceThanThereAreWorkers) {
  auto rt = make_runtime(2);
  constexpr int kJobs = 8;
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  auto rendezvous = [&]() -> bool {
    // Every job waits for all others: only possible if they run concurrently.
    std::unique_lock lock(mu);
    ++arrived;
    cv.notify_all();
    // Run on the two workers alone, only two jobs could arrive; both would wait out the 10 s and
    // return false.
    return cv.wait_for(lock, 10s, [&] { return arrived == kJobs; });
  };
  // Two layers of result: the outer one is the join of the spawned task, the inner one the outcome
  // of the blocking job it awaited.
  std::vector<JoinHandle<Result<bool, JoinError>>> handles;
  for (int i = 0; i < kJobs; ++i) {
    handles.push_back(spawn(*rt, [&]() { return spawn_blocking(rendezvous); }));
  }
  for (auto& h : handles) {
    auto r = h.blocking_join();
    ASSERT_TRUE(r.ok());
    ASSERT_TRUE(r->ok());
    EXPECT_TRUE(**r);
  }
  // All eight jobs were blocked at the same moment, so each needed a thread of its own.
  EXPECT_GE(rt->blocking_pool().thread_count(), static_cast<size_t>(kJobs));
}

TEST(SpawnBlocking, ValuesFailuresAndTheCallingRuntime) {
  auto rt = make_runtime(2);
  auto r = rt->block_on([&]() -> asio::awaitable<void> {
    auto v = co_await spawn_blocking([] { return 42; });
    EXPECT_EQ(*v, 42);
    auto nothing = co_await spawn_blocking([] {});
    EXPECT_TRUE(nothing.ok());
    auto thrown = co_await spawn_blocking([]() -> int { throw std::runtime_error("bad sector"); });
    EXPECT_EQ(thrown.error().kind, JoinError::Kind::Failed);
    EXPECT_EQ(thrown.error().message, "bad sector");
    // The job runs on a pool thread, yet it sees the runtime it was submitted from as the current
    // one.
    auto where = co_await spawn_blocking([] { return Runtime::current(); });
    EXPECT_EQ(*where, Runtime::current());
  });
  EXPECT_TRUE(r.ok());
}

// What a job captured is released before its caller resumes: a capture
// that holds a store's lock is free again once the await returns. The
// capture's release takes a while here, so a release after the resume
// would still be under way when the caller looks.
TEST(SpawnBlocking, TheJobsCapturesAreReleasedBeforeTheCallerResumes) {
  struct SlowRelease {
    std::atomic<bool>* released;
    ~SlowRelease() {
      std::this_thread::sleep_for(20ms);
      released->store(true);
    }
  };
  auto rt = make_runtime(2);
  for (int round = 0; round < 5; ++round) {
    std::atomic<bool> released{false};
    auto held = std::make_shared<SlowRelease>(&released);
    auto r = rt->block_on([&]() -> asio::awaitable<bool> {
      // The pointer is moved into the job, and the job into spawn_blocking, so no reference stays
      // in this frame. A copy left here would keep the object alive, and the flag would still be
      // false after the await.
      auto job = [held = std::move(held)] { return held != nullptr; };
      auto waiting = spawn_blocking(std::move(job));
      auto ran = co_await std::move(waiting);
      // Read straight after the resume: with a release that takes 20 ms, a late one would still
      // show false.
      co_return ran.ok() && *ran && released.load();
    });
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(*r) << "round " << round;
  }
}

TEST(SpawnBlocking, CancellingTheAwaitDoesNotWaitForTheJob) {
  auto rt = make_runtime(2);
  std::latch release(1);
  std::atomic<bool> job_started{false};
  std::atomic<bool> job_done{false};
  auto h = spawn(*rt, [&]() -> asio::awaitable<void> {
    (void)co_await spawn_blocking([&] {
      job_started = true;
      release.wait();
      job_done = true;
    });
  });
  ASSERT_TRUE(eventually([&] { return job_started.load(); }));
  h.abort();
  // The job still sits on the latch here, so a join that waited for it would hang.
  auto r = h.blocking_join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is_cancelled());
  EXPECT_FALSE(job_done);
  // The job refers to this test's locals, so it is let go and seen to finish before they leave
  // scope.
  release.count_down();
  EXPECT_TRUE(eventually([&] { return job_done.load(); }));
}

}  // namespace
}  // namespace zev
