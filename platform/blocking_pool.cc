/*
 * Runs submitted jobs on detached threads that share one State with the pool object, so the state
 * lives on while a worker still holds it. submit() queues a job under the mutex, then wakes an
 * idle thread, starts a new one, or leaves the job to a busy worker. A worker drains the queue
 * before it goes idle, and exits on shutdown or when keep_alive passes without a wake-up. Jobs run
 * and are discarded with the mutex released.
 */
#include "platform/blocking_pool.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace zev {

struct BlockingPool::State {
  BlockingPoolOptions options;
  mutable std::mutex mu;
  std::condition_variable work_cv;              // wakes idle threads
  mutable std::condition_variable threads_cv;   // thread count changed
  std::deque<std::unique_ptr<BlockingJob>> queue;
  size_t threads = 0;
  size_t idle = 0;      // idle threads not yet handed a wake-up
  size_t notified = 0;  // wake-ups handed to idle threads, not yet claimed
  bool shutdown = false;
};

BlockingPool::BlockingPool(BlockingPoolOptions options) : s_(std::make_shared<State>()) {
  // With a limit of zero, submit() would queue jobs and never start a thread for them.
  if (options.max_threads == 0) options.max_threads = 1;
  s_->options = std::move(options);
}

BlockingPool::~BlockingPool() { shutdown(std::chrono::milliseconds(0)); }

void BlockingPool::submit(std::unique_ptr<BlockingJob> job) {
  std::vector<std::unique_ptr<BlockingJob>> unrunnable;
  JoinError why;
  {
    std::lock_guard lock(s_->mu);
    if (s_->shutdown) {
      unrunnable.push_back(std::move(job));
      why = JoinError::cancelled("blocking pool is shut down");
    } else {
      s_->queue.push_back(std::move(job));
      if (s_->idle > 0) {
        // The idle count drops here, not when the thread wakes, so a second submit cannot count on
        // the same thread: with idle at 1, the first job makes it 0 and notified 1, and the next
        // job tries to start a thread.
        --s_->idle;
        ++s_->notified;
        s_->work_cv.notify_one();
      } else if (s_->threads < s_->options.max_threads) {
        try {
          std::thread(&BlockingPool::worker, s_).detach();
          // Counted only after the thread has started, so a throw leaves the count right. The new
          // worker cannot decrement it first, because it needs the mutex held here.
          ++s_->threads;
          s_->threads_cv.notify_all();
        } catch (const std::system_error& e) {
          // With no thread at all, nothing would ever run the queue.
          if (s_->threads == 0) {
            why = JoinError::failed(std::string("could not start a blocking thread: ") + e.what());
            for (auto& j : s_->queue) unrunnable.push_back(std::move(j));
            s_->queue.clear();
          }
        }
      }
    }
  }
  for (auto& j : unrunnable) j->discard(why);
}

void BlockingPool::worker(std::shared_ptr<State> s) {
  if (s->options.on_thread_start) s->options.on_thread_start();
  std::unique_lock lock(s->mu);
  for (;;) {
    if (!s->queue.empty()) {
      std::unique_ptr<BlockingJob> job = std::move(s->queue.front());
      s->queue.pop_front();
      lock.unlock();
      job->run();
      job.reset();
      lock.lock();
      continue;
    }
    if (s->shutdown) break;
    ++s->idle;
    const auto deadline = std::chrono::steady_clock::now() + s->options.keep_alive;
    bool claimed = false;
    bool timed_out = false;
    for (;;) {
      // Tested before shutdown and the timeout: a wake-up that arrives just as the wait expires
      // must still be claimed, as submit() has already taken this thread off the idle count.
      if (s->notified > 0) {
        --s->notified;
        claimed = true;
        break;
      }
      if (s->shutdown || timed_out) break;
      timed_out = s->work_cv.wait_until(lock, deadline) == std::cv_status::timeout;
    }
    if (!claimed) {
      --s->idle;
      break;
    }
  }
  --s->threads;
  s->threads_cv.notify_all();
}

bool BlockingPool::shutdown(std::chrono::milliseconds wait) {
  std::deque<std::unique_ptr<BlockingJob>> dropped;
  {
    std::lock_guard lock(s_->mu);
    s_->shutdown = true;
    // Taken out under the lock, so no worker can also run a job that is discarded below.
    dropped.swap(s_->queue);
    s_->work_cv.notify_all();
  }
  for (auto& j : dropped) j->discard(JoinError::cancelled("blocking pool is shut down"));
  std::unique_lock lock(s_->mu);
  return s_->threads_cv.wait_for(lock, wait, [&] { return s_->threads == 0; });
}

size_t BlockingPool::thread_count() const {
  std::lock_guard lock(s_->mu);
  return s_->threads;
}

size_t BlockingPool::idle_threads() const {
  std::lock_guard lock(s_->mu);
  return s_->idle;
}

size_t BlockingPool::queued_jobs() const {
  std::lock_guard lock(s_->mu);
  return s_->queue.size();
}

bool BlockingPool::wait_for_threads_at_most(size_t n, std::chrono::milliseconds real_timeout) const {
  std::unique_lock lock(s_->mu);
  return s_->threads_cv.wait_for(lock, real_timeout, [&] { return s_->threads <= n; });
}

}  // namespace zev
