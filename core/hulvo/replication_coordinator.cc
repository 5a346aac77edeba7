/*
 * Carries out role moves for one channel and keeps what the tag sink announces in step with the
 * role. transition_to() checks the move, stores the new role, updates counters, calls the sink
 * where the announcement has to change and last tells the observer. A sink failure does not undo
 * the role; it sets a dirty flag that retry_advertisement() and withdraw_at_exit() work off later.
 * Moves and retries share one async lock, so their sink calls do not overlap.
 */
#include "core/hulvo/replication_coordinator.h"

#include <chrono>
#include <optional>

#include "platform/log.h"
#include "platform/log_targets.h"

namespace zev {

namespace {

// The order matters: Leader to Idle has its own code and must be tested before the general move to
// Idle. Replica to Candidate and Candidate to Replica have no code, so the observer hears nothing
// of them.
std::optional<RoleChange> change_of(ReplicaRole from, ReplicaRole to) {
  using R = ReplicaRole;
  if (from == R::Idle && to == R::Replica) return RoleChange::ToReplica;
  if (from == R::Leader && to == R::Idle) return RoleChange::LeaderToIdle;
  if (to == R::Idle) return RoleChange::ToIdle;
  if (from == R::Candidate && to == R::Leader) return RoleChange::ToLeader;
  if (from == R::Leader && to == R::Replica) return RoleChange::LeaderToReplica;
  return std::nullopt;
}

}  // namespace

asio::awaitable<Status<AdapterError>> SilentTagSink::advertise(uint64_t, uint64_t) { co_return Status<AdapterError>(); }
asio::awaitable<Status<AdapterError>> SilentTagSink::withdraw(uint64_t) { co_return Status<AdapterError>(); }

std::string CoordinatorError::debug() const {
  if (kind == Kind::Transition) return "Transition(" + transition.debug() + ")";
  return "TagSink(" + sink.debug() + ")";
}

ReplicationCoordinator::ReplicationCoordinator(uint64_t origin, std::shared_ptr<TagSink> sink, Clock& clock,
                                               std::shared_ptr<ReplicationCounters> counters, std::string channel,
                                               ReplicationConfig config)
    : origin_(origin),
      sink_(std::move(sink)),
      clock_(clock),
      counters_(std::move(counters)),
      channel_(std::move(channel)),
      config_(std::move(config)) {}

ReplicaRole ReplicationCoordinator::role() const {
  std::lock_guard lock(role_mu_);
  return role_;
}

void ReplicationCoordinator::raise_watermark(uint64_t seq) {
  uint64_t cur = watermark_.load(std::memory_order_acquire);
  // A failed exchange reloads `cur`, so the loop ends once this or another thread has stored at
  // least `seq`; the watermark never goes down.
  while (cur < seq && !watermark_.compare_exchange_weak(cur, seq, std::memory_order_acq_rel)) {
  }
}

void ReplicationCoordinator::set_observer(std::function<void(const RoleChangeEvent&)> observer) {
  // The observer runs under the shared side of this lock, so replacing it waits for a running
  // call, and an observer must not call set_observer() itself.
  std::unique_lock lock(observer_mu_);
  observer_ = std::move(observer);
}

asio::awaitable<Status<AdapterError>> ReplicationCoordinator::advertise_or_withdraw(ReplicaRole role) {
  if (role == ReplicaRole::Idle) {
    auto r = co_await sink_->withdraw(origin_);
    co_return r;
  }
  // The watermark is read at the time of the call, so a retry announces the current value rather
  // than the one that failed.
  auto r = co_await sink_->advertise(origin_, watermark());
  co_return r;
}

asio::awaitable<Result<RoleTransition, CoordinatorError>> ReplicationCoordinator::transition_to(
    ReplicaRole to, ReplicationSignal signal) {
  // Held across the sink call, so a later move cannot overtake this one's advertise or withdraw.
  // role_mu_ covers just the check and the store, which lets role() answer while the sink is still
  // busy.
  AsyncMutexGuard guard = co_await op_mu_.lock();
  RoleTransition t;
  {
    std::lock_guard lock(role_mu_);
    auto checked = check_transition(role_, to, signal);
    if (!checked.ok()) {
      CoordinatorError e;
      e.transition = checked.error();
      co_return err(std::move(e));
    }
    t = *checked;
    // Returns ahead of the counters, the sink and the observer, so closing an idle channel has no
    // side effects.
    if (t.noop) co_return t;
    role_ = to;
  }
  if (to == ReplicaRole::Leader) counters_->leader_promotions.fetch_add(1, std::memory_order_relaxed);
  if (signal == ReplicationSignal::MissedHeartbeats) {
    counters_->missed_heartbeat_transitions.fetch_add(1, std::memory_order_relaxed);
  }
  // Moves among Replica, Candidate and Leader other than winning an election leave the
  // announcement as it is: the node holds the chain throughout.
  const bool advertise = (t.from == ReplicaRole::Candidate && to == ReplicaRole::Leader) ||
                         (t.from == ReplicaRole::Idle && to == ReplicaRole::Replica);
  const bool withdraw = to == ReplicaRole::Idle;
  if (advertise || withdraw) {
    Status<AdapterError> sent = co_await advertise_or_withdraw(to);
    // Stored on success as well, which clears a flag left by an earlier failure: a completed
    // withdraw makes a pending advertise pointless.
    sink_dirty_.store(!sent.ok(), std::memory_order_release);
    if (!sent.ok()) {
      if (withdraw) {
        counters_->withdraw_failures.fetch_add(1, std::memory_order_relaxed);
        ZEV_LOG_WARN(kLogCoreHulvoReplication,
                     "replication coordinator: state advanced to Idle but sink withdraw failed; "
                     "advertised-vs-local divergence until next transition_to or cancel()",
                     log_field("origin", log_hex(origin_)), log_field("from", role_name(t.from)),
                     log_field("error", sent.error().message()));
      }
      CoordinatorError e;
      e.kind = CoordinatorError::Kind::TagSink;
      e.sink = sent.error();
      co_return err(std::move(e));
    }
  }
  // Reached only when the sink succeeded or was not needed; after a sink failure the caller gets
  // the error and no event is sent.
  if (auto change = change_of(t.from, to)) {
    std::shared_lock lock(observer_mu_);
    if (observer_) observer_(RoleChangeEvent{*change, origin_, clock_.now()});
  }
  co_return t;
}

asio::awaitable<void> ReplicationCoordinator::retry_advertisement() {
  if (!sink_dirty()) co_return;
  AsyncMutexGuard guard = co_await op_mu_.lock();
  // Read under the operation lock, so the retry follows the latest finished move: a failed
  // advertise becomes a withdraw if the role is Idle by now.
  const ReplicaRole r = role();
  Status<AdapterError> sent = co_await advertise_or_withdraw(r);
  if (sent.ok()) {
    sink_dirty_.store(false, std::memory_order_release);
    co_return;
  }
  ZEV_LOG_DEBUG(kLogCoreHulvoReplication, "replication coordinator: advertisement retry failed; retrying next tick",
                log_field("origin", log_hex(origin_)), log_field("error", sent.error().message()));
}

asio::awaitable<void> ReplicationCoordinator::withdraw_at_exit() {
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (!sink_dirty()) co_return;
    co_await retry_advertisement();
    if (sink_dirty()) co_await clock_.sleep_until(clock_.now() + std::chrono::milliseconds(50));
  }
  if (sink_dirty()) ZEV_LOG_WARN(kLogCoreHulvoReplication, "replication: chain withdraw still failing at runtime exit");
}

}  // namespace zev
