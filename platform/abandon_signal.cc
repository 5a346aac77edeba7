/*
 * One mutex orders raising against subscribing, so a waker is either stored in time for the raise
 * or run at once by subscribe. A thread-local pointer tells a thread which signal its waits answer
 * to.
 */
#include "platform/abandon_signal.h"

#include <utility>

namespace zev {
namespace {

thread_local AbandonSignal* t_abandon_signal = nullptr;

}  // namespace

// Wakers run with mu_ held, so one that calls subscribe or unsubscribe on this signal would
// deadlock.
void AbandonSignal::raise() {
  std::lock_guard lock(mu_);
  if (raised_.exchange(true, std::memory_order_acq_rel)) return;
  // Under the lock: an unsubscribe that returned has no waker left running.
  for (auto& [id, wake] : wakers_) wake();
  wakers_.clear();
}

uint64_t AbandonSignal::subscribe(std::function<void()> wake) {
  std::unique_lock lock(mu_);
  if (raised()) {
    lock.unlock();
    wake();
    return 0;
  }
  const uint64_t id = next_id_++;
  wakers_.emplace(id, std::move(wake));
  return id;
}

void AbandonSignal::unsubscribe(uint64_t id) {
  if (id == 0) return;
  std::lock_guard lock(mu_);
  wakers_.erase(id);
}

AbandonScope::AbandonScope(AbandonSignal& signal) { t_abandon_signal = &signal; }

AbandonScope::~AbandonScope() { t_abandon_signal = nullptr; }

AbandonSignal* current_abandon_signal() { return t_abandon_signal; }

}  // namespace zev
