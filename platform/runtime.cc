/*
 * Runs the worker threads on one shared event loop, keeps the registry of live tasks and takes
 * everything down in a fixed order. Tasks enter through register_task and leave through
 * unregister_task, whose last removal wakes a waiting stop(). stop() refuses new tasks, aborts the
 * live ones and waits out the grace period, then joins the workers, shuts down the blocking pool
 * and closes the gate that lets other threads resume coroutines.
 */
#include "platform/runtime.h"

#include <sched.h>

#include <algorithm>
#include <exception>
#include <string>

#include "platform/panic.h"

namespace zev {

namespace {

thread_local Runtime* t_current = nullptr;
// Set on workers only, while the hook given to the blocking pool sets just t_current; block_on
// tests this flag, so it refuses workers but not blocking threads.
thread_local bool t_worker = false;

}  // namespace

namespace detail {

void ResumeGate::resume(std::unique_ptr<Parked> p, std::error_code ec) {
  // Held across the resume itself, so close() cannot return while a resume is still under way.
  std::lock_guard lock(mu_);
  if (open_) {
    p->resume(ec);
  } else {
    (void)p.release();  // the process is tearing the runtime down
  }
}

void ResumeGate::close() {
  std::lock_guard lock(mu_);
  open_ = false;
}

}  // namespace detail

Result<std::unique_ptr<Runtime>, std::string> Runtime::create(RuntimeOptions options) {
  try {
    return std::unique_ptr<Runtime>(new Runtime(std::move(options)));
  } catch (const std::exception& e) {
    return err(std::string(e.what()));
  }
}

// The processors this process may run on: a process confined to a few of
// the machine's (taskset, a container's cpuset) sizes its workers by those,
// not by processors it can never use, which would only switch threads.
static unsigned usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::thread::hardware_concurrency();
}

static unsigned worker_count_for(const RuntimeOptions& options) {
  if (options.worker_threads > 0) return options.worker_threads;
  // With 5 usable processors this gives 2 workers, with 16 it gives 4; an unknown count of 0 is
  // raised to 2.
  return std::clamp(usable_processors() / 2, kMinDefaultWorkers, kMaxDefaultWorkers);
}

Runtime::Runtime(RuntimeOptions options)
    : options_(std::move(options)),
      io_(static_cast<int>(worker_count_for(options_))),
      work_(asio::make_work_guard(io_)),
      gate_(std::make_shared<detail::ResumeGate>()),
      blocking_(BlockingPoolOptions{options_.max_blocking_threads, options_.blocking_keep_alive,
                                    [this] { t_current = this; }}) {
  const unsigned n = worker_count_for(options_);
  try {
    workers_.reserve(n);
    for (unsigned i = 0; i < n; ++i) workers_.emplace_back([this] { worker_main(); });
  } catch (...) {
    // No destructor runs for a constructor that throws, and destroying a joinable std::thread
    // terminates the process, so the threads already started are ended and joined here.
    work_.reset();
    io_.stop();
    for (auto& w : workers_) w.join();
    throw;
  }
}

Runtime::~Runtime() { stop(); }

Runtime* Runtime::current() { return t_current; }

bool Runtime::on_worker_thread() { return t_worker; }

void Runtime::worker_main() {
  t_current = this;
  t_worker = true;
  try {
    io_.run();
  } catch (const std::exception& e) {
    bug(std::string("exception escaped to the runtime: ") + e.what());
  }
}

size_t Runtime::live_tasks() const {
  std::lock_guard lock(tasks_mu_);
  return tasks_.size();
}

bool Runtime::register_task(const std::shared_ptr<detail::TaskCore>& core) {
  std::lock_guard lock(tasks_mu_);
  if (!accepting_) return false;
  tasks_.push_back(core);
  core->registry_pos = std::prev(tasks_.end());
  core->registered = true;
  return true;
}

void Runtime::unregister_task(detail::TaskCore& core) {
  std::lock_guard lock(tasks_mu_);
  if (!core.registered) return;
  core.registered = false;
  tasks_.erase(core.registry_pos);
  if (tasks_.empty()) tasks_cv_.notify_all();
}

void Runtime::stop() {
  if (on_worker_thread() && t_current == this) bug("Runtime::stop called on one of its own workers");
  std::lock_guard stop_lock(stop_mu_);
  if (stopped_) return;

  std::vector<std::shared_ptr<detail::TaskCore>> live;
  {
    // Refusing new tasks and taking the snapshot happen under one lock, so a task is either in the
    // snapshot or turned away by register_task.
    std::lock_guard lock(tasks_mu_);
    accepting_ = false;
    live.assign(tasks_.begin(), tasks_.end());
  }
  for (auto& t : live) t->request_abort();
  live.clear();
  {
    std::unique_lock lock(tasks_mu_);
    tasks_cv_.wait_for(lock, options_.shutdown_grace, [&] { return tasks_.empty(); });
    // Clearing the flag makes a later unregister_task return early instead of erasing through an
    // iterator that tasks_.clear() has invalidated.
    for (auto& t : tasks_) t->registered = false;
    live.assign(tasks_.begin(), tasks_.end());
    tasks_.clear();
  }

  work_.reset();
  io_.stop();
  for (auto& w : workers_) w.join();
  blocking_.shutdown(options_.shutdown_grace);
  gate_->close();
  // Whoever still waits on a task that never ended learns it was dropped.
  for (auto& t : live) t->mark_abandoned();
  stopped_ = true;
}

}  // namespace zev
