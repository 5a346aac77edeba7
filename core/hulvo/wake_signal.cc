/*
 * Keeps the permit in an atomic flag, set before the notifier is called so that woken waiters can
 * see it.
 */
#include "core/hulvo/wake_signal.h"

#include "platform/notify.h"

namespace zev {

WakeSignal::WakeSignal() : notify_(std::make_unique<Notify>()) {}

WakeSignal::~WakeSignal() = default;

void WakeSignal::raise() {
  permit_.store(true, std::memory_order_release);
  notify_->notify_waiters();
}

bool WakeSignal::try_take() { return permit_.exchange(false, std::memory_order_acq_rel); }

}  // namespace zev
