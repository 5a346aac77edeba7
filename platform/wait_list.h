// Parking of coroutines on a waiter list: the building block of every async
// primitive here (notifier, channels, semaphore, manual clock, joins).
//
// A primitive keeps its state in a core derived from WaitCore, guarded by the
// core's mutex. A coroutine that must wait puts a WaitNode on one of the core's
// WaitLists (under the mutex), releases the mutex and awaits suspend(). A waker
// fires the node under the mutex and resumes the returned continuation after
// releasing it. Firing before the coroutine has actually suspended is fine: the
// suspension then completes at once.
//
// Continuations always resume on the waiter's own executor (its strand), never
// inline in the waker. A waiting coroutine that is cancelled (task abort, a lost
// race, runtime stop) is unlinked and resumes with operation_aborted, which
// surfaces in the coroutine as a thrown std::system_error.
#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <list>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

namespace zev::detail {

// A suspended coroutine, type-erased. resume() may be called once, from any thread.
class Parked {
 public:
  virtual ~Parked() = default;
  virtual void resume(std::error_code ec) = 0;
};

template <class Handler>
class ParkedHandler final : public Parked {
 public:
  explicit ParkedHandler(Handler h) : handler_(std::move(h)) {}
  void resume(std::error_code ec) override {
    auto ex = asio::get_associated_executor(handler_);
    asio::post(ex, [h = std::move(handler_), ec]() mutable { std::move(h)(ec); });
  }

 private:
  Handler handler_;
};

class WaitList;

// One waiter. Every field is guarded by the owning core's mutex.
class WaitNode {
 public:
  virtual ~WaitNode() = default;

  bool fired = false;
  std::error_code ec;
  std::unique_ptr<Parked> parked;

 private:
  friend class WaitList;
  WaitList* list_ = nullptr;
  std::list<std::shared_ptr<WaitNode>>::iterator pos_;

 public:
  bool linked() const { return list_ != nullptr; }
  void unlink();
};

// FIFO of waiters. Owned by a core; use it only under the core's mutex.
class WaitList {
 public:
  WaitList() = default;
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;
  ~WaitList();

  void push_back(std::shared_ptr<WaitNode> node);
  std::shared_ptr<WaitNode> pop_front();
  WaitNode* front() const { return items_.empty() ? nullptr : items_.front().get(); }
  bool empty() const { return items_.empty(); }
  size_t size() const { return items_.size(); }

  // Visits every waiter in order; `keep(node)` false unlinks it.
  template <class Keep>
  std::vector<std::shared_ptr<WaitNode>> remove_if_not(Keep keep) {
    std::vector<std::shared_ptr<WaitNode>> out;
    for (auto it = items_.begin(); it != items_.end();) {
      if (keep(**it)) {
        ++it;
        continue;
      }
      (*it)->list_ = nullptr;
      out.push_back(std::move(*it));
      it = items_.erase(it);
    }
    return out;
  }

 private:
  friend class WaitNode;
  std::list<std::shared_ptr<WaitNode>> items_;
};

// Continuations collected under a mutex and resumed after it is released.
class Wakeups {
 public:
  Wakeups() = default;
  Wakeups(Wakeups&&) = default;
  Wakeups& operator=(Wakeups&&) = default;
  ~Wakeups() { resume_all(); }

  // Marks `node` fired with `ec` (caller holds the core's mutex); a node that
  // already fired is left alone. Unlinks the node if it is still queued.
  void fire(WaitNode& node, std::error_code ec = {});
  void resume_all();
  bool empty() const { return parked_.empty(); }

 private:
  std::vector<std::pair<std::unique_ptr<Parked>, std::error_code>> parked_;
};

// Base of every primitive's shared state.
class WaitCore {
 public:
  virtual ~WaitCore() = default;
  std::mutex mu;

  // Called under `mu` after a cancelled waiter was unlinked, so that the
  // primitive can hand what that waiter was queued for to the next one.
  virtual void after_cancel(Wakeups&) {}
};

struct CancelWaiter {
  std::shared_ptr<WaitCore> core;
  std::shared_ptr<WaitNode> node;
  void operator()(asio::cancellation_type_t type);
};

// Suspends until `node` fires; throws std::system_error when it fired with an
// error (cancellation). The caller must not hold core->mu.
inline asio::awaitable<void> suspend(std::shared_ptr<WaitCore> core,
                                     std::shared_ptr<WaitNode> node) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(
      [core = std::move(core), node = std::move(node)](auto handler) mutable {
        using H = decltype(handler);
        std::unique_lock lock(core->mu);
        if (node->fired) {
          std::error_code ec = node->ec;
          lock.unlock();
          ParkedHandler<H>(std::move(handler)).resume(ec);
          return;
        }
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) slot.template emplace<CancelWaiter>(CancelWaiter{core, node});
        node->parked = std::make_unique<ParkedHandler<H>>(std::move(handler));
      },
      asio::use_awaitable);
}

}  // namespace zev::detail
