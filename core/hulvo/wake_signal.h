// A wake-up that remembers one pending permit: raising it while nobody waits
// is kept once; raising again before it is taken adds nothing. The append
// path raises it from any thread and never waits; coroutines wait for it
// through its notifier.
#pragma once

#include <atomic>
#include <memory>

#include "platform/runtime_fwd.h"

namespace zev {

class WakeSignal {
 public:
  WakeSignal();
  ~WakeSignal();
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  // Leaves a permit, then wakes the notifier's waiters.
  void raise();
  // Takes the permit if there is one.
  bool try_take();
  bool pending() const { return permit_.load(std::memory_order_acquire); }

  // Notified after every raise. A waiter reads its epoch before checking
  // pending() and waits since that epoch, so a raise in between is not lost.
  Notify& notifier() const { return *notify_; }

 private:
  std::atomic<bool> permit_{false};
  std::unique_ptr<Notify> notify_;
};

}  // namespace zev
