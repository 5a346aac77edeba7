#include "core/capabilities/fold_core.h"

#include "platform/runtime.h"

namespace zev {

namespace {
std::atomic<uint64_t> g_fold_ids{0};
}  // namespace

Fold::Fold(Clock& clock, uint16_t kind, std::string_view label)
    : clock_(&clock), kind_(kind), label_(label), id_(g_fold_ids.fetch_add(1) + 1) {}

Fold::~Fold() { expiry_.abort(); }

asio::awaitable<void> run_fold_expiry(std::weak_ptr<Fold> fold, Clock& timer, Duration period,
                                      std::shared_ptr<ShutdownSignal> stop) {
  Instant next = timer.now();
  for (;;) {
    if (stop) {
      auto tick = co_await stop->until(timer.sleep_until(next));
      if (!tick.ok()) co_return;
    } else {
      co_await timer.sleep_until(next);
    }
    auto f = fold.lock();
    if (!f) co_return;
    f->expire(f->clock().now());
    f.reset();
    const Instant now = timer.now();
    next = saturating_add(next, period);
    // Ticks missed while the runtime was busy are not made up in a burst.
    if (next <= now) next = saturating_add(now, period);
  }
}

void start_fold_expiry(const std::shared_ptr<Fold>& fold, Runtime& rt, Clock& timer,
                       std::shared_ptr<ShutdownSignal> stop) {
  std::weak_ptr<Fold> weak = fold;
  fold->set_expiry_task(spawn(rt, run_fold_expiry(std::move(weak), timer, kFoldExpiryPeriod, std::move(stop))));
}

}  // namespace zev
