#include "core/capabilities/fold_core.h"

#include "platform/runtime.h"
#include "platform/ticker.h"

namespace zev {

namespace {
std::atomic<uint64_t> g_fold_ids{0};

// One pass at the fold's own clock's now; false once the fold is gone.
bool expiry_pass(const std::weak_ptr<Fold>& fold) {
  std::shared_ptr<Fold> f = fold.lock();
  if (!f) return false;
  f->expire(f->clock().now());
  return true;
}

// The wait for the fold's next change while it holds no entry; nothing
// (not valid) when it holds one or is gone. The version is read before the
// count: an entry that comes in between moves it, and the wait ends at once.
asio::awaitable<Versioned<uint64_t>> next_change_if_empty(const std::weak_ptr<Fold>& fold) {
  std::shared_ptr<Fold> f = fold.lock();
  if (!f) return {};
  const uint64_t seen = f->changes().version();
  if (f->stats().live.load(std::memory_order_relaxed) > 0) return {};
  return f->changes().changed(seen);
}

// Returns once the fold holds an entry (at once when it does): an empty
// fold has nothing to expire, and its task waking every period is most of
// what an idle node in a process of many does. False once the fold is gone
// or `stop` is set.
asio::awaitable<bool> wait_while_empty(std::weak_ptr<Fold> fold, std::shared_ptr<ShutdownSignal> stop) {
  for (;;) {
    asio::awaitable<Versioned<uint64_t>> change = next_change_if_empty(fold);
    if (!change.valid()) co_return !fold.expired();
    auto woke = co_await stop->until(std::move(change));
    if (!woke.ok()) co_return false;
  }
}
}  // namespace

Fold::Fold(Clock& clock, uint16_t kind, std::string_view label)
    : clock_(&clock), kind_(kind), label_(label), id_(g_fold_ids.fetch_add(1) + 1) {}

Fold::~Fold() { expiry_.abort(); }

asio::awaitable<void> run_fold_expiry(std::weak_ptr<Fold> fold, Clock& timer, Duration period,
                                      std::shared_ptr<ShutdownSignal> stop) {
  // Without a stop signal only the fold's end stops the task.
  if (!stop) stop = std::make_shared<ShutdownSignal>();
  // The first pass runs at once, the next one period after the start.
  Ticker ticker(timer, period, stop);
  if (stop->is_set() || !expiry_pass(fold)) co_return;
  for (;;) {
    const bool held = co_await wait_while_empty(fold, stop);
    if (!held) co_return;
    const bool ticked = co_await ticker.tick();
    if (!ticked || !expiry_pass(fold)) co_return;
  }
}

void start_fold_expiry(const std::shared_ptr<Fold>& fold, Runtime& rt, Clock& timer,
                       std::shared_ptr<ShutdownSignal> stop) {
  std::weak_ptr<Fold> weak = fold;
  fold->set_expiry_task(spawn(rt, run_fold_expiry(std::move(weak), timer, kFoldExpiryPeriod, std::move(stop))));
}

}  // namespace zev
