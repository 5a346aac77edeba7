// The running supervisor: its loop and executor tasks, the event queue
// producers reach it through, the action queue between the two tasks, and
// the parts other components plug into or read. Only the command-line
// context starts one. Stopping it in order applies every event queued before
// the stop; a bare drop aborts both tasks where they are.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>

#include "core/redozu/redozu_executor.h"
#include "core/redozu/redozu_loop.h"
#include "core/redozu/redozu_signals.h"
#include "core/redozu/supervisor_tick.h"
#include "platform/runtime.h"
#include "platform/task.h"

namespace zev {

class AggregatorRegistry;
class AggregatorState;

// How long an orderly stop waits for both tasks before aborting them.
inline constexpr Duration kOrderlyStopLimit = std::chrono::seconds(2);

// What a runtime is built with; every part has a default.
struct RuntimeParts {
  LoopSinks sinks;  // a missing failure ring is created; a missing observer broadcasts drain signals
  ExecutorParts executor;  // its dispatcher is wrapped to signal stops; the loop's failure ring is shared
  std::shared_ptr<MigrationSource> migrations;
  // What a hosting node runs beside the supervisor; the command line's
  // temporary supervisor has neither.
  std::shared_ptr<AggregatorRegistry> aggregator_registry;
  std::shared_ptr<AggregatorState> aggregator_state;
};

class RedoZuRuntime {
 public:
  // Spawns the loop, then the executor, on `rt`. `clock` outlives the runtime.
  static std::unique_ptr<RedoZuRuntime> start(Runtime& rt, uint64_t this_node, Clock& clock,
                                              RuntimeParts parts = {});
  // Tasks still running are aborted with a warning.
  ~RedoZuRuntime();
  RedoZuRuntime(const RedoZuRuntime&) = delete;
  RedoZuRuntime& operator=(const RedoZuRuntime&) = delete;

  RedoZuHandle handle() const { return handle_; }
  uint64_t epoch_id() const { return epoch_id_; }
  const std::shared_ptr<FailureRing>& failure_ring() const { return failure_ring_; }
  // The latest snapshot; an empty one with the epoch id before the first tick.
  std::shared_ptr<const RedoZuSnapshot> snapshot() const { return shared_.snapshot->latest.load(); }
  const std::shared_ptr<SnapshotCell>& snapshot_cell() const { return shared_.snapshot; }
  ProbeRegistry& probes() const { return *shared_.probes; }
  RecoveryRegistry& recovery() const { return *shared_.recovery; }
  ScorerSlot& scorer() const { return *shared_.scorer; }
  const std::shared_ptr<RedoZuSignals>& signals() const { return signals_; }
  ObservationSink& observations() const { return *observations_; }
  const ExecutorCounters& executor_counters() const { return *counters_; }
  uint64_t dropped_actions() const { return shared_.dropped_actions->load(); }
  // Null when none was installed.
  const std::shared_ptr<AggregatorRegistry>& aggregator_registry() const { return aggregator_registry_; }
  const std::shared_ptr<AggregatorState>& aggregator_state() const { return aggregator_state_; }

  // Queues Shutdown behind the pending events, waits for the loop and then
  // the executor, all within `limit`; past it both are aborted with the drop
  // warning. True when both ended on their own.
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
  SupervisorShared shared_;
  std::shared_ptr<RedoZuSignals> signals_;
  std::shared_ptr<ObservationSink> observations_;
  std::shared_ptr<ExecutorCounters> counters_;
  std::shared_ptr<RedoZuLoop> loop_;
  std::shared_ptr<RedoZuExecutor> executor_;
  JoinHandle<LoopExit> loop_task_;
  JoinHandle<void> executor_task_;
  std::optional<bool> stop_result_;
  std::shared_ptr<AggregatorRegistry> aggregator_registry_;
  std::shared_ptr<AggregatorState> aggregator_state_;
};

}  // namespace zev
