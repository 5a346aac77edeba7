// Broadcast channel: every receiver sees every value sent after it
// subscribed. The channel keeps the last `capacity` values; a receiver that
// falls further behind learns how many it missed (Lagged) and goes on from
// the oldest value still kept. Receivers see Closed once the last sender is
// gone and they have read everything.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/panic.h"
#include "platform/result.h"
#include "platform/wait_list.h"

namespace zev {

struct BroadcastRecvError {
  enum class Kind { Lagged, Closed };
  Kind kind;
  uint64_t skipped = 0;  // Lagged: values this receiver missed
};

namespace detail {

template <class T>
struct BroadcastCore final : WaitCore {
  explicit BroadcastCore(size_t cap) : ring(cap) {}

  std::vector<std::optional<T>> ring;
  uint64_t tail = 0;  // sequence number of the next value
  bool closed = false;
  size_t senders = 0;
  size_t receivers = 0;
  WaitList waiters;

  uint64_t oldest() const { return tail > ring.size() ? tail - ring.size() : 0; }

  void close(Wakeups& wake) {
    closed = true;
    while (auto n = waiters.pop_front()) wake.fire(*n);
  }
};

template <class T>
struct BroadcastCursor {
  explicit BroadcastCursor(std::shared_ptr<BroadcastCore<T>> c) : core(std::move(c)) {
    std::lock_guard lock(core->mu);
    ++core->receivers;
    next = core->tail;
  }
  ~BroadcastCursor() {
    std::lock_guard lock(core->mu);
    --core->receivers;
  }
  std::shared_ptr<BroadcastCore<T>> core;
  uint64_t next = 0;  // guarded by core->mu
};

}  // namespace detail

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver() = default;
  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastCore<T>> core)
      : cursor_(std::make_shared<detail::BroadcastCursor<T>>(std::move(core))) {}

  // The next value, Lagged (then the oldest kept value is next) or Closed.
  asio::awaitable<Result<T, BroadcastRecvError>> recv() { return recv_core(cursor_); }

 private:
  static asio::awaitable<Result<T, BroadcastRecvError>> recv_core(
      std::shared_ptr<detail::BroadcastCursor<T>> cur) {
    auto& core = cur->core;
    for (;;) {
      auto node = std::make_shared<detail::WaitNode>();
      {
        std::lock_guard lock(core->mu);
        const uint64_t oldest = core->oldest();
        if (cur->next < oldest) {
          const uint64_t skipped = oldest - cur->next;
          cur->next = oldest;
          co_return err(BroadcastRecvError{BroadcastRecvError::Kind::Lagged, skipped});
        }
        if (cur->next < core->tail) {
          T v = *core->ring[cur->next % core->ring.size()];
          ++cur->next;
          co_return v;
        }
        if (core->closed) co_return err(BroadcastRecvError{BroadcastRecvError::Kind::Closed});
        core->waiters.push_back(node);
      }
      co_await detail::suspend(core, node);
    }
  }

  std::shared_ptr<detail::BroadcastCursor<T>> cursor_;
};

template <class T>
class BroadcastSender {
 public:
  // Keeps the last `capacity` (at least 1) values for slow receivers.
  explicit BroadcastSender(size_t capacity) {
    if (capacity == 0) bug("broadcast: capacity must be at least 1");
    core_ = std::make_shared<detail::BroadcastCore<T>>(capacity);
    core_->senders = 1;
  }
  BroadcastSender(const BroadcastSender& o) : core_(o.core_) {
    if (!core_) return;
    std::lock_guard lock(core_->mu);
    ++core_->senders;
  }
  BroadcastSender(BroadcastSender&& o) noexcept : core_(std::move(o.core_)) {}
  BroadcastSender& operator=(BroadcastSender o) noexcept {
    std::swap(core_, o.core_);
    return *this;
  }
  ~BroadcastSender() {
    if (!core_) return;
    detail::Wakeups wake;
    std::lock_guard lock(core_->mu);
    if (--core_->senders == 0) core_->close(wake);
  }

  // Publishes `v` to every current receiver; returns how many there are.
  size_t send(T v) {
    detail::Wakeups wake;
    std::lock_guard lock(core_->mu);
    core_->ring[core_->tail % core_->ring.size()].emplace(std::move(v));
    ++core_->tail;
    while (auto n = core_->waiters.pop_front()) wake.fire(*n);
    return core_->receivers;
  }

  // A receiver that sees the values sent from now on.
  BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(core_); }

  size_t receiver_count() const {
    std::lock_guard lock(core_->mu);
    return core_->receivers;
  }

 private:
  std::shared_ptr<detail::BroadcastCore<T>> core_;
};

}  // namespace zev
