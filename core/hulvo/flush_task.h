// How a flush policy becomes thresholds for the append path and one
// background flush task per persistent file on the async runtime.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "core/hulvo/config.h"
#include "core/hulvo/segment.h"
#include "platform/runtime_fwd.h"

namespace zev {

struct FlushThresholds {
  uint64_t every_n = 0;
  uint64_t every_bytes = 0;
};
FlushThresholds flush_thresholds(const FsyncPolicy& policy);

struct FlushTaskPlan {
  enum class Kind : uint8_t {
    None,
    Signal,          // woken by the segment's flush signal
    Timer,           // every interval
    TimerAndSignal,  // every interval, and on the flush signal
  };
  Kind kind = Kind::None;
  uint64_t interval_ns = 0;
  std::string_view signal_failure;  // warning text of a failed flush
  std::string_view timer_failure;
};
FlushTaskPlan plan_flush_task(const FsyncPolicy& policy);

inline constexpr std::string_view kEveryNFlushFailed = "EveryN fsync failed; tail may be unsynced";
inline constexpr std::string_view kIntervalFlushFailed = "Interval fsync failed; continuing";
inline constexpr std::string_view kTimerFlushFailed = "IntervalOrBytes (timer) fsync failed; continuing";
inline constexpr std::string_view kBytesFlushFailed = "IntervalOrBytes (bytes) fsync failed; continuing";

// One flush (a wake-up's work): a full flush whose failure is latched into
// the segment and warned about once. Blocks.
void run_background_flush(DiskSegment& segment, std::string_view failure_text);

// Spawns the task of `plan` on `rt`; `plan.kind` must not be none. The task
// sleeps on `clock` (which must outlive it), runs each flush on the
// runtime's blocking pool, and holds the segment and the stop signal only,
// never the file. It ends once `stop` is set, or when the runtime cancels
// it, and lets go of the segment before it counts as ended. When the runtime
// is shutting down, the returned handle is already finished (cancelled).
JoinHandle<void> start_flush_task(Runtime& rt, Clock& clock, const FlushTaskPlan& plan,
                                  std::shared_ptr<DiskSegment> segment, std::shared_ptr<ShutdownSignal> stop);

}  // namespace zev
