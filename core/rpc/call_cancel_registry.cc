/*
 * Pairs cancellations with calls by key, whichever comes first. cancel() notifies the notifier a
 * call holds, or dates a tombstone that a later acquire() turns into an immediate notification.
 * Entries change under mu_, but notifications go out after it is unlocked. Each acquired key needs
 * its release(), since the sweep spares entries that hold a notifier.
 */
#include "core/rpc/call_cancel_registry.h"

#include <utility>

namespace zev {

void CancelNotifier::notify() {
  permit_.store(true, std::memory_order_release);
  notify_.notify_waiters();
}

bool CancelNotifier::try_take() { return permit_.exchange(false, std::memory_order_acq_rel); }

asio::awaitable<void> CancelNotifier::wait() {
  for (;;) {
    // Read before the permit check: a notify() landing between the check and the wait moves the
    // epoch, so the wait ends instead of missing it.
    const uint64_t epoch = notify_.epoch();
    if (try_take()) co_return;
    co_await notify_.wait_since(epoch);
  }
}

CallCancelRegistry::CallCancelRegistry(const Clock& clock)
    : clock_(clock), last_sweep_(clock.now()) {}

void CallCancelRegistry::sweep_if_due(Instant now) {
  if (now < last_sweep_ || now - last_sweep_ < kSweepEvery) return;
  last_sweep_ = now;
  std::erase_if(entries_, [&](const auto& kv) {
    const Entry& e = kv.second;
    return !e.notifier && e.tombstone_since && now - *e.tombstone_since >= kTombstoneLife;
  });
}

std::shared_ptr<CancelNotifier> CallCancelRegistry::acquire(uint64_t key) {
  if (key == 0) {
    static const auto never = std::make_shared<CancelNotifier>();
    return never;
  }
  std::shared_ptr<CancelNotifier> notifier;
  bool cancelled = false;
  {
    std::lock_guard lock(mu_);
    sweep_if_due(clock_.now());
    Entry& e = entries_[key];
    if (!e.notifier) e.notifier = std::make_shared<CancelNotifier>();
    notifier = e.notifier;
    cancelled = e.cancelled;
    e.tombstone_since.reset();
  }
  if (cancelled) notifier->notify();
  return notifier;
}

void CallCancelRegistry::release(uint64_t key) {
  if (key == 0) return;
  // Declared before the lock, so a last reference is destroyed after mu_ is unlocked.
  std::shared_ptr<CancelNotifier> dropped;
  std::lock_guard lock(mu_);
  if (auto it = entries_.find(key); it != entries_.end()) {
    dropped = std::move(it->second.notifier);
    entries_.erase(it);
  }
}

bool CallCancelRegistry::cancel(uint64_t key) {
  if (key == 0) return false;
  std::shared_ptr<CancelNotifier> notifier;
  {
    std::lock_guard lock(mu_);
    Entry& e = entries_[key];
    e.cancelled = true;
    // A repeated cancel restarts the life: cancelled at 0s and 100s, the tombstone can go from
    // 220s, not 120s.
    if (!e.notifier) e.tombstone_since = clock_.now();
    notifier = e.notifier;
  }
  if (!notifier) return false;
  notifier->notify();
  return true;
}

size_t CallCancelRegistry::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace zev
