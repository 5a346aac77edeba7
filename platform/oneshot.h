// One-shot channel: one value from one sender to one receiver.
#pragma once

#include <asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/result.h"
#include "platform/try_recv_error.h"
#include "platform/wait_list.h"

namespace zev {

// The sender was dropped without sending (or the value was already taken).
struct OneshotClosed {};

namespace detail {

// State both ends share, guarded by the `mu` it gets from WaitCore. After a send, `value` and
// `sender_gone` are both set, so a reader must look at `value` first.
template <class T>
struct OneshotCore final : WaitCore {
  std::optional<T> value;
  // Set by a successful send() too, not just by a sender dropped unused: no further value can
  // come.
  bool sender_gone = false;
  bool receiver_gone = false;
  WaitList waiters;

  void wake_receiver(Wakeups& wake) {
    while (auto n = waiters.pop_front()) wake.fire(*n);
  }
};

}  // namespace detail

template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  explicit OneshotSender(std::shared_ptr<detail::OneshotCore<T>> core) : core_(std::move(core)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  // Closes the channel this sender held before taking over the other's, so that a receiver waiting
  // there is woken.
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    if (this != &o) {
      drop();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  ~OneshotSender() { drop(); }

  // Delivers the value, or hands it back when the receiver is gone. The
  // sender is used up either way.
  Result<void, T> send(T v) {
    if (!core_) return err(std::move(v));
    // Leaves `core_` empty, so a second send() gets its value back and the destructor's drop()
    // does nothing.
    auto core = std::move(core_);
    // Declared before the lock and so destroyed after the mutex is released.
    detail::Wakeups wake;
    std::lock_guard lock(core->mu);
    core->sender_gone = true;
    if (core->receiver_gone) return err(std::move(v));
    core->value.emplace(std::move(v));
    core->wake_receiver(wake);
    return {};
  }

  bool receiver_gone() const {
    if (!core_) return true;
    std::lock_guard lock(core_->mu);
    return core_->receiver_gone;
  }

 private:
  void drop() {
    if (!core_) return;
    auto core = std::move(core_);
    detail::Wakeups wake;
    std::lock_guard lock(core->mu);
    core->sender_gone = true;
    core->wake_receiver(wake);
  }

  std::shared_ptr<detail::OneshotCore<T>> core_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotCore<T>> core) : core_(std::move(core)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
    if (this != &o) {
      drop();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  ~OneshotReceiver() { drop(); }

  // The value, or OneshotClosed when the sender went away without one.
  asio::awaitable<Result<T, OneshotClosed>> recv() { return recv_core(core_); }

  // The value if it has arrived; Empty while it may still come.
  Result<T, TryRecvError> try_recv() {
    if (!core_) return err(TryRecvError::Closed);
    std::lock_guard lock(core_->mu);
    if (core_->value) {
      T v = std::move(*core_->value);
      // With the slot emptied, the next call finds `sender_gone` alone and reports Closed.
      core_->value.reset();
      return v;
    }
    return err(core_->sender_gone ? TryRecvError::Closed : TryRecvError::Empty);
  }

 private:
  // Static, with the core passed by value, so the suspended coroutine keeps its state alive
  // without the receiver. Each round parks a new node and looks again once woken: of two calls
  // woken by one send(), the first takes the value and the other ends with OneshotClosed.
  static asio::awaitable<Result<T, OneshotClosed>> recv_core(
      std::shared_ptr<detail::OneshotCore<T>> core) {
    if (!core) co_return err(OneshotClosed{});
    for (;;) {
      auto node = std::make_shared<detail::WaitNode>();
      {
        // Check and push share one lock, so no send() can fall between them; the scope ends before
        // the await, which must not hold the mutex.
        std::lock_guard lock(core->mu);
        if (core->value) {
          T v = std::move(*core->value);
          core->value.reset();
          co_return v;
        }
        if (core->sender_gone) co_return err(OneshotClosed{});
        core->waiters.push_back(node);
      }
      co_await detail::suspend(core, node);
    }
  }

  // Only sets the mark: a value already delivered stays in the core, and a later send() gets its
  // own back.
  void drop() {
    if (!core_) return;
    auto core = std::move(core_);
    std::lock_guard lock(core->mu);
    core->receiver_gone = true;
  }

  std::shared_ptr<detail::OneshotCore<T>> core_;
};

template <class T>
struct OneshotChannel {
  OneshotSender<T> sender;
  OneshotReceiver<T> receiver;
};

template <class T>
OneshotChannel<T> oneshot() {
  auto core = std::make_shared<detail::OneshotCore<T>>();
  return {OneshotSender<T>(core), OneshotReceiver<T>(core)};
}

}  // namespace zev
