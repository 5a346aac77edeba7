/*
 * Implements both ends of the tail queue over one shared Core, guarded by its mutex. The sender
 * adds events or ends the stream, and each of these wakes the blocked reader and calls the waker.
 * The receiver drains events first, then the final error once, then sees the end.
 */
#include "core/hulvo/tail.h"

namespace zev {

namespace tail_detail {
struct Core {
  explicit Core(size_t cap) : capacity(cap == 0 ? 1 : cap) {}
  const size_t capacity;
  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<HulvoEvent> items;
  // Kept apart from items, so the capacity limit does not apply to it.
  std::optional<HulvoError> final_item;
  bool ended = false;         // no sender any more
  bool receiver_gone = false;
  std::function<void()> waker;
};
}  // namespace tail_detail

using tail_detail::Core;

namespace {
// The waker is copied under the lock, because set_waker may replace it, and called after
// unlocking, because it may call back into the queue and the mutex is not recursive.
void wake(Core& c, std::unique_lock<std::mutex>& lock) {
  auto w = c.waker;
  lock.unlock();
  c.cv.notify_all();
  if (w) w();
}
}  // namespace

std::pair<TailSender, TailReceiver> make_tail_queue(size_t capacity) {
  auto core = std::make_shared<Core>(capacity);
  return {TailSender(core), TailReceiver(core)};
}

TailSender& TailSender::operator=(TailSender&& o) noexcept {
  if (this != &o) {
    finish();
    core_ = std::move(o.core_);
  }
  return *this;
}

TailSender::~TailSender() { finish(); }

TailSender::Offer TailSender::try_send(HulvoEvent ev) {
  if (!core_) return Offer::Gone;
  std::unique_lock lock(core_->mu);
  if (core_->receiver_gone) return Offer::Gone;
  if (core_->items.size() >= core_->capacity) return Offer::Full;
  core_->items.push_back(std::move(ev));
  wake(*core_, lock);
  return Offer::Sent;
}

bool TailSender::has_room() const {
  if (!core_) return false;
  std::lock_guard lock(core_->mu);
  return core_->items.size() < core_->capacity;
}

void TailSender::finish(std::optional<HulvoError> final) {
  if (!core_) return;
  // Moving core_ out makes a second finish, such as the destructor's after an explicit one, do
  // nothing and keeps the first final item.
  auto core = std::move(core_);
  std::unique_lock lock(core->mu);
  core->final_item = std::move(final);
  core->ended = true;
  wake(*core, lock);
}

TailReceiver& TailReceiver::operator=(TailReceiver&& o) noexcept {
  if (this != &o) {
    if (core_) {
      std::lock_guard lock(core_->mu);
      core_->receiver_gone = true;
    }
    core_ = std::move(o.core_);
  }
  return *this;
}

TailReceiver::~TailReceiver() {
  if (!core_) return;
  std::lock_guard lock(core_->mu);
  core_->receiver_gone = true;
  core_->items.clear();
}

namespace {
// The caller must hold the lock. Resetting final_item after handing it over makes the following
// call answer Ended.
TailReceiver::Poll take(Core& c, std::optional<TailItem>& out) {
  if (!c.items.empty()) {
    out.emplace(std::move(c.items.front()));
    c.items.pop_front();
    return TailReceiver::Poll::Item;
  }
  if (!c.ended) return TailReceiver::Poll::Empty;
  if (c.final_item) {
    out.emplace(err(std::move(*c.final_item)));
    c.final_item.reset();
    return TailReceiver::Poll::Item;
  }
  return TailReceiver::Poll::Ended;
}
}  // namespace

TailReceiver::Poll TailReceiver::try_next(std::optional<TailItem>& out) {
  out.reset();
  std::lock_guard lock(core_->mu);
  return take(*core_, out);
}

std::optional<TailItem> TailReceiver::next() {
  std::optional<TailItem> out;
  std::unique_lock lock(core_->mu);
  core_->cv.wait(lock, [&] { return !core_->items.empty() || core_->ended; });
  // The result can be ignored: after the wait it is Item, which fills out, or Ended, which leaves
  // it empty.
  take(*core_, out);
  return out;
}

std::optional<TailItem> TailReceiver::next_for(std::chrono::nanoseconds timeout, bool& timed_out) {
  std::optional<TailItem> out;
  std::unique_lock lock(core_->mu);
  timed_out = !core_->cv.wait_for(lock, timeout, [&] { return !core_->items.empty() || core_->ended; });
  if (!timed_out) take(*core_, out);
  return out;
}

size_t TailReceiver::queued() const {
  std::lock_guard lock(core_->mu);
  return core_->items.size();
}

void TailReceiver::set_waker(std::function<void()> waker) {
  std::lock_guard lock(core_->mu);
  core_->waker = std::move(waker);
}

}  // namespace zev
