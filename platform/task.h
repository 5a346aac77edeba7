// Spawned tasks: their shared state and the join handle that observes them.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <list>
#include <memory>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>

#include "platform/clock.h"
#include "platform/join_error.h"
#include "platform/panic.h"
#include "platform/result.h"
#include "platform/runtime_fwd.h"
#include "platform/timeout.h"
#include "platform/wait_list.h"

namespace zev {

namespace detail {

// What every task shares with its handle and its runtime, whatever its value type.
class TaskCore : public WaitCore, public std::enable_shared_from_this<TaskCore> {
 public:
  using Strand = asio::strand<asio::io_context::executor_type>;

  TaskCore(Runtime* runtime, Strand strand) : runtime(runtime), strand(std::move(strand)) {}

  Runtime* const runtime;
  const Strand strand;  // the task runs here; its cancellation is emitted here only
  asio::cancellation_signal cancel;
  std::atomic<bool> abort_requested{false};
  std::atomic<bool> finished{false};

  // Guarded by mu.
  bool done = false;       // a result is stored
  bool abandoned = false;  // the runtime stopped before the task ended
  WaitList joiners;
  std::condition_variable done_cv;

  // Guarded by the runtime's task registry lock.
  bool registered = false;
  std::list<std::shared_ptr<TaskCore>>::iterator registry_pos;

  // Thread-safe; the task ends at its next await point unless it already ended.
  void request_abort();
  // Marks the task done (its result is stored) and wakes every joiner.
  void mark_done();
  // The runtime stopped and will never run the task to its end.
  void mark_abandoned();
  // Blocks the calling thread (never a runtime worker) until done or abandoned.
  void wait_blocking();
  JoinError classify(const std::exception& e, bool cancellation) const;
};

// Suspends until the task is done or abandoned.
asio::awaitable<void> wait_task(std::shared_ptr<TaskCore> core);

// Removes a finished task from its runtime's registry.
void unregister_task(TaskCore& core);

template <class T>
class TaskState final : public TaskCore {
 public:
  using TaskCore::TaskCore;

  void complete(Result<T, JoinError> r) {
    {
      std::lock_guard lock(mu);
      result_.emplace(std::move(r));
    }
    mark_done();
  }

  Result<T, JoinError> take_result() {
    std::lock_guard lock(mu);
    if (result_) {
      Result<T, JoinError> r = std::move(*result_);
      result_.reset();
      taken_ = true;
      return r;
    }
    if (taken_) bug("join: the task's result was already taken");
    if (abandoned) return err(JoinError::cancelled("runtime stopped before the task ended"));
    bug("join: result taken before the task ended");
  }

 private:
  std::optional<Result<T, JoinError>> result_;
  bool taken_ = false;
};

template <class T>
asio::awaitable<void> task_body(std::shared_ptr<TaskState<T>> st, asio::awaitable<T> body) {
  std::optional<Result<T, JoinError>> out;
  if (st->abort_requested.load(std::memory_order_acquire)) {
    out.emplace(err(JoinError::cancelled()));
  } else {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(body);
        out.emplace();
      } else {
        T value = co_await std::move(body);
        out.emplace(std::move(value));
      }
    } catch (const std::system_error& e) {
      out.emplace(err(st->classify(e, e.code() == asio::error::operation_aborted)));
    } catch (const std::exception& e) {
      out.emplace(err(st->classify(e, false)));
    } catch (...) {
      out.emplace(err(JoinError::failed("task ended by a non-standard exception")));
    }
  }
  st->complete(std::move(*out));
  unregister_task(*st);
}

}  // namespace detail

// Observes one spawned task. Dropping the handle detaches the task; it keeps running.
template <class T>
class JoinHandle {
 public:
  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> st) : st_(std::move(st)) {}
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&&) noexcept = default;
  JoinHandle(const JoinHandle&) = delete;
  JoinHandle& operator=(const JoinHandle&) = delete;

  bool valid() const { return st_ != nullptr; }
  bool is_finished() const { return st_ && st_->finished.load(std::memory_order_acquire); }

  // Cancels the task: it ends at its next await point. A task that already
  // ended keeps its result.
  void abort() const {
    if (st_) st_->request_abort();
  }

  // The task's value, or why it has none. The result can be taken once.
  asio::awaitable<Result<T, JoinError>> join() const { return join_task(state()); }

  // Like join(), bounded by `timeout` on `clock`; nullopt when the task is
  // still running then (the handle stays usable).
  asio::awaitable<std::optional<Result<T, JoinError>>> join_for(
      Duration timeout, Clock& clock = SystemClock::instance()) const {
    return join_task_until(state(), saturating_add(clock.now(), timeout), clock);
  }

  // Blocks the calling thread, which must not be a runtime worker.
  Result<T, JoinError> blocking_join() const {
    auto st = state();
    st->wait_blocking();
    return st->take_result();
  }

  void detach() { st_.reset(); }

 private:
  const std::shared_ptr<detail::TaskState<T>>& state() const {
    if (!st_) bug("join handle used after detach or move");
    return st_;
  }

  static asio::awaitable<Result<T, JoinError>> join_task(std::shared_ptr<detail::TaskState<T>> st) {
    co_await detail::wait_task(st);
    co_return st->take_result();
  }

  static asio::awaitable<std::optional<Result<T, JoinError>>> join_task_until(
      std::shared_ptr<detail::TaskState<T>> st, Instant deadline, Clock& clock) {
    auto waited = co_await with_deadline(clock, deadline, detail::wait_task(st));
    if (!waited) co_return std::nullopt;
    co_return st->take_result();
  }

  std::shared_ptr<detail::TaskState<T>> st_;
};

// How a task ended under join_or_abort.
enum class TaskExit {
  Exited,     // ended within the grace period
  Cancelled,  // ended after it was cancelled
  Wedged,     // still running after the cancellation; left behind
};

// Waits `grace` for the task to end, then cancels it and waits `cancel_grace`
// more. The task's own result or failure is not reported.
template <class T>
asio::awaitable<TaskExit> join_or_abort(JoinHandle<T> handle, Duration grace,
                                        Duration cancel_grace,
                                        Clock& clock = SystemClock::instance()) {
  auto first = co_await handle.join_for(grace, clock);
  if (first) co_return TaskExit::Exited;
  handle.abort();
  auto second = co_await handle.join_for(cancel_grace, clock);
  if (second) co_return TaskExit::Cancelled;
  co_return TaskExit::Wedged;
}

}  // namespace zev
