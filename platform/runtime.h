// The async runtime: worker threads running an asio io_context (I/O, timers,
// signals), a registry of spawned tasks, and a blocking pool.
//
// Tasks are C++20 coroutines (asio::awaitable). Each spawned task runs on a
// strand of its own, so a task never runs on two threads at once. Cancelling a
// task (JoinHandle::abort, Runtime::stop) makes its next await point throw
// std::system_error(operation_aborted).
//
// Rules for coroutine code on this runtime:
// - g++ 12 miscompiles `co_await` inside an if/while condition (the frame is
//   corrupted): assign the awaited value to a local first, then test it.
// - A coroutine lambda reads its captures through the closure object. Hand
//   the lambda itself to spawn()/block_on(), which keep it alive; never
//   spawn `[&]() -> awaitable<T> {...}()`, whose closure dies at once.
// - g++ 12 also destroys a temporary twice when it sits inside a `co_await`
//   expression (a lambda capturing a shared_ptr in `co_await
//   spawn_blocking([p] {...})`, a braced record with owning members passed
//   by value), and corrupts captures of lambdas made inside a coroutine
//   frame: build arguments, the callable and the awaitable in named locals,
//   or in an ordinary function, before awaiting.
// - Destroy the runtime after everything its tasks may still be parked on.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <concepts>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/blocking_pool.h"
#include "platform/join_error.h"
#include "platform/result.h"
#include "platform/task.h"
#include "platform/wait_list.h"

namespace zev {

// Without a count, a runtime runs half the processors the process may run
// on as workers, at least kMinDefaultWorkers and at most kMaxDefaultWorkers.
// The workers share one queue and its lock: every idle one adds wake-ups and
// lock hand-offs to each post, and preempts busy ones where cores are
// shared, while a node's parallel work (a receive loop per socket, the
// worker that helps it open, the senders) fills a few. The processors left
// over serve the kernel's network work and the blocking pool. On five
// processors, nodes of one worker per processor fetched at 0.6-0.8x and
// answered one to sixteen callers' small calls at 0.4-0.6x the rate of
// nodes of two (sixty-four callers' about alike).
inline constexpr unsigned kMinDefaultWorkers = 2;
inline constexpr unsigned kMaxDefaultWorkers = 4;

struct RuntimeOptions {
  unsigned worker_threads = 0;  // 0: the default above
  size_t max_blocking_threads = 512;
  std::chrono::milliseconds blocking_keep_alive{10'000};
  // At stop, how long cancelled tasks get to unwind, and how long running
  // blocking jobs get to end before their threads are left behind.
  std::chrono::milliseconds shutdown_grace{2'000};
};

namespace detail {

// Lets threads outside the runtime resume coroutines only while the runtime's
// io_context exists. After close(), continuations are leaked rather than
// destroyed: destroying a coroutine frame needs its (gone) executor.
class ResumeGate {
 public:
  void resume(std::unique_ptr<Parked> p, std::error_code ec);
  void close();

 private:
  std::mutex mu_;
  bool open_ = true;
};

template <class T>
struct AwaitableValue;
template <class T>
struct AwaitableValue<asio::awaitable<T>> {
  using type = T;
};

template <class F>
concept AwaitableFactory = requires(F& f) { typename AwaitableValue<std::invoke_result_t<F&>>::type; };

template <class F>
using FactoryValue = typename AwaitableValue<std::invoke_result_t<F&>>::type;

// Keeps a coroutine factory (often a capturing lambda) alive in this frame for
// as long as the coroutine it made runs.
template <class F>
asio::awaitable<FactoryValue<F>> call_owned(F f) {
  co_return co_await f();
}

template <class R>
struct BlockingCall final : WaitCore {
  std::optional<Result<R, JoinError>> result;
};

template <class R, class F>
class BlockingJobImpl final : public BlockingJob {
 public:
  BlockingJobImpl(std::shared_ptr<BlockingCall<R>> call, std::shared_ptr<WaitNode> node,
                  std::shared_ptr<ResumeGate> gate, F fn)
      : call_(std::move(call)), node_(std::move(node)), gate_(std::move(gate)), fn_(std::move(fn)) {}

  // The callable and what it captured are gone before the awaiting
  // coroutine resumes: a capture that holds a lock or a file is let go of
  // by the time the caller goes on, not later on this thread.
  void run() override {
    std::optional<Result<R, JoinError>> r;
    try {
      if constexpr (std::is_void_v<R>) {
        (*fn_)();
        r.emplace();
      } else {
        r.emplace((*fn_)());
      }
    } catch (const std::exception& e) {
      r.emplace(err(JoinError::failed(e.what())));
    } catch (...) {
      r.emplace(err(JoinError::failed("blocking job ended by a non-standard exception")));
    }
    fn_.reset();
    finish(std::move(*r));
  }

  void discard(JoinError why) override {
    fn_.reset();
    finish(err(std::move(why)));
  }

 private:
  void finish(Result<R, JoinError> r) {
    std::unique_ptr<Parked> parked;
    {
      std::lock_guard lock(call_->mu);
      call_->result.emplace(std::move(r));
      if (node_->fired) return;  // the awaiting coroutine was cancelled
      node_->fired = true;
      parked = std::move(node_->parked);
    }
    if (parked) gate_->resume(std::move(parked), {});
  }

  std::shared_ptr<BlockingCall<R>> call_;
  std::shared_ptr<WaitNode> node_;
  std::shared_ptr<ResumeGate> gate_;
  std::optional<F> fn_;
};

template <class R, class F>
asio::awaitable<Result<R, JoinError>> run_blocking(BlockingPool& pool,
                                                   std::shared_ptr<ResumeGate> gate, F fn) {
  auto call = std::make_shared<BlockingCall<R>>();
  auto node = std::make_shared<WaitNode>();
  pool.submit(std::make_unique<BlockingJobImpl<R, F>>(call, node, std::move(gate), std::move(fn)));
  co_await suspend(call, node);
  std::lock_guard lock(call->mu);
  co_return std::move(*call->result);
}

}  // namespace detail

class Runtime {
 public:
  // Starts the worker threads. Fails with the cause when the system refuses
  // threads or the event queue.
  static Result<std::unique_ptr<Runtime>, std::string> create(RuntimeOptions options = {});
  ~Runtime();  // stop()
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The runtime whose worker or blocking thread calls this; null elsewhere.
  static Runtime* current();
  // True on a worker thread of any runtime (where blocking waits are bugs).
  static bool on_worker_thread();

  asio::io_context& io_context() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }
  detail::TaskCore::Strand make_strand() { return asio::make_strand(io_); }
  unsigned worker_count() const { return static_cast<unsigned>(workers_.size()); }
  BlockingPool& blocking_pool() { return blocking_; }
  size_t live_tasks() const;

  // Runs `task` on the runtime and blocks the calling thread (not a worker)
  // until it ends.
  template <class T>
  Result<T, JoinError> block_on(asio::awaitable<T> task);
  template <detail::AwaitableFactory F>
  Result<detail::FactoryValue<F>, JoinError> block_on(F make_task) {
    return block_on(detail::call_owned(std::move(make_task)));
  }

  // Runs `fn` on the blocking pool; the awaiting coroutine resumes on its own
  // strand. Cancelling the await abandons the result; the job itself runs on.
  template <class F, class R = std::invoke_result_t<F&>>
  asio::awaitable<Result<R, JoinError>> spawn_blocking(F fn) {
    return detail::run_blocking<R>(blocking_, gate_, std::move(fn));
  }

  // Cancels every task, gives them `shutdown_grace` to unwind, stops the
  // workers and the blocking pool. Tasks still pending are dropped. Idempotent;
  // never called from a worker thread.
  void stop();

  // Task registry, used by spawn().
  bool register_task(const std::shared_ptr<detail::TaskCore>& core);
  void unregister_task(detail::TaskCore& core);

 private:
  explicit Runtime(RuntimeOptions options);
  void worker_main();

  RuntimeOptions options_;
  asio::io_context io_;  // first member: destroyed last
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::shared_ptr<detail::ResumeGate> gate_;
  BlockingPool blocking_;
  std::vector<std::thread> workers_;

  mutable std::mutex tasks_mu_;
  std::condition_variable tasks_cv_;
  std::list<std::shared_ptr<detail::TaskCore>> tasks_;
  bool accepting_ = true;

  std::mutex stop_mu_;
  bool stopped_ = false;
};

// Starts `task` on `rt`. The returned handle may be dropped to detach it.
template <class T>
JoinHandle<T> spawn(Runtime& rt, asio::awaitable<T> task) {
  auto st = std::make_shared<detail::TaskState<T>>(&rt, rt.make_strand());
  if (!rt.register_task(st)) {
    st->complete(err(JoinError::cancelled("runtime is shutting down")));
    return JoinHandle<T>(std::move(st));
  }
  asio::co_spawn(st->strand, detail::task_body<T>(st, std::move(task)),
                 asio::bind_cancellation_slot(st->cancel.slot(), asio::detached));
  return JoinHandle<T>(std::move(st));
}

// Spawns the coroutine made by `make_task`, keeping the factory (and what it
// captured) alive until the coroutine ends.
template <detail::AwaitableFactory F>
JoinHandle<detail::FactoryValue<F>> spawn(Runtime& rt, F make_task) {
  return spawn(rt, detail::call_owned(std::move(make_task)));
}

// Spawns on the runtime of the calling thread; calling it elsewhere is a bug.
template <class T>
JoinHandle<T> spawn(asio::awaitable<T> task) {
  Runtime* rt = Runtime::current();
  if (!rt) bug("spawn called outside the async runtime");
  return spawn(*rt, std::move(task));
}
template <detail::AwaitableFactory F>
JoinHandle<detail::FactoryValue<F>> spawn(F make_task) {
  return spawn(detail::call_owned(std::move(make_task)));
}

// spawn_blocking on the runtime of the calling thread.
template <class F, class R = std::invoke_result_t<F&>>
asio::awaitable<Result<R, JoinError>> spawn_blocking(F fn) {
  Runtime* rt = Runtime::current();
  if (!rt) bug("spawn_blocking called outside the async runtime");
  return rt->spawn_blocking(std::move(fn));
}

template <class T>
Result<T, JoinError> Runtime::block_on(asio::awaitable<T> task) {
  if (on_worker_thread()) bug("Runtime::block_on called on a runtime worker thread");
  return spawn(*this, std::move(task)).blocking_join();
}

}  // namespace zev
