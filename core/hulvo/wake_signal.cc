#include "core/hulvo/wake_signal.h"

namespace zev {

void WakeSignal::raise() {
  std::function<void()> hook;
  {
    std::lock_guard lock(mu_);
    permit_.store(true, std::memory_order_release);
    epoch_.fetch_add(1, std::memory_order_acq_rel);
    hook = on_raise_;
  }
  cv_.notify_all();
  if (hook) hook();
}

bool WakeSignal::try_take() { return permit_.exchange(false, std::memory_order_acq_rel); }

bool WakeSignal::wait_for(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return permit_.load(std::memory_order_acquire); });
  return permit_.exchange(false, std::memory_order_acq_rel);
}

void WakeSignal::set_on_raise(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  on_raise_ = std::move(fn);
}

}  // namespace zev
