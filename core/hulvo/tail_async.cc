#include "core/hulvo/tail_async.h"

namespace zev {

AsyncTail::AsyncTail(TailReceiver rx)
    : rx_(std::make_unique<TailReceiver>(std::move(rx))), notify_(std::make_shared<Notify>()) {
  std::weak_ptr<Notify> weak = notify_;
  rx_->set_waker([weak] {
    if (auto n = weak.lock()) n->notify_waiters();
  });
}

asio::awaitable<std::optional<TailItem>> AsyncTail::next() {
  while (true) {
    // Read the epoch first: an item arriving between the poll and the wait
    // then completes the wait at once.
    const uint64_t epoch = notify_->epoch();
    std::optional<TailItem> item;
    const auto poll = rx_->try_next(item);
    if (poll == TailReceiver::Poll::Item) co_return item;
    if (poll == TailReceiver::Poll::Ended) co_return std::nullopt;
    co_await notify_->wait_since(epoch);
  }
}

}  // namespace zev
