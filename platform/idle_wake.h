// The wake-up of one task that sleeps while it finds nothing to do, cheap
// for the callers that make its work: they make the work visible first and
// call wake() after, which costs a fence and a load while the task is
// awake. The task marks itself asleep before it looks for work, so work made
// between its look and its wait ends the wait at once:
//
//   const uint64_t since = wake.prepare_sleep();
//   if (!work()) co_await wake.notify().wait_since(since);  // or a bounded wait
//   else wake.awake();
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/notify.h"

namespace zev {

class IdleWake {
 public:
  void wake();
  // Before the task looks for work: the epoch its wait starts from.
  uint64_t prepare_sleep();
  // The task found work: wakes are not needed until it prepares again.
  void awake() { asleep_.store(false, std::memory_order_relaxed); }
  bool asleep() const { return asleep_.load(std::memory_order_relaxed); }
  Notify& notify() { return notify_; }

 private:
  std::atomic<bool> asleep_{false};
  Notify notify_;
};

}  // namespace zev
