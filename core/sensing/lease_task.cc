#include "core/sensing/lease_task.h"

#include <mutex>

#include "core/sensing/sensing_state.h"
#include "platform/log.h"
#include "platform/log_targets.h"
#include "platform/shutdown_signal.h"

namespace zev {

void schedule_refresh(SensingState& s, LeaseState& l, const LeaseKey& key, uint64_t token,
                      WideDuration refresh_interval, ScheduleMode mode, std::optional<Instant> expiry, Instant now) {
  bool wake = false;
  {
    std::lock_guard lock(l.scheduler_mu);
    if (l.scheduler.closed()) return;
    wake = l.scheduler.schedule(key, token, refresh_interval, mode, expiry, now, s.settings().soft_state_ttl,
                                l.counters);
    ensure_lease_task(l);
  }
  if (wake) l.wake.notify_waiters();
}

void cancel_stale_schedule(LeaseState& l, const LeaseKey& key, uint64_t token) {
  const std::optional<LeaseSnapshot> record = l.registry.lookup(key);
  if (record && record->token == token) return;
  std::lock_guard lock(l.scheduler_mu);
  l.scheduler.remove_if_token(key, token);
}

std::optional<LeasePlan> restore_cadence(SensingState& s, LeaseState& l, const LeaseKey& key,
                                         const LeaseSnapshot& snapshot, Instant now) {
  auto plan = install_lease(s, l, key.addressed(), key.provider, LeaseChange::reg(snapshot.interest, snapshot.cadence),
                            now);
  if (plan.ok()) return std::move(*plan);
  const size_t dropped = l.registry.erase(key);
  if (dropped > 0) l.registry.counters.installation_invalidated.fetch_add(1, std::memory_order_relaxed);
  std::optional<uint64_t> scheduled;
  {
    std::lock_guard lock(l.scheduler_mu);
    if (const ScheduleEntry* e = l.scheduler.entry(key)) scheduled = e->token;
  }
  bool disarmed = false;
  if (scheduled) {
    cancel_stale_schedule(l, key, *scheduled);
    std::lock_guard lock(l.scheduler_mu);
    disarmed = l.scheduler.entry(key) == nullptr;
  }
  ZEV_LOG_WARN(kLogZori,
               "sensing lease: current organization authority refused to restore the surviving holders' cadence "
               "after a refused tightening partitioned the row; the lease installation is INVALIDATED rather than "
               "left claiming a row that no longer exists",
               log_field("error", plan.error().error.message()), log_field("dropped_holders", dropped),
               log_field("discharged_pending", 0), log_field("disarmed_refresh", disarmed));
  return std::nullopt;
}

RefreshOutcome refresh_lease(SensingState& s, LeaseState& l, const LeaseKey& key, uint64_t token, Instant now) {
  if (!key.addressed()) return RefreshOutcome::Gone;
  auto current = [&]() -> std::optional<RefreshOutcome> {
    const std::optional<LeaseSnapshot> record = l.registry.lookup(key);
    if (!record) {
      l.counters.refresh_gone.fetch_add(1, std::memory_order_relaxed);
      return RefreshOutcome::Gone;
    }
    if (record->token != token) {
      l.counters.refresh_superseded.fetch_add(1, std::memory_order_relaxed);
      return RefreshOutcome::Superseded;
    }
    return std::nullopt;
  };
  if (auto settled = current()) return *settled;
  const std::optional<LeaseSnapshot> first = l.registry.lookup(key);
  if (first && first->org_derived) {
    // Organization-derived leases are re-authored only under current org
    // authority, which this node cannot yet show.
    l.counters.refresh_evidence_unavailable.fetch_add(1, std::memory_order_relaxed);
    return RefreshOutcome::EvidenceUnavailable;
  }
  std::optional<LeasePlan> to_send;
  {
    std::lock_guard mutation(l.mutation_mu);
    if (auto settled = current()) return *settled;
    const LeaseSnapshot record = *l.registry.lookup(key);
    auto plan = install_lease(s, l, true, key.provider, LeaseChange::reg(record.interest, record.cadence), now);
    if (plan.ok()) {
      to_send = std::move(*plan);
    } else {
      const LeaseRefusal& refusal = plan.error();
      if (refusal.partitioned) {
        if (auto still = l.registry.lookup(key)) to_send = restore_cadence(s, l, key, *still, now);
      }
      l.counters.refresh_refused.fetch_add(1, std::memory_order_relaxed);
      if (refusal.partitioned) l.counters.refresh_refused_partitioned.fetch_add(1, std::memory_order_relaxed);
      ZEV_LOG_DEBUG(kLogZori,
                    "sensing refresh: renewal refused; the registry keeps its                      pre-refresh "
                    "aggregate, and a partitioned row was reinstated to it",
                    log_field("provider", log_hex(key.provider)), log_field("error", refusal.error.message()),
                    log_field("partitioned", refusal.partitioned));
      if (to_send) send_lease_plan(s, *to_send);
      return RefreshOutcome::Refused;
    }
  }
  send_lease_plan(s, *to_send);
  l.counters.refresh_renewed.fetch_add(1, std::memory_order_relaxed);
  return RefreshOutcome::Renewed;
}

ReleaseOutcome release_lease(SensingState& s, LeaseState& l, const LeaseKey& key, uint64_t holder, Instant now) {
  if (!key.addressed()) {
    std::lock_guard mutation(l.mutation_mu);
    l.registry.remove_holder(key, holder);
    return {};
  }
  const std::optional<LeaseSnapshot> record = l.registry.lookup(key);
  if (record && record->org_derived) {
    // Only current organization authority may re-author or retire such a
    // lease; the holder stays.
    l.registry.counters.release_refused.fetch_add(1, std::memory_order_relaxed);
    ZEV_LOG_WARN(kLogZori,
                 "sensing lease: release refused \u2014 this lease's audience is no                          longer "
                 "this node's organization; nothing was released",
                 log_field("provider", log_hex(key.provider)));
    return {SensingLeaseError::of(SensingLeaseError::Kind::OrgAudienceUnauthored)};
  }
  std::optional<LeasePlan> to_send;
  {
    std::lock_guard mutation(l.mutation_mu);
    const std::optional<LeaseSnapshot> before = l.registry.lookup(key);
    const LeaseChange change = l.registry.remove_holder(key, holder);
    auto plan = install_lease(s, l, true, key.provider, change, now);
    if (plan.ok()) {
      to_send = std::move(*plan);
    } else {
      const LeaseRefusal& refusal = plan.error();
      if (refusal.partitioned) {
        if (auto still = l.registry.lookup(key)) to_send = restore_cadence(s, l, key, *still, now);
      }
      l.registry.counters.release_unreconciled.fetch_add(1, std::memory_order_relaxed);
      ZEV_LOG_WARN(kLogZori,
                   "sensing lease: release could not reconcile the wire; the lease                          "
                   "registry and the wire may disagree until the next mutation",
                   log_field("error", refusal.error.message()), log_field("partitioned", refusal.partitioned));
    }
    (void)before;
  }
  if (to_send) send_lease_plan(s, *to_send);
  // A withdrawn lease keeps no schedule.
  if (const std::optional<LeaseSnapshot> after = l.registry.lookup(key); !after && record) {
    cancel_stale_schedule(l, key, record->token);
  }
  return {};
}

LeasePass run_lease_pass(SensingState& s, LeaseState& l, Instant now) {
  for (;;) {
    std::optional<std::pair<LeaseKey, ScheduleEntry>> due;
    {
      std::lock_guard lock(l.scheduler_mu);
      if (l.scheduler.closed()) return {true, std::nullopt};
      due = l.scheduler.pop_due(now);
      if (!due) return {false, l.scheduler.next_wake()};
    }
    const auto& [key, entry] = *due;
    switch (refresh_lease(s, l, key, entry.token, now)) {
      case RefreshOutcome::Renewed:
        schedule_refresh(s, l, key, entry.token, entry.refresh_interval, ScheduleMode::Regular, entry.expiry, now);
        break;
      case RefreshOutcome::EvidenceUnavailable:
      case RefreshOutcome::Refused:
        schedule_refresh(s, l, key, entry.token, entry.refresh_interval, ScheduleMode::Retry, entry.expiry, now);
        break;
      case RefreshOutcome::Gone:
      case RefreshOutcome::Superseded:
        break;
    }
  }
}

asio::awaitable<void> lease_task(std::shared_ptr<SensingState> s, std::shared_ptr<LeaseState> l,
                                 std::shared_ptr<ShutdownSignal> shutdown,
                                 Clock& clock) {
  while (!shutdown->is_set()) {
    const uint64_t epoch = l->wake.epoch();
    const LeasePass pass = run_lease_pass(*s, *l, clock.now());
    if (pass.ended) co_return;
    if (pass.wake_at) {
      auto waiting = l->wake.wait_since_until(epoch, clock, *pass.wake_at);
      auto woken = co_await shutdown->until(std::move(waiting));
      (void)woken;
    } else {
      auto waiting = l->wake.wait_since(epoch);
      auto woken = co_await shutdown->until(std::move(waiting));
      (void)woken;
    }
  }
}

std::optional<JoinHandle<void>> close_lease_scheduler(LeaseState& l) {
  std::optional<JoinHandle<void>> task;
  {
    std::lock_guard lock(l.scheduler_mu);
    l.scheduler.close();
    task.swap(l.task);
  }
  l.wake.notify_waiters();
  return task;
}

}  // namespace zev
