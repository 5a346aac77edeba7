// The node's announce lock: serializes announce passes, republishes and the
// RPC self-index. It is a blocking lock with a bounded wait so that no
// caller hangs behind a stuck holder; nobody holds it across a suspension.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace zev {

inline constexpr std::chrono::seconds kAnnounceLockTimeout{30};
inline constexpr std::chrono::milliseconds kAnnounceLockSlice{50};

// A lock with timed waits, built on a plain mutex and a condition variable:
// std::timed_mutex waits through pthread_mutex_clocklock, which the thread
// sanitizer of g++ 12 does not see, so it misreads every timed acquisition.
class AnnounceLock {
 public:
  void lock();
  bool try_lock();
  // Waits at most `wait` on the monotonic clock for the lock to come free.
  bool try_lock_for(std::chrono::nanoseconds wait);
  void unlock();

 private:
  std::mutex mu_;
  std::condition_variable freed_;
  bool held_ = false;
};

using AnnounceLockGuard = std::unique_lock<AnnounceLock>;

// Tries at once, then waits in timed slices of 50 ms (or of `timeout` when
// shorter) until the deadline; the last wait may end one slice after it.
std::optional<AnnounceLockGuard> announce_lock_acquire(AnnounceLock& lock,
                                                       std::chrono::nanoseconds timeout);

// announce_lock_acquire with 30 s; on a timeout logs at ERROR
// "capability: the announce lock was not obtainable within 30s".
std::optional<AnnounceLockGuard> acquire_announce_lock(AnnounceLock& lock);

}  // namespace zev
