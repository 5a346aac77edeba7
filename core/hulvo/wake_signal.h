// A wake-up that remembers one pending permit: raising it while nobody waits
// is kept once; raising again before it is taken adds nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace zev {

class WakeSignal {
 public:
  void raise();
  // Takes the permit if there is one.
  bool try_take();
  bool pending() const { return permit_.load(std::memory_order_acquire); }
  // Blocks the calling thread until a permit can be taken or `timeout` passes.
  bool wait_for(std::chrono::nanoseconds timeout);

  // Counts raises; waiters read it before checking the permit so a raise in
  // between is not lost.
  uint64_t epoch() const { return epoch_.load(std::memory_order_acquire); }

  // Called (outside the lock) after every raise: the async side hooks in here.
  void set_on_raise(std::function<void()> fn);

 private:
  std::atomic<bool> permit_{false};
  std::atomic<uint64_t> epoch_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::function<void()> on_raise_;
};

}  // namespace zev
