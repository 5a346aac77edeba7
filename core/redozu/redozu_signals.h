// Hosted daemons and the supervisor talk both ways without waiting on each
// other: observations go up as events on the loop's queue, signals go down
// to subscribed daemons. Whatever cannot be delivered at once is dropped and
// counted; daemons treat signals as hints and the loop re-derives its view
// from later observations.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "core/redozu/loop_state.h"
#include "core/redozu/redozu_executor.h"
#include "core/redozu/redozu_handle.h"
#include "platform/channel.h"

namespace zev {

// Queued for one daemon per subscriber; a full subscriber loses the newest.
inline constexpr size_t kSignalQueueCapacity = 16;

// Kinds: 0 stop (sent only to the daemon being stopped), 1 drain started,
// 2 drain ended; 3 (with a value) and 4 are carried for other broadcasters.
struct SupervisorSignal {
  uint32_t kind = 0;
  uint32_t value = 0;
  uint64_t remaining_ms = 0;
  bool operator==(const SupervisorSignal&) const = default;
};

class SignalSubscriber {
 public:
  explicit SignalSubscriber(BoundedSender<SupervisorSignal> sender) : sender_(std::move(sender)) {}
  // Never waits; a full or closed channel counts a drop.
  void offer(const SupervisorSignal& s);
  uint64_t dropped() const { return dropped_.load(); }

 private:
  BoundedSender<SupervisorSignal> sender_;
  std::atomic<uint64_t> dropped_{0};
};

struct SignalSubscription {
  BoundedReceiver<SupervisorSignal> signals;
  std::shared_ptr<SignalSubscriber> subscriber;
};

class RedoZuSignals {
 public:
  // The stop signal of one daemon; replaces an earlier subscription.
  SignalSubscription subscribe_daemon(uint64_t daemon_id, size_t capacity = kSignalQueueCapacity);
  SignalSubscription subscribe_broadcast(size_t capacity = kSignalQueueCapacity);

  // To every broadcast subscriber, in subscription order. `value` counts for
  // kind 3 only; `until` gives the remaining time of kinds 0, 1 and above 4.
  void broadcast(uint32_t kind, std::optional<uint32_t> value, std::optional<Instant> until, Instant now);
  std::shared_ptr<SignalSubscriber> daemon_subscriber(uint64_t daemon_id) const;

 private:
  mutable std::shared_mutex daemons_mu_;
  std::map<uint64_t, std::shared_ptr<SignalSubscriber>> daemons_;
  mutable std::shared_mutex broadcast_mu_;
  std::vector<std::shared_ptr<SignalSubscriber>> broadcast_;
};

// Daemon observations into the loop's queue without waiting.
class ObservationSink {
 public:
  explicit ObservationSink(RedoZuHandle handle) : handle_(std::move(handle)) {}
  void observe(const DaemonRef& daemon, DaemonObservation observation);
  uint64_t dropped() const { return dropped_.load(); }

 private:
  RedoZuHandle handle_;
  std::atomic<uint64_t> dropped_{0};
};

// Tells a daemon it is about to be stopped, then dispatches.
class SignalingDispatcher final : public ActionDispatcher {
 public:
  SignalingDispatcher(std::shared_ptr<ActionDispatcher> inner, std::shared_ptr<RedoZuSignals> signals,
                      const Clock& clock)
      : inner_(std::move(inner)), signals_(std::move(signals)), clock_(clock) {}
  asio::awaitable<Result<void, DispatchError>> dispatch(ExecutorAction action) override;

 private:
  std::shared_ptr<ActionDispatcher> inner_;
  std::shared_ptr<RedoZuSignals> signals_;
  const Clock& clock_;
};

// The loop's maintenance observer: drain start and end as broadcasts.
class SignalBroadcaster final : public MaintenanceObserver {
 public:
  SignalBroadcaster(std::shared_ptr<RedoZuSignals> signals, const Clock& clock)
      : signals_(std::move(signals)), clock_(clock) {}
  void signal(const MaintenanceSignal& s) override;

 private:
  std::shared_ptr<RedoZuSignals> signals_;
  const Clock& clock_;
};

}  // namespace zev
