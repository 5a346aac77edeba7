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
#include <utility>
#include <vector>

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
  SupervisorTick(SupervisorShared shared, BoundedSender<QueuedAction> actions, uint64_t action_capacity,
                 uint64_t epoch_id);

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
  void refresh_ring_copies(const LoopState& loop);

  // A ring's last copy, kept while the ring holds the same entries, so that
  // unchanged rings are neither copied nor compared again.
  template <class T>
  struct RingCopy {
    SharedList<T> rows;
    std::pair<size_t, uint64_t> key{0, 0};  // (entries, newest seq) or the push count
  };

  SupervisorShared shared_;
  ActionHandOff hand_off_;
  uint64_t epoch_id_;
  ReconcileTables tables_;
  PeerInventoryTable inventory_;
  ScoreCache scores_;
  RingCopy<AdminAuditEntry> audit_copy_;
  RingCopy<LogRingEntry> log_copy_;
  RingCopy<FailureRecord> failure_copy_;
  // The last published snapshot and the instants its elapsed values came from.
  std::shared_ptr<const RedoZuSnapshot> last_;
  std::vector<Instant> last_instants_;
  std::vector<Instant> instants_;
};

}  // namespace zev
