#include "platform/notify.h"

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <system_error>

#include "platform/held_wakeups.h"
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

// How a handed-over wait ended: a plain value, so that timed_out and a
// cancellation come back rather than being thrown.
struct WaitEnd {
  std::error_code ec;
};

// Resumes its waiter when called; handed to the waking thread's held
// wake-ups when it has them, else posted like any other.
template <class Handler>
class HandedOver final : public detail::Parked {
 public:
  explicit HandedOver(Handler h) : handler_(std::move(h)) {}
  void resume(std::error_code ec) override { std::move(handler_)(WaitEnd{ec}); }

  static void wake(std::unique_ptr<HandedOver> self, std::error_code ec) {
    asio::any_io_executor ex = asio::get_associated_executor(self->handler_);
    if (HeldWakeups* held = HeldWakeups::current()) {
      held->hold(std::move(ex), std::move(self), ec);
      return;
    }
    asio::post(ex, [self = std::move(self), ec]() mutable { self->resume(ec); });
  }

 private:
  Handler handler_;
};

// Parked on the wait list: a wake-up passes the waiter on to HandedOver::wake.
template <class Handler>
class HandOver final : public detail::Parked {
 public:
  explicit HandOver(Handler h) : waiter_(std::make_unique<HandedOver<Handler>>(std::move(h))) {}
  void resume(std::error_code ec) override { HandedOver<Handler>::wake(std::move(waiter_), ec); }

 private:
  std::unique_ptr<HandedOver<Handler>> waiter_;
};

// Until `node` fires; its error code (timed_out from the deadline, aborted
// from a cancellation) is the result, not thrown.
asio::awaitable<WaitEnd> suspend_handed_over(std::shared_ptr<detail::WaitCore> core,
                                             std::shared_ptr<detail::WaitNode> node) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(WaitEnd)>(
      [core = std::move(core), node = std::move(node)](auto handler) mutable {
        using H = decltype(handler);
        std::unique_lock lock(core->mu);
        if (node->fired) {
          const std::error_code fired = node->ec;
          lock.unlock();
          // Never inline here: this is the waiter's own await.
          auto ex = asio::get_associated_executor(handler);
          asio::post(ex, [h = std::move(handler), fired]() mutable { std::move(h)(WaitEnd{fired}); });
          return;
        }
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) slot.template emplace<detail::CancelWaiter>(detail::CancelWaiter{core, node});
        node->parked = std::make_unique<HandOver<H>>(std::move(handler));
      },
      asio::use_awaitable);
}

}  // namespace

asio::awaitable<bool> Notify::wait_handed_over(uint64_t epoch, Clock& clock, Instant deadline) {
  if (!clock.arms_runtime_timers()) return wait_since_until(epoch, clock, deadline);
  return wait_held(core_, epoch, deadline);
}

asio::awaitable<bool> Notify::wait_held(std::shared_ptr<Core> core, uint64_t epoch, Instant deadline) {
  auto node = std::make_shared<detail::WaitNode>();
  {
    std::lock_guard lock(core->mu);
    if (core->epoch != epoch) co_return true;
    core->waiters.push_back(node);
  }
  // The deadline fires the node as a notification would, with timed_out;
  // a wait that ended otherwise cancels it.
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, deadline);
  timer.async_wait([core, node](std::error_code ec) {
    if (ec) return;
    detail::Wakeups wake;
    std::lock_guard lock(core->mu);
    wake.fire(*node, asio::error::timed_out);
  });
  auto waiting = suspend_handed_over(core, node);
  const WaitEnd end = co_await std::move(waiting);
  const std::error_code ec = end.ec;
  timer.cancel();
  if (ec == asio::error::timed_out) co_return false;
  if (ec) throw std::system_error(ec);
  co_return true;
}

asio::awaitable<bool> Notify::wait_since_until(uint64_t epoch, Clock& clock, Instant deadline) {
  if (clock.arms_runtime_timers()) return wait_timer(core_, epoch, deadline);
  return [](std::shared_ptr<Core> core, uint64_t epoch, Clock& clock,
            Instant deadline) -> asio::awaitable<bool> {
    auto r = co_await with_deadline(clock, deadline, wait_core(std::move(core), false, epoch));
    co_return r.ok();
  }(core_, epoch, clock, deadline);
}

namespace {

// The node of a wait parked on a timer rather than on its list: the timer
// owns the waiting coroutine, and a runtime that stops destroys it unresumed.
// The node leaves the list whichever way the wait ends.
struct UnlinkOnExit {
  detail::WaitCore& core;
  detail::WaitNode& node;
  ~UnlinkOnExit() {
    std::lock_guard lock(core.mu);
    node.unlink();
  }
};

}  // namespace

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
  const UnlinkOnExit unlink{*core, *node};
  std::error_code ec;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  bool notified = false;
  {
    std::lock_guard lock(core->mu);
    notified = node->fired;
  }
  // Only a notification or the awaiting task's own cancellation stops the
  // timer early; the latter must end the task like any cancelled wait.
  if (!notified && ec == asio::error::operation_aborted) throw std::system_error(ec);
  co_return notified;
}

}  // namespace zev
