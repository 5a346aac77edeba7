/*
 * Runs the steps that follow the tick itself against the loop's state and ends by publishing a
 * snapshot. Probe results and scores land in members kept between ticks; the hand-off works from
 * the scores sampled just before it, and publish combines the loop's state, the inventory, the
 * emitted actions and the ring copies into one immutable snapshot. Moving publish earlier would
 * show the previous tick's results.
 */
#include "core/redozu/supervisor_tick.h"

namespace zev {
namespace {

// Copies a ring deque again only when (entries, newest seq) moved: entries are
// only ever pushed and the oldest dropped, and a seq is never reused.
template <class T>
void refresh(const std::deque<T>& ring, SharedList<T>& rows, std::pair<size_t, uint64_t>& key) {
  const std::pair<size_t, uint64_t> now{ring.size(), ring.empty() ? 0 : ring.back().seq};
  // Null rows force the first copy, even of an empty ring whose key equals the initial (0, 0).
  // Size alone would not do: a full ring going from seqs 1-3 to 2-4 keeps 3 entries, but its key
  // moves from (3, 3) to (3, 4).
  if (rows && now == key) return;
  rows = std::make_shared<const std::vector<T>>(ring.begin(), ring.end());
  key = now;
}

}  // namespace

// The hand-off reads dropped_actions from the member, not from the moved-from parameter, so
// shared_ must stay declared before hand_off_.
SupervisorTick::SupervisorTick(SupervisorShared shared, BoundedSender<QueuedAction> actions,
                               uint64_t action_capacity, uint64_t epoch_id)
    : shared_(std::move(shared)),
      hand_off_(std::move(actions), action_capacity, shared_.dropped_actions),
      epoch_id_(epoch_id) {}

void SupervisorTick::run(LoopState& loop, Instant now) {
  SupervisorState& state = loop.state();
  sample_probes(*shared_.probes, state, inventory_);
  run_recovery_handlers(*shared_.recovery);
  // This local reference keeps the scorer alive through the hand-off, which gets only a raw
  // pointer, null when none is installed.
  const std::shared_ptr<ReplicaScorer> scorer = shared_.scorer->get();
  if (scorer) {
    sample_scores(*scorer, state, loop.config().this_node, now, loop.config().score_refresh_interval, scores_);
  }
  hand_off_.pass(loop, tables_, scores_, scorer.get(), now);
  publish(loop, now);
}

void SupervisorTick::refresh_ring_copies(const LoopState& loop) {
  refresh(loop.admin_audit(), audit_copy_.rows, audit_copy_.key);
  refresh(loop.log_ring(), log_copy_.rows, log_copy_.key);
  if (loop.failure_ring()) {
    const uint64_t pushes = loop.failure_ring()->pushes();
    if (!failure_copy_.rows || failure_copy_.key.second != pushes) {
      // The key takes the count returned with the records, not the one read above, so that it
      // matches the copied rows even if a push came in between.
      auto [records, at] = loop.failure_ring()->records_and_pushes();
      failure_copy_.rows = std::make_shared<const std::vector<FailureRecord>>(std::move(records));
      failure_copy_.key = {0, at};
    }
  }
}

void SupervisorTick::publish(const LoopState& loop, Instant now) {
  refresh_ring_copies(loop);
  SharedList<MigrationProgress> migrations;
  if (shared_.migrations) {
    migrations = std::make_shared<const std::vector<MigrationProgress>>(shared_.migrations->rows());
  }
  const SnapshotSources sources{loop.state(),
                                loop.desired_replica_counts,
                                inventory_,
                                hand_off_.recently_emitted(),
                                failure_copy_.rows,
                                std::move(migrations),
                                audit_copy_.rows,
                                log_copy_.rows,
                                loop.config().this_node};
  RedoZuSnapshot built = build_snapshot(now, sources, &instants_);
  built.runtime_epoch_id = epoch_id_;
  auto published = std::make_shared<const RedoZuSnapshot>(std::move(built));
  // Built once, at the tick's instant: the change counter compares the
  // content and the instants behind the elapsed values, so time passing alone
  // is no change.
  const bool changed = !last_ || instants_ != last_instants_ || !same_apart_from_elapsed(*published, *last_);
  // Stored before the counter moves, so a reader woken by the change already finds the new
  // snapshot.
  shared_.snapshot->latest.store(published);
  last_ = std::move(published);
  std::swap(last_instants_, instants_);
  if (changed) shared_.snapshot->changes.modify([](uint64_t& n) { ++n; });
  // Trimmed last, because the snapshot built above reads the recently emitted actions.
  hand_off_.trim_emitted();
}

}  // namespace zev
