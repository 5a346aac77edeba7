// Bounded multi-producer multi-consumer channel.
//
// The channel closes when close() is called on either side, when the last
// sender is dropped, or when the last receiver is dropped. Receivers still get
// the values queued before the close, then nullopt. A value handed to a
// waiting receiver goes to that receiver alone and is never lost to its
// cancellation race: the receiver's await completes with it.
#pragma once

#include <asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/panic.h"
#include "platform/result.h"
#include "platform/try_recv_error.h"
#include "platform/wait_list.h"

namespace zev {

enum class TrySendErrorKind { Full, Closed };

template <class T>
struct TrySendError {
  TrySendErrorKind kind;
  T value;  // handed back to the caller
};

template <class T>
struct SendError {  // the channel is closed
  T value;
};

namespace detail {

template <class T>
struct ChannelCore final : WaitCore {
  explicit ChannelCore(size_t cap) : capacity(cap) {}

  struct RecvNode final : WaitNode {
    std::optional<T> value;  // set by the sender that woke it
  };
  struct SendNode final : WaitNode {
    std::optional<T> value;  // taken by the receiver that woke it
  };

  const size_t capacity;
  std::deque<T> queue;
  bool closed = false;
  size_t senders = 0;
  size_t receivers = 0;
  WaitList recv_waiters;
  WaitList send_waiters;

  // Under mu: a value went from the queue; let the first blocked sender in.
  void admit_sender(Wakeups& wake) {
    if (auto n = send_waiters.pop_front()) {
      auto& s = static_cast<SendNode&>(*n);
      queue.push_back(std::move(*s.value));
      s.value.reset();
      wake.fire(s);
    }
  }

  // Under mu: hands `v` to a waiting receiver or queues it when there is room.
  // Gives `v` back when neither is possible.
  std::optional<T> offer(T&& v, Wakeups& wake) {
    if (auto n = recv_waiters.pop_front()) {
      auto& r = static_cast<RecvNode&>(*n);
      r.value.emplace(std::move(v));
      wake.fire(r);
      return std::nullopt;
    }
    if (queue.size() < capacity) {
      queue.push_back(std::move(v));
      return std::nullopt;
    }
    return std::optional<T>(std::move(v));
  }

  void close(Wakeups& wake) {
    closed = true;
    // Blocked senders wake with their value still in their node: it is theirs.
    while (auto n = recv_waiters.pop_front()) wake.fire(*n);
    while (auto n = send_waiters.pop_front()) wake.fire(*n);
  }
};

}  // namespace detail

template <class T>
class BoundedSender {
 public:
  BoundedSender() = default;
  explicit BoundedSender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {
    if (!core_) return;
    std::lock_guard lock(core_->mu);
    ++core_->senders;
  }
  BoundedSender(const BoundedSender& o) : BoundedSender(o.core_) {}
  BoundedSender(BoundedSender&& o) noexcept : core_(std::move(o.core_)) {}
  BoundedSender& operator=(BoundedSender o) noexcept {
    std::swap(core_, o.core_);
    return *this;
  }
  ~BoundedSender() { release(); }

  // Never waits: the value is queued, or handed back as kFull or kClosed.
  Result<void, TrySendError<T>> try_send(T v) {
    detail::Wakeups wake;
    std::lock_guard lock(core_->mu);
    if (core_->closed) return err(TrySendError<T>{TrySendErrorKind::Closed, std::move(v)});
    if (auto back = core_->offer(std::move(v), wake)) {
      return err(TrySendError<T>{TrySendErrorKind::Full, std::move(*back)});
    }
    return {};
  }

  // Waits while the channel is full; hands the value back if it closes.
  asio::awaitable<Result<void, SendError<T>>> send(T v) { return send_core(core_, std::move(v)); }

  void close() {
    detail::Wakeups wake;
    std::lock_guard lock(core_->mu);
    core_->close(wake);
  }
  bool is_closed() const {
    std::lock_guard lock(core_->mu);
    return core_->closed;
  }
  // Senders parked in send() because the channel is full.
  size_t blocked_senders() const {
    std::lock_guard lock(core_->mu);
    return core_->send_waiters.size();
  }

 private:
  static asio::awaitable<Result<void, SendError<T>>> send_core(
      std::shared_ptr<detail::ChannelCore<T>> core, T v) {
    auto node = std::make_shared<typename detail::ChannelCore<T>::SendNode>();
    {
      detail::Wakeups wake;
      std::lock_guard lock(core->mu);
      if (core->closed) co_return err(SendError<T>{std::move(v)});
      auto back = core->offer(std::move(v), wake);
      if (!back) co_return Result<void, SendError<T>>();
      node->value.emplace(std::move(*back));
      core->send_waiters.push_back(node);
    }
    co_await detail::suspend(core, node);
    std::lock_guard lock(core->mu);
    if (node->value) co_return err(SendError<T>{std::move(*node->value)});
    co_return Result<void, SendError<T>>();
  }

  void release() {
    if (!core_) return;
    detail::Wakeups wake;
    std::lock_guard lock(core_->mu);
    if (--core_->senders == 0) core_->close(wake);
  }

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
class BoundedReceiver {
 public:
  BoundedReceiver() = default;
  explicit BoundedReceiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {
    if (!core_) return;
    std::lock_guard lock(core_->mu);
    ++core_->receivers;
  }
  BoundedReceiver(const BoundedReceiver& o) : BoundedReceiver(o.core_) {}
  BoundedReceiver(BoundedReceiver&& o) noexcept : core_(std::move(o.core_)) {}
  BoundedReceiver& operator=(BoundedReceiver o) noexcept {
    std::swap(core_, o.core_);
    return *this;
  }
  ~BoundedReceiver() { release(); }

  // The next value; nullopt once the channel is closed and drained.
  asio::awaitable<std::optional<T>> recv() { return recv_core(core_); }

  Result<T, TryRecvError> try_recv() {
    detail::Wakeups wake;
    std::lock_guard lock(core_->mu);
    if (!core_->queue.empty()) {
      T v = std::move(core_->queue.front());
      core_->queue.pop_front();
      core_->admit_sender(wake);
      return v;
    }
    return err(core_->closed ? TryRecvError::Closed : TryRecvError::Empty);
  }

  void close() {
    detail::Wakeups wake;
    std::lock_guard lock(core_->mu);
    core_->close(wake);
  }
  size_t size() const {
    std::lock_guard lock(core_->mu);
    return core_->queue.size();
  }
  // Receivers parked in recv() because the channel is empty.
  size_t waiting_receivers() const {
    std::lock_guard lock(core_->mu);
    return core_->recv_waiters.size();
  }

 private:
  static asio::awaitable<std::optional<T>> recv_core(std::shared_ptr<detail::ChannelCore<T>> core) {
    auto node = std::make_shared<typename detail::ChannelCore<T>::RecvNode>();
    {
      detail::Wakeups wake;
      std::lock_guard lock(core->mu);
      if (!core->queue.empty()) {
        std::optional<T> v(std::move(core->queue.front()));
        core->queue.pop_front();
        core->admit_sender(wake);
        co_return v;
      }
      if (core->closed) co_return std::nullopt;
      core->recv_waiters.push_back(node);
    }
    co_await detail::suspend(core, node);
    std::lock_guard lock(core->mu);
    co_return std::move(node->value);
  }

  void release() {
    if (!core_) return;
    detail::Wakeups wake;
    std::lock_guard lock(core_->mu);
    if (--core_->receivers == 0) core_->close(wake);
  }

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
struct BoundedChannel {
  BoundedSender<T> sender;
  BoundedReceiver<T> receiver;
};

// A channel holding at most `capacity` (at least 1) queued values.
template <class T>
BoundedChannel<T> bounded_channel(size_t capacity) {
  if (capacity == 0) bug("bounded_channel: capacity must be at least 1");
  auto core = std::make_shared<detail::ChannelCore<T>>(capacity);
  return {BoundedSender<T>(core), BoundedReceiver<T>(core)};
}

}  // namespace zev
