// How a flush policy becomes thresholds for the append path and one
// background flush task per persistent file, and where such tasks run.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>
#include <memory>
#include <string_view>

#include "core/hulvo/config.h"
#include "core/hulvo/segment.h"
#include "core/hulvo/wake_signal.h"

namespace zev {

struct FlushThresholds {
  uint64_t every_n = 0;
  uint64_t every_bytes = 0;
};
FlushThresholds flush_thresholds(const FsyncPolicy& policy);

struct FlushTaskPlan {
  enum class Kind : uint8_t {
    none,
    signal,            // woken by the segment's flush signal
    timer,             // every interval
    timer_and_signal,  // every interval, and on the flush signal
  };
  Kind kind = Kind::none;
  uint64_t interval_ns = 0;
  std::string_view signal_failure;  // warning text of a failed flush
  std::string_view timer_failure;
};
FlushTaskPlan plan_flush_task(const FsyncPolicy& policy);

inline constexpr std::string_view kEveryNFlushFailed = "EveryN fsync failed; tail may be unsynced";
inline constexpr std::string_view kIntervalFlushFailed = "Interval fsync failed; continuing";
inline constexpr std::string_view kTimerFlushFailed = "IntervalOrBytes (timer) fsync failed; continuing";
inline constexpr std::string_view kBytesFlushFailed = "IntervalOrBytes (bytes) fsync failed; continuing";

// One flush (a wake-up's work): full flush, a warning when it fails.
void run_background_flush(DiskSegment& segment, std::string_view failure_text);

// Where flush tasks run. A task holds the segment and the stop signal only,
// never the file, and ends when the stop signal is raised.
class FlushScheduler {
 public:
  virtual ~FlushScheduler() = default;
  virtual void start(const FlushTaskPlan& plan, std::shared_ptr<DiskSegment> segment,
                     std::shared_ptr<WakeSignal> stop) = 0;
};

// The time base of flush tasks: monotonic nanoseconds, and a wait that ends
// when `ready()` holds or the clock reaches `deadline` (whichever first).
// `cv` is notified by whoever changes what `ready()` looks at.
class FlushClock {
 public:
  virtual ~FlushClock() = default;
  virtual uint64_t now_ns() const = 0;
  virtual void wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, uint64_t deadline,
                    const std::function<bool()>& ready) = 0;
};

// The monotonic system clock.
FlushClock& system_flush_clock();

// A clock that moves only when advanced (tests drive timer flushes with it).
class ManualFlushClock final : public FlushClock {
 public:
  uint64_t now_ns() const override;
  void wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, uint64_t deadline,
            const std::function<bool()>& ready) override;
  void advance(uint64_t ns);
  // Number of waits in progress with a deadline.
  size_t sleepers() const;
  // Blocks until at least `n` waits are in progress (or `limit` of real time).
  bool wait_for_sleepers(size_t n, std::chrono::milliseconds limit) const;

 private:
  struct Waiter {
    std::mutex* mu;
    std::condition_variable* cv;
  };
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  uint64_t now_ = 1'000'000'000;
  std::vector<Waiter> waiters_;
};

// Runs each task on a thread of its own. Flushes block, so they stay off the
// async runtime's workers. Tasks keep the clock alive (null: the system's).
std::shared_ptr<FlushScheduler> thread_flush_scheduler(std::shared_ptr<FlushClock> clock = nullptr);

// Number of flush tasks running in this process (tests check that tasks end).
size_t running_flush_tasks();

}  // namespace zev
