#include "platform/task.h"

#include <asio/post.hpp>

#include "platform/abandon_signal.h"
#include "platform/runtime.h"

namespace zev::detail {

void TaskCore::request_abort() {
  abort_requested.store(true, std::memory_order_release);
  if (finished.load(std::memory_order_acquire)) return;
  // Cancellation signals are not thread-safe: emit on the task's own strand.
  asio::post(strand, [self = shared_from_this()] {
    if (!self->finished.load(std::memory_order_acquire)) {
      self->cancel.emit(asio::cancellation_type::all);
    }
  });
}

void TaskCore::mark_done() {
  Wakeups wake;
  std::lock_guard lock(mu);
  done = true;
  finished.store(true, std::memory_order_release);
  while (auto n = joiners.pop_front()) wake.fire(*n);
  done_cv.notify_all();
}

void TaskCore::mark_abandoned() {
  Wakeups wake;
  std::lock_guard lock(mu);
  if (done) return;
  abandoned = true;
  while (auto n = joiners.pop_front()) wake.fire(*n);
  done_cv.notify_all();
}

void TaskCore::wait_blocking() {
  if (Runtime::on_worker_thread()) bug("blocking join on a runtime worker thread");
  AbandonSignal* signal = current_abandon_signal();
  if (signal == nullptr) {
    std::unique_lock lock(mu);
    done_cv.wait(lock, [&] { return done || abandoned; });
    return;
  }
  // Subscribed before the wait under `mu`: a raise either comes before the
  // predicate is read or finds the waiter asleep and wakes it.
  const uint64_t id = signal->subscribe([this] {
    std::lock_guard lock(mu);
    done_cv.notify_all();
  });
  bool given_up = false;
  {
    Wakeups wake;
    std::unique_lock lock(mu);
    done_cv.wait(lock, [&] { return done || abandoned || signal->raised(); });
    if (!done && !abandoned) {
      // Given up: the join reads as a dropped task; the task, aborted,
      // ends on its own and its result is never taken.
      abandoned = true;
      given_up = true;
      while (auto n = joiners.pop_front()) wake.fire(*n);
    }
  }
  signal->unsubscribe(id);
  if (given_up) request_abort();
}

JoinError TaskCore::classify(const std::exception& e, bool cancellation) const {
  if (cancellation && abort_requested.load(std::memory_order_acquire)) {
    return JoinError::cancelled();
  }
  return JoinError::failed(e.what());
}

asio::awaitable<void> wait_task(std::shared_ptr<TaskCore> core) {
  auto node = std::make_shared<WaitNode>();
  {
    std::lock_guard lock(core->mu);
    if (core->done || core->abandoned) co_return;
    core->joiners.push_back(node);
  }
  co_await suspend(core, node);
}

void unregister_task(TaskCore& core) { core.runtime->unregister_task(core); }

}  // namespace zev::detail
