// A signal that makes a thread give up its blocking waits on the runtime.
// A thread that serves a caller from outside the runtime (a control
// connection) enters a scope of its owner's signal; once the owner raises
// it, a blocking join on that thread returns at once as cancelled and the
// joined task is aborted, so the owner can end the thread without waiting
// for the work it was waiting on. The tasks such a thread waits on must own
// what they use (capture by value, never a reference to the waiting frame).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace zev {

class AbandonSignal {
 public:
  // Raises the signal once and calls every waker registered; later calls do nothing.
  void raise();
  bool raised() const { return raised_.load(std::memory_order_acquire); }

  // A waker runs once on the raising thread (or at once here when the
  // signal is already raised); it must only wake its waiter. Returns the id
  // for unsubscribe, 0 when it already ran.
  uint64_t subscribe(std::function<void()> wake);
  // After it returns the waker no longer runs.
  void unsubscribe(uint64_t id);

 private:
  std::mutex mu_;
  std::atomic<bool> raised_{false};
  uint64_t next_id_ = 1;
  std::map<uint64_t, std::function<void()>> wakers_;
};

// Makes `signal` the calling thread's for its lifetime; scopes do not nest.
class AbandonScope {
 public:
  explicit AbandonScope(AbandonSignal& signal);
  ~AbandonScope();
  AbandonScope(const AbandonScope&) = delete;
  AbandonScope& operator=(const AbandonScope&) = delete;
};

// The signal of the calling thread's scope, or null.
AbandonSignal* current_abandon_signal();

}  // namespace zev
