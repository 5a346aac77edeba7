/*
 * Holds a one-way flag and the parked waiters in a shared Core, which pending waits keep alive. A
 * waiter checks the flag and queues itself under one lock; set() stores the flag, then drains the
 * list under that lock, so a waiter either sees the flag or is drained.
 */
#include "platform/shutdown_signal.h"

namespace zev {

struct ShutdownSignal::Core final : detail::WaitCore {
  std::atomic<bool> flag{false};
  detail::WaitList waiters;
};

ShutdownSignal::ShutdownSignal() : core_(std::make_shared<Core>()) {}

ShutdownSignal::~ShutdownSignal() = default;

bool ShutdownSignal::is_set() const { return is_set_core(*core_); }

bool ShutdownSignal::is_set_core(const Core& core) {
  return core.flag.load(std::memory_order_acquire);
}

void ShutdownSignal::set() {
  core_->flag.store(true, std::memory_order_release);
  // Declared before the lock, so it is destroyed after the mutex is released.
  detail::Wakeups wake;
  std::lock_guard lock(core_->mu);
  while (auto n = core_->waiters.pop_front()) wake.fire(*n);
}

asio::awaitable<void> ShutdownSignal::wait() { return wait_core(core_); }

size_t ShutdownSignal::waiters() const {
  std::lock_guard lock(core_->mu);
  return core_->waiters.size();
}

asio::awaitable<void> ShutdownSignal::wait_core(std::shared_ptr<Core> core) {
  auto node = std::make_shared<detail::WaitNode>();
  {
    // The flag is read under the lock that set() takes after storing it.
    std::lock_guard lock(core->mu);
    if (core->flag.load(std::memory_order_acquire)) co_return;
    core->waiters.push_back(node);
  }
  co_await detail::suspend(core, node);
}

void ShutdownSignal::start_wait(const std::shared_ptr<Core>& core, asio::cancellation_slot slot,
                                std::unique_ptr<detail::Parked> done) {
  auto node = std::make_shared<detail::WaitNode>();
  {
    std::lock_guard lock(core->mu);
    if (!core->flag.load(std::memory_order_acquire)) {
      // Queueing and parking share one critical section, so set() cannot pop a node whose handler
      // is not in place.
      core->waiters.push_back(node);
      if (slot.is_connected()) slot.emplace<detail::CancelWaiter>(detail::CancelWaiter{core, node});
      node->parked = std::move(done);
      return;
    }
  }
  // The flag was already set; the lock is released before the handler resumes.
  done->resume({});
}

}  // namespace zev
