// The bounded queue of one tail subscriber. The file only ever tries to send;
// a final error item (Lagged, Closed) always reaches the consumer after the
// queued events, even when the queue is full at that moment.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "core/hulvo/error.h"
#include "core/hulvo/event.h"
#include "platform/result.h"

namespace zev {

using TailItem = Result<HulvoEvent, HulvoError>;

namespace tail_detail {
struct Core;
}

class TailSender {
 public:
  enum class Offer { Sent, Full, Gone };

  TailSender() = default;
  explicit TailSender(std::shared_ptr<tail_detail::Core> core) : core_(std::move(core)) {}
  TailSender(TailSender&&) noexcept = default;
  TailSender& operator=(TailSender&& o) noexcept;
  ~TailSender();

  Offer try_send(HulvoEvent ev);
  bool has_room() const;
  // Ends the stream, with `final` as its last item when given.
  void finish(std::optional<HulvoError> final = std::nullopt);

 private:
  std::shared_ptr<tail_detail::Core> core_;
};

class TailReceiver {
 public:
  enum class Poll { Item, Empty, Ended };

  explicit TailReceiver(std::shared_ptr<tail_detail::Core> core) : core_(std::move(core)) {}
  TailReceiver(TailReceiver&&) noexcept = default;
  TailReceiver& operator=(TailReceiver&& o) noexcept;
  ~TailReceiver();

  // Without waiting: an item, nothing yet, or the end of the stream.
  Poll try_next(std::optional<TailItem>& out);
  // Blocks until an item arrives (returned) or the stream ends (nullopt).
  std::optional<TailItem> next();
  // As next(), giving up after `timeout` with nullopt and `timed_out` set.
  std::optional<TailItem> next_for(std::chrono::nanoseconds timeout, bool& timed_out);
  size_t queued() const;
  // Called after anything arrives or the stream ends: the hook an async
  // consumer wakes itself with. Runs without the queue's lock.
  void set_waker(std::function<void()> waker);

 private:
  std::shared_ptr<tail_detail::Core> core_;
};

// A queue holding at most `capacity` events (0 counts as 1).
std::pair<TailSender, TailReceiver> make_tail_queue(size_t capacity);

}  // namespace zev
