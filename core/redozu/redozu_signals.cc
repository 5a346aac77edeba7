/*
 * Fans supervisor signals out to subscribers' bounded channels and feeds daemon observations into
 * the loop's queue. A stop goes to the one subscriber registered under the daemon's id, just
 * before the action is dispatched; drain start and end go to every broadcast subscriber. The
 * daemon map and the broadcast list have separate locks, neither held while a signal is offered.
 */
#include "core/redozu/redozu_signals.h"

#include <mutex>

namespace zev {
namespace {

// Clamps a past deadline to 0, as a negative count would wrap to a huge unsigned value; part
// milliseconds are cut, so 1.9 ms gives 1.
uint64_t ms_until(Instant now, Instant until) {
  if (until <= now) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count());
}

}  // namespace

void SignalSubscriber::offer(const SupervisorSignal& s) {
  if (!sender_.try_send(s).ok()) dropped_.fetch_add(1);
}

SignalSubscription RedoZuSignals::subscribe_daemon(uint64_t daemon_id, size_t capacity) {
  auto channel = bounded_channel<SupervisorSignal>(capacity);
  auto subscriber = std::make_shared<SignalSubscriber>(std::move(channel.sender));
  std::unique_lock lock(daemons_mu_);
  // An earlier subscriber for this id leaves the map and gets no further stops, though its
  // subscription still holds it and can read its drop count.
  daemons_[daemon_id] = subscriber;
  return {std::move(channel.receiver), std::move(subscriber)};
}

SignalSubscription RedoZuSignals::subscribe_broadcast(size_t capacity) {
  auto channel = bounded_channel<SupervisorSignal>(capacity);
  auto subscriber = std::make_shared<SignalSubscriber>(std::move(channel.sender));
  std::unique_lock lock(broadcast_mu_);
  broadcast_.push_back(subscriber);
  return {std::move(channel.receiver), std::move(subscriber)};
}

std::shared_ptr<SignalSubscriber> RedoZuSignals::daemon_subscriber(uint64_t daemon_id) const {
  std::shared_lock lock(daemons_mu_);
  auto it = daemons_.find(daemon_id);
  return it == daemons_.end() ? nullptr : it->second;
}

void RedoZuSignals::broadcast(uint32_t kind, std::optional<uint32_t> value, std::optional<Instant> until,
                              Instant now) {
  SupervisorSignal s;
  s.kind = kind;
  s.value = kind == 3 ? value.value_or(0) : 0;
  if (kind != 2 && kind != 3 && kind != 4 && until) s.remaining_ms = ms_until(now, *until);
  std::vector<std::shared_ptr<SignalSubscriber>> subscribers;
  {
    std::shared_lock lock(broadcast_mu_);
    // Copied so the offers run unlocked; a subscriber added after this point misses the signal.
    subscribers = broadcast_;
  }
  for (const auto& sub : subscribers) sub->offer(s);
}

void ObservationSink::observe(const DaemonRef& daemon, DaemonObservation observation) {
  if (!handle_.try_submit(DaemonObserved{daemon, std::move(observation)}).ok()) dropped_.fetch_add(1);
}

asio::awaitable<Result<void, DispatchError>> SignalingDispatcher::dispatch(ExecutorAction action) {
  if (const auto* stop = std::get_if<StopDaemon>(&action)) {
    if (auto subscriber = signals_->daemon_subscriber(stop->daemon.id)) {
      // Must come before the dispatch below: `stop` points into `action`, which is moved from
      // there.
      subscriber->offer(SupervisorSignal{0, 0, ms_until(clock_.now(), stop->deadline)});
    }
  }
  std::shared_ptr<ActionDispatcher> inner = inner_;
  asio::awaitable<Result<void, DispatchError>> dispatching = inner->dispatch(std::move(action));
  co_return co_await std::move(dispatching);
}

void SignalBroadcaster::signal(const MaintenanceSignal& s) {
  if (const auto* started = std::get_if<DrainStarted>(&s)) {
    signals_->broadcast(1, std::nullopt, started->deadline, clock_.now());
  } else {
    signals_->broadcast(2, std::nullopt, std::nullopt, clock_.now());
  }
}

}  // namespace zev
