#include "core/hulvo/flush_task.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <random>
#include <string>

#include "platform/clock.h"
#include "platform/log.h"
#include "platform/log_targets.h"
#include "platform/notify.h"
#include "platform/runtime.h"
#include "platform/shutdown_signal.h"
#include "platform/timeout.h"

namespace zev {

FlushThresholds flush_thresholds(const FsyncPolicy& p) {
  switch (p.kind) {
    case FsyncPolicy::Kind::EveryN: return {std::max<uint64_t>(p.n, 1), 0};
    case FsyncPolicy::Kind::IntervalOrBytes: return {0, p.bytes};
    case FsyncPolicy::Kind::Never:
    case FsyncPolicy::Kind::Interval: return {0, 0};
  }
  return {};
}

FlushTaskPlan plan_flush_task(const FsyncPolicy& p) {
  FlushTaskPlan plan;
  switch (p.kind) {
    case FsyncPolicy::Kind::Never: break;
    case FsyncPolicy::Kind::EveryN:
      plan.kind = FlushTaskPlan::Kind::Signal;
      plan.signal_failure = kEveryNFlushFailed;
      break;
    case FsyncPolicy::Kind::Interval:
      if (!p.interval.is_zero()) {
        plan.kind = FlushTaskPlan::Kind::Timer;
        plan.interval_ns = p.interval.total_nanos();
        plan.timer_failure = kIntervalFlushFailed;
      }
      break;
    case FsyncPolicy::Kind::IntervalOrBytes:
      if (!p.interval.is_zero()) {
        plan.kind = FlushTaskPlan::Kind::TimerAndSignal;
        plan.interval_ns = p.interval.total_nanos();
        plan.timer_failure = kTimerFlushFailed;
        plan.signal_failure = kBytesFlushFailed;
      } else if (p.bytes != 0) {
        plan.kind = FlushTaskPlan::Kind::Signal;
        plan.signal_failure = kBytesFlushFailed;
      }
      break;
  }
  return plan;
}

void run_background_flush(DiskSegment& segment, std::string_view failure_text) {
  // Once one failed, appends stop and close reports it; warn only once.
  if (segment.latched_flush_error()) return;
  if (auto r = segment.background_flush(); !r.ok()) {
    const std::string e = r.error().debug();
    ZEV_LOG_WARN(kLogCoreHulvoFile, failure_text, log_field("error", e));
  }
}

namespace {

// Completes once a flush permit is pending; leaves it for the caller to take.
asio::awaitable<void> permit_pending(std::shared_ptr<WakeSignal> signal) {
  Notify& notify = signal->notifier();
  while (true) {
    const uint64_t epoch = notify.epoch();
    if (signal->pending()) co_return;
    co_await notify.wait_since(epoch);
  }
}

// Completes at the first of: stop set, `deadline` reached, a flush permit
// pending (when `signal` is given). The caller looks at what is ready.
asio::awaitable<void> next_wakeup(Clock& clock, std::optional<Instant> deadline,
                                  std::shared_ptr<ShutdownSignal> stop, std::shared_ptr<WakeSignal> signal) {
  // Awaitables are built as named locals: g++ 12 may destroy non-trivial
  // temporaries of a co_await expression twice.
  if (signal) {
    auto permit = permit_pending(signal);
    auto until_stop = stop->until(std::move(permit));
    auto bounded = with_deadline(clock, deadline, std::move(until_stop));
    auto woke = co_await std::move(bounded);
    (void)woke;
  } else {
    auto stopped = stop->wait();
    auto bounded = with_deadline(clock, deadline, std::move(stopped));
    auto woke = co_await std::move(bounded);
    (void)woke;
  }
}

// Interval of the plan; intervals beyond the clock's range sleep "forever"
// instead of wrapping to a negative (immediate) one.
Duration plan_interval(const FlushTaskPlan& plan) {
  const uint64_t max = static_cast<uint64_t>(std::numeric_limits<Duration::rep>::max());
  return Duration(static_cast<Duration::rep>(std::min(plan.interval_ns, max)));
}

asio::awaitable<void> flush_task(Clock& clock, FlushTaskPlan plan, std::shared_ptr<DiskSegment> segment,
                                 std::shared_ptr<ShutdownSignal> stop) {
  const bool on_signal =
      plan.kind == FlushTaskPlan::Kind::Signal || plan.kind == FlushTaskPlan::Kind::TimerAndSignal;
  const bool on_timer =
      plan.kind == FlushTaskPlan::Kind::Timer || plan.kind == FlushTaskPlan::Kind::TimerAndSignal;
  const std::shared_ptr<WakeSignal> signal = on_signal ? segment->flush_signal_ptr() : nullptr;
  const Duration interval = plan_interval(plan);
  std::minstd_rand rng(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(segment.get())));
  std::optional<Instant> deadline;
  if (on_timer) deadline = saturating_add(clock.now(), interval);

  while (true) {
    auto wakeup = next_wakeup(clock, deadline, stop, signal);
    co_await std::move(wakeup);
    // Examine what is ready in a random order, so none starves the others.
    enum class Event { Stop, Timer, Signal };
    Event ready[3];
    size_t n = 0;
    if (stop->is_set()) ready[n++] = Event::Stop;
    if (deadline && clock.now() >= *deadline) ready[n++] = Event::Timer;
    if (signal && signal->pending()) ready[n++] = Event::Signal;
    if (n == 0) continue;
    const Event ev = ready[rng() % n];
    if (ev == Event::Stop) break;
    std::string_view text = plan.timer_failure;
    if (ev == Event::Signal) {
      signal->try_take();
      text = plan.signal_failure;
    }
    // The job drops its segment reference before it reports back, so the
    // task's own reference is the last one it leaves behind.
    auto job = [held = segment, text]() mutable {
      const std::shared_ptr<DiskSegment> seg = std::move(held);
      run_background_flush(*seg, text);
    };
    auto flush = spawn_blocking(std::move(job));
    auto flushed = co_await std::move(flush);
    if (!flushed.ok()) {
      const std::string e = flushed.error().message;
      ZEV_LOG_WARN(kLogCoreHulvoFile, text, log_field("error", e));
    }
    // Every flush restarts the interval.
    if (deadline) deadline = saturating_add(clock.now(), interval);
  }
}

}  // namespace

JoinHandle<void> start_flush_task(Runtime& rt, Clock& clock, const FlushTaskPlan& plan,
                                  std::shared_ptr<DiskSegment> segment, std::shared_ptr<ShutdownSignal> stop) {
  if (plan.kind == FlushTaskPlan::Kind::None) bug("start_flush_task: the plan has no task");
  return spawn(rt, flush_task(clock, plan, std::move(segment), std::move(stop)));
}

}  // namespace zev
