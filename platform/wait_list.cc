/*
 * Queues waiting nodes and fires each at most once, from a waker or from CancelWaiter, whichever
 * takes the core's mutex first.
 */
#include "platform/wait_list.h"

#include "platform/panic.h"

namespace zev::detail {

void WaitNode::unlink() {
  if (!list_) return;
  // This drops the list's reference, so the caller must hold the node by another.
  list_->items_.erase(pos_);
  list_ = nullptr;
}

WaitList::~WaitList() {
  // Waiters hold the core alive, so a list cannot die with waiters on it.
  ZEV_ASSERT(items_.empty(), "wait list destroyed with waiters queued");
}

void WaitList::push_back(std::shared_ptr<WaitNode> node) {
  ZEV_ASSERT(!node->linked() && !node->fired, "wait node queued twice");
  WaitNode* raw = node.get();
  items_.push_back(std::move(node));
  raw->list_ = this;
  raw->pos_ = std::prev(items_.end());
}

std::shared_ptr<WaitNode> WaitList::pop_front() {
  if (items_.empty()) return nullptr;
  std::shared_ptr<WaitNode> node = std::move(items_.front());
  items_.pop_front();
  node->list_ = nullptr;
  return node;
}

void Wakeups::fire(WaitNode& node, std::error_code ec) {
  if (node.fired) return;
  node.fired = true;
  node.ec = ec;
  node.unlink();
  // Nothing is parked when the coroutine has not suspended yet; suspend then sees fired and
  // completes with ec.
  if (node.parked) parked_.emplace_back(std::move(node.parked), ec);
}

void Wakeups::resume_all() {
  auto parked = std::move(parked_);
  parked_.clear();
  for (auto& [p, ec] : parked) p->resume(ec);
}

void CancelWaiter::operator()(asio::cancellation_type_t type) {
  if (type == asio::cancellation_type::none) return;
  // Declared outside the locked block so that its destructor resumes the coroutine after the mutex
  // is released.
  Wakeups wake;
  {
    std::lock_guard lock(core->mu);
    // A waker came first, and its result stands.
    if (node->fired) return;
    wake.fire(*node, asio::error::operation_aborted);
    core->after_cancel(wake);
  }
}

}  // namespace zev::detail
