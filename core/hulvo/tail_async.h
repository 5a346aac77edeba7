// Awaiting a tail on the async runtime (the Talvor fold tasks live on tails).
// Kept apart from tail.h so that only coroutine code pulls in asio.
#pragma once

#include <asio/awaitable.hpp>

#include <memory>
#include <optional>

#include "core/hulvo/tail.h"
#include "platform/notify.h"

namespace zev {

// A tail receiver whose next item can be awaited without blocking a worker.
class AsyncTail {
 public:
  explicit AsyncTail(TailReceiver rx);
  AsyncTail(AsyncTail&&) noexcept = default;
  AsyncTail& operator=(AsyncTail&&) noexcept = default;

  // The next item, or nullopt once the stream has ended.
  asio::awaitable<std::optional<TailItem>> next();

 private:
  std::unique_ptr<TailReceiver> rx_;
  std::shared_ptr<Notify> notify_;
};

}  // namespace zev
