// Threads for blocking work (file locks, durable writes, secret reads), kept
// off the runtime's workers. Threads are started on demand up to a limit and
// exit after idling for a keep-alive period.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "platform/join_error.h"

namespace zev {

// One unit of blocking work. Exactly one of run() or discard() is called.
class BlockingJob {
 public:
  virtual ~BlockingJob() = default;
  virtual void run() = 0;
  // The job will never run (shutdown, or no thread could be started).
  virtual void discard(JoinError why) = 0;
};

struct BlockingPoolOptions {
  size_t max_threads = 512;
  std::chrono::milliseconds keep_alive{10'000};
  std::function<void()> on_thread_start;  // runs first on every new thread
};

class BlockingPool {
 public:
  explicit BlockingPool(BlockingPoolOptions options = {});
  ~BlockingPool();  // shutdown without waiting
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs the job on an idle thread, a new one (below the limit) or, at the
  // limit, on the next thread that becomes free.
  void submit(std::unique_ptr<BlockingJob> job);

  // Refuses new jobs, discards queued ones and waits up to `wait` for running
  // jobs to end. Threads still busy after that finish on their own. True when
  // every thread has exited.
  bool shutdown(std::chrono::milliseconds wait);

  size_t thread_count() const;
  size_t idle_threads() const;
  size_t queued_jobs() const;
  // Blocks until at most `n` threads exist, or `real_timeout` passed.
  bool wait_for_threads_at_most(size_t n, std::chrono::milliseconds real_timeout) const;

 private:
  struct State;
  static void worker(std::shared_ptr<State> s);
  std::shared_ptr<State> s_;
};

}  // namespace zev
