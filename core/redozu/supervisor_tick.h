// The tick pass after Tick is applied, in its order: probes, recovery
// handlers, score sampling (while a scorer is installed), reconcile with its
// hand-off to the executor, and the snapshot with its change counter. Owned
// by the loop's task; the registries, the snapshot cell and the counters are
// shared with other tasks.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "core/redozu/reconcile.h"
#include "core/redozu/redozu_snapshot.h"
#include "core/redozu/supervisor_probes.h"

namespace zev {

// What other components plug in or read while the supervisor runs.
struct SupervisorShared {
  std::shared_ptr<ProbeRegistry> probes = std::make_shared<ProbeRegistry>();
  std::shared_ptr<RecoveryRegistry> recovery = std::make_shared<RecoveryRegistry>();
  std::shared_ptr<ScorerSlot> scorer = std::make_shared<ScorerSlot>();
  std::shared_ptr<SnapshotCell> snapshot = std::make_shared<SnapshotCell>(RedoZuSnapshot{});
  std::shared_ptr<std::atomic<uint64_t>> dropped_actions = std::make_shared<std::atomic<uint64_t>>(0);
  std::shared_ptr<MigrationSource> migrations;  // absent: none in flight
};

class SupervisorTick {
 public:
  // `loop_start` is the fixed instant change detection measures against.
  SupervisorTick(SupervisorShared shared, BoundedSender<QueuedAction> actions, uint64_t action_capacity,
                 uint64_t epoch_id, Instant loop_start);

  // Steps after Tick, at the tick's instant.
  void run(LoopState& loop, Instant now);
  // No more actions: the executor ends once it has drained the queue.
  void close_actions() { hand_off_.close(); }

  const ActionHandOff& hand_off() const { return hand_off_; }
  const ReconcileTables& tables() const { return tables_; }
  const PeerInventoryTable& inventory() const { return inventory_; }
  const ScoreCache& scores() const { return scores_; }

 private:
  void publish(const LoopState& loop, Instant now);

  SupervisorShared shared_;
  ActionHandOff hand_off_;
  uint64_t epoch_id_;
  Instant loop_start_;
  ReconcileTables tables_;
  PeerInventoryTable inventory_;
  ScoreCache scores_;
  std::optional<RedoZuSnapshot> last_;
};

}  // namespace zev
