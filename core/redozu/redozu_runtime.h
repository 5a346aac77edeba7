// The running supervisor: its loop task, the event queue producers reach it
// through, and the parts readers share. Only the command-line context starts
// one. Stopping it in order applies every event queued before the stop; a
// bare drop aborts the loop where it is.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>

#include "core/redozu/redozu_loop.h"
#include "platform/runtime.h"
#include "platform/task.h"

namespace zev {

// How long an orderly stop waits for the loop before aborting it.
inline constexpr Duration kOrderlyStopLimit = std::chrono::seconds(2);

class RedoZuRuntime {
 public:
  // Spawns the loop on `rt`. `clock` outlives the runtime. A missing failure
  // ring in `sinks` is created.
  static std::unique_ptr<RedoZuRuntime> start(Runtime& rt, uint64_t this_node, Clock& clock, LoopSinks sinks = {},
                                              RedoZuLoop::TickPass tick_pass = {});
  // A loop still running is aborted with a warning.
  ~RedoZuRuntime();
  RedoZuRuntime(const RedoZuRuntime&) = delete;
  RedoZuRuntime& operator=(const RedoZuRuntime&) = delete;

  RedoZuHandle handle() const { return handle_; }
  uint64_t epoch_id() const { return epoch_id_; }
  const std::shared_ptr<FailureRing>& failure_ring() const { return failure_ring_; }

  // Queues Shutdown behind the pending events and waits for the loop, all
  // within `limit`; past it the loop is aborted with the drop warning. True
  // when the loop ended on its own.
  asio::awaitable<bool> stop(Duration limit = kOrderlyStopLimit);
  // The loop's state once its task has ended; null while it runs.
  const LoopState* stopped_state() const;

 private:
  RedoZuRuntime(Clock& clock, uint64_t epoch_id) : clock_(clock), epoch_id_(epoch_id) {}
  void abort_running();

  Clock& clock_;
  uint64_t epoch_id_;
  RedoZuHandle handle_;
  std::shared_ptr<FailureRing> failure_ring_;
  std::shared_ptr<RedoZuLoop> loop_;
  JoinHandle<LoopExit> loop_task_;
  std::optional<bool> stop_result_;
};

}  // namespace zev
