// The reconcile pass: once per tick it compares what the supervisor's state
// says should be with what is, and hands the resulting actions to the
// executor without ever waiting. What a pass records to avoid repeating
// itself (avoid entries, backoff records, eviction cooldowns) is written only
// for actions that reached the queue, so an action dropped on a full queue is
// produced again by the next pass.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "core/redozu/executor_action.h"
#include "core/redozu/loop_state.h"
#include "core/redozu/supervisor_probes.h"
#include "platform/channel.h"

namespace zev {

// How long a daemon placed elsewhere, or told to stop, gets to stop.
inline constexpr Duration kStopDaemonGrace = std::chrono::seconds(30);

// The loop's bookkeeping across passes.
struct ReconcileTables {
  std::map<uint64_t, Instant> eviction_cooldowns;  // chain: last eviction
  std::map<DaemonRef, Instant> backoff_records;    // daemon: the "until" already handed off
};

// The rules in their order, for the state as it is at `now`; nothing is
// changed. A frozen cluster is the caller's check. `scorer` may be null.
std::vector<ExecutorAction> reconcile_rules(const LoopState& loop, const ReconcileTables& tables,
                                            const ScoreCache& scores, ReplicaScorer* scorer, Instant now);

// The producer side of the action queue, with the action counter and the
// recently emitted list that snapshots show.
class ActionHandOff {
 public:
  ActionHandOff(BoundedSender<QueuedAction> sender, uint64_t capacity,
                std::shared_ptr<std::atomic<uint64_t>> dropped_actions);

  // One pass: the rules (none while frozen), the forced lists consumed, every
  // action offered to the queue and the bookkeeping of those queued.
  void pass(LoopState& loop, ReconcileTables& tables, const ScoreCache& scores, ReplicaScorer* scorer, Instant now);
  // Keeps the newest `capacity` emitted actions.
  void trim_emitted();
  const std::deque<QueuedAction>& recently_emitted() const { return emitted_; }
  // The executor sees the queue end once this is called and it is drained.
  void close() { sender_.close(); }

 private:
  BoundedSender<QueuedAction> sender_;
  uint64_t capacity_;
  std::shared_ptr<std::atomic<uint64_t>> dropped_;
  uint64_t next_id_ = 1;
  std::deque<QueuedAction> emitted_;
};

}  // namespace zev
