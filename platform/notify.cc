#include "platform/notify.h"

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <system_error>

#include "platform/timeout.h"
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

namespace {

// A notification that ends a timed wait cancels its timer; the cancel runs on
// the timer's executor, never concurrently with the wait's own completion.
class CancelTimer final : public detail::Parked {
 public:
  explicit CancelTimer(std::shared_ptr<asio::steady_timer> timer) : timer_(std::move(timer)) {}
  void resume(std::error_code) override {
    auto timer = timer_;
    asio::post(timer->get_executor(), [timer] { timer->cancel(); });
  }

 private:
  std::shared_ptr<asio::steady_timer> timer_;
};

}  // namespace

asio::awaitable<bool> Notify::wait_since_until(uint64_t epoch, Clock& clock, Instant deadline) {
  if (clock.arms_runtime_timers()) return wait_timer(core_, epoch, deadline);
  return [](std::shared_ptr<Core> core, uint64_t epoch, Clock& clock,
            Instant deadline) -> asio::awaitable<bool> {
    auto r = co_await with_deadline(clock, deadline, wait_core(std::move(core), false, epoch));
    co_return r.ok();
  }(core_, epoch, clock, deadline);
}

asio::awaitable<bool> Notify::wait_timer(std::shared_ptr<Core> core, uint64_t epoch,
                                         Instant deadline) {
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex, deadline);
  auto node = std::make_shared<detail::WaitNode>();
  node->parked = std::make_unique<CancelTimer>(timer);
  {
    std::lock_guard lock(core->mu);
    if (core->epoch != epoch) co_return true;
    core->waiters.push_back(node);
  }
  std::error_code ec;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  bool notified = false;
  {
    std::lock_guard lock(core->mu);
    notified = node->fired;
    if (!notified) node->unlink();
  }
  // Only a notification or the awaiting task's own cancellation stops the
  // timer early; the latter must end the task like any cancelled wait.
  if (!notified && ec == asio::error::operation_aborted) throw std::system_error(ec);
  co_return notified;
}

}  // namespace zev
