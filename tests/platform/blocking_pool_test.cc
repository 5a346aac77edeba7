/*
 * Tests a thread pool for blocking jobs: it starts threads as jobs need them, up to a limit,
 * queues the rest, and lets idle threads exit after a keep-alive. Jobs that wait on a latch hold
 * their threads, so the tests can look at the pool in a known state before letting it go on. Each
 * job reports whether it ran or was discarded, which is how the shutdown test tells the running
 * job from the queued and the late one.
 */
#include "platform/blocking_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <optional>

#include "support/runtime_support.h"

namespace zev {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

class Job final : public BlockingJob {
 public:
  Job(std::function<void()> fn, std::atomic<int>& ran, std::optional<JoinError>& dropped)
      : fn_(std::move(fn)), ran_(ran), dropped_(dropped) {}
  void run() override {
    fn_();
    // Counted after the function returns, so a job that is still blocked shows up in started but
    // not in ran.
    ++ran_;
  }
  void discard(JoinError why) override { dropped_ = std::move(why); }

 private:
  std::function<void()> fn_;
  std::atomic<int>& ran_;
  std::optional<JoinError>& dropped_;
};

TEST(BlockingPool, GrowsOnDemandUpToItsLimitAndQueuesTheRest) {
  BlockingPool pool(BlockingPoolOptions{.max_threads = 3, .keep_alive = 10s});
  EXPECT_EQ(pool.thread_count(), 0u);
  std::latch release(1);
  std::atomic<int> started{0}, ran{0};
  std::optional<JoinError> dropped;
  for (int i = 0; i < 6; ++i) {
    pool.submit(std::make_unique<Job>([&] {
      ++started;
      release.wait();
    }, ran, dropped));
  }
  // Three jobs now block the three allowed threads, so the other three must be in the queue.
  ASSERT_TRUE(eventually([&] { return started == 3; }));
  EXPECT_EQ(pool.thread_count(), 3u);
  EXPECT_EQ(pool.queued_jobs(), 3u);
  release.count_down();
  ASSERT_TRUE(eventually([&] { return ran == 6; }));
  EXPECT_EQ(pool.thread_count(), 3u);
  EXPECT_FALSE(dropped);
}

TEST(BlockingPool, IdleThreadsAreReusedAndExitAfterTheKeepAlive) {
  std::atomic<int> ran{0};
  std::optional<JoinError> dropped;
  {
    BlockingPool pool(BlockingPoolOptions{.max_threads = 8, .keep_alive = 10s});
    for (int i = 1; i <= 5; ++i) {
      pool.submit(std::make_unique<Job>([] {}, ran, dropped));
      // Waiting for the thread to be idle matters as much as waiting for the job: a submit that
      // came earlier might find no idle thread and start a second one.
      ASSERT_TRUE(eventually([&] { return ran == i && pool.idle_threads() == 1; }));
    }
    EXPECT_EQ(pool.thread_count(), 1u);
  }
  BlockingPool pool(BlockingPoolOptions{.max_threads = 8, .keep_alive = 1ms});
  pool.submit(std::make_unique<Job>([] {}, ran, dropped));
  EXPECT_TRUE(pool.wait_for_threads_at_most(0, 10s));
}

TEST(BlockingPool, ShutdownDiscardsQueuedJobsAndRefusesNewOnes) {
  BlockingPool pool(BlockingPoolOptions{.max_threads = 1, .keep_alive = 10s});
  std::latch release(1);
  std::atomic<int> started{0}, ran{0};
  std::optional<JoinError> first_dropped, queued_dropped, late_dropped;
  pool.submit(std::make_unique<Job>([&] {
    ++started;
    release.wait();
  }, ran, first_dropped));
  pool.submit(std::make_unique<Job>([] {}, ran, queued_dropped));
  // The first job must be running before the shutdown, or it would still be in the queue and be
  // discarded too.
  ASSERT_TRUE(eventually([&] { return started == 1; }));
  // With no time to wait, shutdown reports that a thread is left, but it has already discarded the
  // queue.
  EXPECT_FALSE(pool.shutdown(0ms));  // the running job holds its thread
  ASSERT_TRUE(queued_dropped);
  EXPECT_TRUE(queued_dropped->is_cancelled());
  pool.submit(std::make_unique<Job>([] {}, ran, late_dropped));
  // A refused job is discarded before submit returns, so no waiting is needed here.
  ASSERT_TRUE(late_dropped);
  release.count_down();
  EXPECT_TRUE(pool.wait_for_threads_at_most(0, 10s));
  // Only the first job ran; a shutdown does not cut short a job that has begun.
  EXPECT_EQ(ran, 1);
  EXPECT_FALSE(first_dropped);
}

}  // namespace
}  // namespace zev
