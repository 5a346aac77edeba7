#include "platform/notify.h"

#include "platform/wait_list.h"

namespace zev {

struct Notify::Core final : detail::WaitCore {
  uint64_t epoch = 0;
  detail::WaitList waiters;
};

Notify::Notify() : core_(std::make_shared<Core>()) {}

Notify::~Notify() = default;

void Notify::notify_waiters() {
  detail::Wakeups wake;
  std::lock_guard lock(core_->mu);
  ++core_->epoch;
  while (auto n = core_->waiters.pop_front()) wake.fire(*n);
}

uint64_t Notify::epoch() const {
  std::lock_guard lock(core_->mu);
  return core_->epoch;
}

asio::awaitable<void> Notify::wait() { return wait_core(core_, true, 0); }

asio::awaitable<void> Notify::wait_since(uint64_t epoch) { return wait_core(core_, false, epoch); }

size_t Notify::waiters() const {
  std::lock_guard lock(core_->mu);
  return core_->waiters.size();
}

asio::awaitable<void> Notify::wait_core(std::shared_ptr<Core> core, bool any, uint64_t epoch) {
  auto node = std::make_shared<detail::WaitNode>();
  {
    std::lock_guard lock(core->mu);
    if (!any && core->epoch != epoch) co_return;
    core->waiters.push_back(node);
  }
  co_await detail::suspend(core, node);
}

}  // namespace zev
