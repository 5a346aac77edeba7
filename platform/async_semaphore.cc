/*
 * Keeps a permit count and a queue of waiters in a core that the semaphore shares with its
 * permits. An acquire takes permits at once or queues a node; added permits and cancelled waits
 * run grant, which subtracts a waiter's need before waking it.
 */
#include "platform/async_semaphore.h"

#include "platform/wait_list.h"

namespace zev {

namespace detail {

struct SemaphoreCore final : WaitCore {
  size_t permits = 0;
  WaitList waiters;

  struct Node final : WaitNode {
    size_t need = 0;
  };

  // Under mu: serves waiters from the front while their need fits.
  void grant(Wakeups& wake) {
    // With 3 permits free and needs of 2, 2 and 1 queued, the first is served and the loop stops
    // at the second; the last waits although 1 is free.
    while (WaitNode* front = waiters.front()) {
      auto& n = static_cast<Node&>(*front);
      if (n.need > permits) break;
      permits -= n.need;
      wake.fire(n);
    }
  }

  void add(size_t n) {
    // Declared before the lock, so it is destroyed only after mu is released.
    Wakeups wake;
    std::lock_guard lock(mu);
    permits += n;
    grant(wake);
  }

  // A cancelled front waiter may have been holding the others back.
  void after_cancel(Wakeups& wake) override { grant(wake); }
};

}  // namespace detail

SemaphorePermit::SemaphorePermit(SemaphorePermit&& o) noexcept
    : core_(std::move(o.core_)), count_(o.count_) {
  // A moved-from permit must count 0, since AsyncMutexGuard reads count() to tell whether it holds
  // the lock.
  o.count_ = 0;
}

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& o) noexcept {
  if (this != &o) {
    if (core_ && count_) core_->add(count_);
    core_ = std::move(o.core_);
    count_ = o.count_;
    o.count_ = 0;
  }
  return *this;
}

SemaphorePermit::~SemaphorePermit() {
  if (core_ && count_) core_->add(count_);
}

void SemaphorePermit::forget() {
  core_.reset();
  count_ = 0;
}

AsyncSemaphore::AsyncSemaphore(size_t permits) : core_(std::make_shared<detail::SemaphoreCore>()) {
  core_->permits = permits;
}

AsyncSemaphore::~AsyncSemaphore() = default;

// The coroutine gets its own reference to the core, which stays alive if the semaphore is
// destroyed during the wait.
asio::awaitable<SemaphorePermit> AsyncSemaphore::acquire(size_t n) { return acquire_core(core_, n); }

asio::awaitable<SemaphorePermit> AsyncSemaphore::acquire_core(
    std::shared_ptr<detail::SemaphoreCore> core, size_t n) {
  auto node = std::make_shared<detail::SemaphoreCore::Node>();
  node->need = n;
  {
    std::lock_guard lock(core->mu);
    if (core->waiters.empty() && core->permits >= n) {
      core->permits -= n;
      co_return SemaphorePermit(core, n);
    }
    // Queued under the same lock as the check, so no add can slip in between and leave this waiter
    // asleep.
    core->waiters.push_back(node);
  }
  // Granted permits were already subtracted for us; cancellation before the
  // grant takes nothing.
  co_await detail::suspend(core, node);
  co_return SemaphorePermit(core, n);
}

std::optional<SemaphorePermit> AsyncSemaphore::try_acquire(size_t n) {
  std::lock_guard lock(core_->mu);
  if (!core_->waiters.empty() || core_->permits < n) return std::nullopt;
  core_->permits -= n;
  return SemaphorePermit(core_, n);
}

void AsyncSemaphore::release(size_t n) { core_->add(n); }

size_t AsyncSemaphore::available() const {
  std::lock_guard lock(core_->mu);
  return core_->permits;
}

size_t AsyncSemaphore::waiters() const {
  std::lock_guard lock(core_->mu);
  return core_->waiters.size();
}

}  // namespace zev
