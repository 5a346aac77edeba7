// The node's announce lock: serializes announce passes, republishes and the
// RPC self-index. It is a blocking lock with a bounded wait so that no
// caller hangs behind a stuck holder; nobody holds it across a suspension.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>

namespace zev {

inline constexpr std::chrono::seconds kAnnounceLockTimeout{30};
inline constexpr std::chrono::milliseconds kAnnounceLockSlice{50};

using AnnounceLock = std::timed_mutex;
using AnnounceLockGuard = std::unique_lock<std::timed_mutex>;

// Tries at once, then waits in timed slices of 50 ms (or of `timeout` when
// shorter) until the deadline; the last wait may end one slice after it.
std::optional<AnnounceLockGuard> announce_lock_acquire(AnnounceLock& lock,
                                                       std::chrono::nanoseconds timeout);

// announce_lock_acquire with 30 s; on a timeout logs at ERROR
// "capability: the announce lock was not obtainable within 30s".
std::optional<AnnounceLockGuard> acquire_announce_lock(AnnounceLock& lock);

}  // namespace zev
