#include "core/hulvo/flush_task.h"

#include <algorithm>
#include <random>
#include <thread>

#include "platform/coarse_clock.h"
#include "platform/log.h"

namespace zev {

namespace {
constexpr const char* kTarget = "zez_core::hulvo::file";
std::atomic<size_t> g_running{0};
}  // namespace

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
      plan.kind = FlushTaskPlan::Kind::signal;
      plan.signal_failure = kEveryNFlushFailed;
      break;
    case FsyncPolicy::Kind::Interval:
      if (!p.interval.is_zero()) {
        plan.kind = FlushTaskPlan::Kind::timer;
        plan.interval_ns = p.interval.total_nanos();
        plan.timer_failure = kIntervalFlushFailed;
      }
      break;
    case FsyncPolicy::Kind::IntervalOrBytes:
      if (!p.interval.is_zero()) {
        plan.kind = FlushTaskPlan::Kind::timer_and_signal;
        plan.interval_ns = p.interval.total_nanos();
        plan.timer_failure = kTimerFlushFailed;
        plan.signal_failure = kBytesFlushFailed;
      } else if (p.bytes != 0) {
        plan.kind = FlushTaskPlan::Kind::signal;
        plan.signal_failure = kBytesFlushFailed;
      }
      break;
  }
  return plan;
}

void run_background_flush(DiskSegment& segment, std::string_view failure_text) {
  if (auto r = segment.full_flush(); !r.ok()) {
    const std::string e = r.error().debug();
    ZEV_LOG_WARN(kTarget, failure_text, log_field("error", e));
  }
}

// ---- clocks ---------------------------------------------------------------------

namespace {
class SystemFlushClock final : public FlushClock {
 public:
  uint64_t now_ns() const override { return zev::now_ns(); }
  void wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, uint64_t deadline,
            const std::function<bool()>& ready) override {
    if (deadline == UINT64_MAX) {
      cv.wait(lock, ready);
      return;
    }
    const uint64_t now = now_ns();
    if (deadline <= now) return;
    cv.wait_for(lock, std::chrono::nanoseconds(deadline - now), ready);
  }
};
}  // namespace

FlushClock& system_flush_clock() {
  static SystemFlushClock clock;
  return clock;
}

uint64_t ManualFlushClock::now_ns() const {
  std::lock_guard lock(mu_);
  return now_;
}

void ManualFlushClock::wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, uint64_t deadline,
                            const std::function<bool()>& ready) {
  if (deadline == UINT64_MAX) {
    cv.wait(lock, ready);
    return;
  }
  {
    std::lock_guard g(mu_);
    waiters_.push_back(Waiter{lock.mutex(), &cv});
  }
  changed_.notify_all();
  cv.wait(lock, [&] { return ready() || now_ns() >= deadline; });
  std::lock_guard g(mu_);
  for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
    if (it->cv == &cv) {
      waiters_.erase(it);
      break;
    }
  }
}

void ManualFlushClock::advance(uint64_t ns) {
  std::vector<Waiter> ws;
  {
    std::lock_guard g(mu_);
    now_ += ns;
    ws = waiters_;
  }
  // Taking each waiter's lock orders the change before its next check.
  for (auto& w : ws) {
    std::lock_guard g(*w.mu);
    w.cv->notify_all();
  }
}

size_t ManualFlushClock::sleepers() const {
  std::lock_guard g(mu_);
  return waiters_.size();
}

bool ManualFlushClock::wait_for_sleepers(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock g(mu_);
  return changed_.wait_for(g, limit, [&] { return waiters_.size() >= n; });
}

// ---- the thread scheduler ------------------------------------------------------

namespace {

struct TaskWaker {
  std::mutex mu;
  std::condition_variable cv;
  void wake() {
    std::lock_guard g(mu);
    cv.notify_all();
  }
};

void run_task(FlushTaskPlan plan, std::shared_ptr<DiskSegment> seg, std::shared_ptr<WakeSignal> stop,
              std::shared_ptr<FlushClock> clock_owner) {
  FlushClock& clock = clock_owner ? *clock_owner : system_flush_clock();
  auto waker = std::make_shared<TaskWaker>();
  const bool on_signal =
      plan.kind == FlushTaskPlan::Kind::signal || plan.kind == FlushTaskPlan::Kind::timer_and_signal;
  const bool on_timer =
      plan.kind == FlushTaskPlan::Kind::timer || plan.kind == FlushTaskPlan::Kind::timer_and_signal;
  stop->set_on_raise([waker] { waker->wake(); });
  if (on_signal) seg->flush_signal().set_on_raise([waker] { waker->wake(); });
  std::minstd_rand rng(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(seg.get())));
  auto saturating = [](uint64_t a, uint64_t b) { return a + b < a ? UINT64_MAX : a + b; };
  uint64_t deadline = on_timer ? saturating(clock.now_ns(), plan.interval_ns) : UINT64_MAX;
  while (true) {
    {
      std::unique_lock lock(waker->mu);
      clock.wait(lock, waker->cv, deadline, [&] {
        return stop->pending() || (on_signal && seg->flush_signal().pending());
      });
    }
    // Examine what is ready in a random order, so none starves the others.
    enum Event { kStop, kTimer, kSignal };
    std::vector<Event> ready;
    if (stop->pending()) ready.push_back(kStop);
    if (on_timer && clock.now_ns() >= deadline) ready.push_back(kTimer);
    if (on_signal && seg->flush_signal().pending()) ready.push_back(kSignal);
    if (ready.empty()) continue;
    const Event ev = ready[rng() % ready.size()];
    if (ev == kStop) break;
    if (ev == kTimer) {
      run_background_flush(*seg, plan.timer_failure);
    } else {
      seg->flush_signal().try_take();
      run_background_flush(*seg, plan.signal_failure);
    }
    // Every flush restarts the interval.
    if (on_timer) deadline = saturating(clock.now_ns(), plan.interval_ns);
  }
  stop->set_on_raise(nullptr);
  if (on_signal) seg->flush_signal().set_on_raise(nullptr);
  // Let go of everything (the segment may close its files here) before
  // counting the task as ended.
  seg.reset();
  stop.reset();
  clock_owner.reset();
  g_running.fetch_sub(1, std::memory_order_acq_rel);
}

class ThreadFlushScheduler final : public FlushScheduler {
 public:
  explicit ThreadFlushScheduler(std::shared_ptr<FlushClock> clock) : clock_(std::move(clock)) {}
  void start(const FlushTaskPlan& plan, std::shared_ptr<DiskSegment> segment,
             std::shared_ptr<WakeSignal> stop) override {
    if (plan.kind == FlushTaskPlan::Kind::none) return;
    g_running.fetch_add(1, std::memory_order_acq_rel);
    std::thread(run_task, plan, std::move(segment), std::move(stop), clock_).detach();
  }

 private:
  std::shared_ptr<FlushClock> clock_;
};

}  // namespace

std::shared_ptr<FlushScheduler> thread_flush_scheduler(std::shared_ptr<FlushClock> clock) {
  return std::make_shared<ThreadFlushScheduler>(std::move(clock));
}

size_t running_flush_tasks() { return g_running.load(std::memory_order_acquire); }

}  // namespace zev
