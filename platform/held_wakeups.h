// Wake-ups a worker keeps to run itself. A waiter that asks for it
// (Notify::wait_handed_over) and is woken on a thread with a HeldWakeups
// scope open is kept there instead of posted: the thread runs it afterwards,
// on its own stack where the waiter's strand is free, so the waiter goes on
// without waiting for another worker to wake. A receive loop holds them while
// it routes a batch: a window grant's sender then sends from the thread that
// read the grant.
#pragma once

#include <asio/any_io_executor.hpp>

#include <memory>
#include <system_error>
#include <vector>

#include "platform/wait_list.h"

namespace zev {

class HeldWakeups {
 public:
  HeldWakeups() = default;
  HeldWakeups(const HeldWakeups&) = delete;
  HeldWakeups& operator=(const HeldWakeups&) = delete;
  // Posts whatever was not run.
  ~HeldWakeups();

  // Keeps the wake-ups made on the calling thread while it lives. Never
  // across an await: the coroutine may go on on another thread.
  class Scope {
   public:
    explicit Scope(HeldWakeups& held);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    HeldWakeups* outer_;
  };

  // The calling thread's open scope's list, or null.
  static HeldWakeups* current();

  // `direct` resumes its waiter when called, on `ex`.
  void hold(asio::any_io_executor ex, std::unique_ptr<detail::Parked> direct, std::error_code ec);
  // Runs the first held waiter on the calling thread (at once when its strand
  // is free and the thread runs its runtime) and posts the rest: one
  // waiter's work delays the caller; more would hold it up for all of them.
  void run();
  size_t size() const { return held_.size(); }

 private:
  struct Held {
    asio::any_io_executor ex;
    std::unique_ptr<detail::Parked> direct;
    std::error_code ec;
  };
  std::vector<Held> held_;
};

}  // namespace zev
