// A one-byte lock for short critical sections (a few dozen instructions);
// a contending thread spins briefly, then yields until the lock is free.
#pragma once

#include <atomic>
#include <thread>

namespace zev {

// The wait of a thread for another's short step: a few dozen pauses, then
// the core is given up on each further try, in case the other thread is the
// one the scheduler set aside.
class SpinBackoff {
 public:
  void pause() {
    if (spins_ < kSpins) {
      ++spins_;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
      return;
    }
    std::this_thread::yield();
  }

 private:
  static constexpr int kSpins = 64;
  int spins_ = 0;
};

class SpinLock {
 public:
  void lock() {
    SpinBackoff backoff;
    while (locked_.exchange(true, std::memory_order_acquire)) {
      while (locked_.load(std::memory_order_relaxed)) backoff.pause();
    }
  }
  bool try_lock() { return !locked_.exchange(true, std::memory_order_acquire); }
  void unlock() { locked_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> locked_{false};
};

}  // namespace zev
