#include "support/runtime_support.h"

#include <thread>

#include "platform/panic.h"

namespace zev::testing {

std::unique_ptr<Runtime> make_runtime(unsigned workers, RuntimeOptions options) {
  options.worker_threads = workers;
  auto rt = Runtime::create(options);
  if (!rt.ok()) bug("test runtime: " + rt.error());
  return std::move(rt).value();
}

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // Sleeps rather than spins: on a loaded machine a spinning waiter takes
    // the core the awaited thread needs.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

size_t settled_sleepers(const ManualClock& clock) {
  // Half a second without a change: on a loaded machine a task can wait
  // well over 100 ms for a thread before it goes to sleep.
  size_t last = clock.sleepers(), same = 0;
  while (same < 100) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const size_t now = clock.sleepers();
    same = now == last ? same + 1 : 0;
    last = now;
  }
  return last;
}

}  // namespace zev::testing
