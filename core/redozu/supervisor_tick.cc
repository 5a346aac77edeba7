#include "core/redozu/supervisor_tick.h"

namespace zev {
namespace {

template <class T, class Source>
SharedList<T> shared_copy(const Source& source) {
  return std::make_shared<const std::vector<T>>(source.begin(), source.end());
}

}  // namespace

SupervisorTick::SupervisorTick(SupervisorShared shared, BoundedSender<QueuedAction> actions,
                               uint64_t action_capacity, uint64_t epoch_id, Instant loop_start)
    : shared_(std::move(shared)),
      hand_off_(std::move(actions), action_capacity, shared_.dropped_actions),
      epoch_id_(epoch_id),
      loop_start_(loop_start) {}

void SupervisorTick::run(LoopState& loop, Instant now) {
  SupervisorState& state = loop.state();
  sample_probes(*shared_.probes, state, inventory_);
  run_recovery_handlers(*shared_.recovery);
  const std::shared_ptr<ReplicaScorer> scorer = shared_.scorer->get();
  if (scorer) {
    sample_scores(*scorer, state, loop.config().this_node, now, loop.config().score_refresh_interval, scores_);
  }
  hand_off_.pass(loop, tables_, scores_, scorer.get(), now);
  publish(loop, now);
}

void SupervisorTick::publish(const LoopState& loop, Instant now) {
  SharedList<FailureRecord> failures;
  if (loop.failure_ring()) {
    failures = std::make_shared<const std::vector<FailureRecord>>(loop.failure_ring()->records());
  }
  SharedList<MigrationProgress> migrations;
  if (shared_.migrations) {
    migrations = std::make_shared<const std::vector<MigrationProgress>>(shared_.migrations->rows());
  }
  const SnapshotSources sources{loop.state(),
                                loop.desired_replica_counts,
                                inventory_,
                                hand_off_.recently_emitted(),
                                std::move(failures),
                                std::move(migrations),
                                shared_copy<AdminAuditEntry>(loop.admin_audit()),
                                shared_copy<LogRingEntry>(loop.log_ring()),
                                loop.config().this_node};
  RedoZuSnapshot published = build_snapshot(now, sources);
  published.runtime_epoch_id = epoch_id_;
  RedoZuSnapshot comparison = build_snapshot(loop_start_, sources);
  comparison.runtime_epoch_id = epoch_id_;
  shared_.snapshot->latest.store(std::move(published));
  if (!last_ || !(comparison == *last_)) {
    last_ = std::move(comparison);
    shared_.snapshot->changes.modify([](uint64_t& n) { ++n; });
  }
  hand_off_.trim_emitted();
}

}  // namespace zev
