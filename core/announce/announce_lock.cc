#include "core/announce/announce_lock.h"

#include "platform/log.h"
#include "platform/log_targets.h"

namespace zev {

namespace {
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
    if (lock.try_lock_for(slice)) return AnnounceLockGuard(lock, std::adopt_lock);
    if (Steady::now() >= deadline) return std::nullopt;
  }
}

std::optional<AnnounceLockGuard> acquire_announce_lock(AnnounceLock& lock) {
  auto guard = announce_lock_acquire(lock, kAnnounceLockTimeout);
  if (!guard) ZEV_LOG_ERROR(kLogZori, "capability: the announce lock was not obtainable within 30s");
  return guard;
}

}  // namespace zev
