/*
 * Builds a timed lock from a flag under a mutex: each way in waits for or tests held_ and then
 * sets it, and unlock() clears it and wakes one waiter. mu_ is held only for these short steps,
 * not while the announce lock is owned.
 */
#include "core/announce/announce_lock.h"

#include "platform/log.h"
#include "platform/log_targets.h"

namespace zev {

void AnnounceLock::lock() {
  std::unique_lock l(mu_);
  freed_.wait(l, [this] { return !held_; });
  held_ = true;
}

bool AnnounceLock::try_lock() {
  std::lock_guard l(mu_);
  if (held_) return false;
  held_ = true;
  return true;
}

bool AnnounceLock::try_lock_for(std::chrono::nanoseconds wait) {
  std::unique_lock l(mu_);
  if (!freed_.wait_for(l, wait, [this] { return !held_; })) return false;
  held_ = true;
  return true;
}

void AnnounceLock::unlock() {
  {
    std::lock_guard l(mu_);
    held_ = false;
  }
  freed_.notify_one();
}

std::optional<AnnounceLockGuard> announce_lock_acquire(AnnounceLock& lock,
                                                       std::chrono::nanoseconds timeout) {
  using Steady = std::chrono::steady_clock;
  const Steady::time_point deadline = Steady::now() + timeout;
  AnnounceLockGuard guard(lock, std::try_to_lock);
  if (guard.owns_lock()) return guard;
  const std::chrono::nanoseconds slice =
      timeout < kAnnounceLockSlice ? timeout : std::chrono::nanoseconds(kAnnounceLockSlice);
  for (;;) {
    // The lock is already taken here; adopt_lock makes the guard its owner without locking again.
    if (lock.try_lock_for(slice)) return AnnounceLockGuard(lock, std::adopt_lock);
    // Checked only after a full slice: with a timeout of 120 ms the waits end at about 50, 100 and
    // 150 ms, and the last one gives up.
    if (Steady::now() >= deadline) return std::nullopt;
  }
}

std::optional<AnnounceLockGuard> acquire_announce_lock(AnnounceLock& lock) {
  auto guard = announce_lock_acquire(lock, kAnnounceLockTimeout);
  if (!guard) ZEV_LOG_ERROR(kLogZori, "capability: the announce lock was not obtainable within 30s");
  return guard;
}

}  // namespace zev
