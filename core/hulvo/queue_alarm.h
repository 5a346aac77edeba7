// The timed wake of a replication runtime. The runtime waits on its message
// queue alone: a message then resumes it by one hand-off, where a wait raced
// against a timer took two extra tasks, a timer armed and cancelled per wait
// and several more hand-offs. The deadline it waits towards (the next tick,
// a run's silence) goes to the alarm instead, whose one task sleeps until it
// and then puts a wake into the queue.
#pragma once

#include <asio/awaitable.hpp>

#include <mutex>
#include <optional>

#include "platform/channel.h"
#include "platform/clock.h"
#include "platform/notify.h"

namespace zev {

template <class Event>
class QueueAlarm {
 public:
  explicit QueueAlarm(Clock& clock) : clock_(clock) {}
  QueueAlarm(const QueueAlarm&) = delete;
  QueueAlarm& operator=(const QueueAlarm&) = delete;

  // The queue's reader waits no later than `deadline`. A later deadline
  // than the one set costs the sleeping task an early look, an earlier one
  // wakes it to sleep less.
  void set(Instant deadline) {
    bool earlier = false;
    {
      std::lock_guard lock(mu_);
      earlier = !deadline_ || deadline < *deadline_;
      deadline_ = deadline;
    }
    if (earlier) changed_.notify_waiters();
  }

  // Ends run().
  void stop() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    changed_.notify_waiters();
  }

  // The sleeping task: `wake` goes into `queue` once for each deadline
  // reached, until stop(). A full queue drops it: its reader is busy and
  // looks at its deadlines between messages anyway.
  asio::awaitable<void> run(BoundedSender<Event> queue, Event wake) {
    for (;;) {
      const uint64_t epoch = changed_.epoch();
      std::optional<Instant> due;
      {
        std::lock_guard lock(mu_);
        if (stopped_) co_return;
        due = deadline_;
      }
      if (!due) {
        co_await changed_.wait_since(epoch);
        continue;
      }
      if (clock_.now() >= *due) {
        {
          std::lock_guard lock(mu_);
          if (deadline_ == due) deadline_.reset();
        }
        (void)queue.try_send(wake);
        continue;
      }
      const bool changed = co_await changed_.wait_since_until(epoch, clock_, *due);
      (void)changed;
    }
  }

 private:
  Clock& clock_;
  std::mutex mu_;
  std::optional<Instant> deadline_;  // none: nothing to wake the reader for
  bool stopped_ = false;
  Notify changed_;
};

}  // namespace zev
