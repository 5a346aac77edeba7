#include "platform/idle_wake.h"

namespace zev {

void IdleWake::wake() {
  // Pairs with the fence of prepare_sleep: either the task's look finds the
  // work made before this fence, or this load finds the task asleep.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (!asleep_.load(std::memory_order_relaxed)) return;
  if (asleep_.exchange(false, std::memory_order_acq_rel)) notify_.notify_waiters();
}

uint64_t IdleWake::prepare_sleep() {
  const uint64_t epoch = notify_.epoch();
  asleep_.store(true, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  return epoch;
}

}  // namespace zev
