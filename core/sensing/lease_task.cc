/*
 * Keeps sensing leases refreshed and lets holders leave them, with one coroutine doing the timed
 * work. lease_task runs passes; a pass pops due keys from the scheduler, refreshes each and puts
 * it back according to the outcome, while refused releases come out as a batch to be retried.
 * Refresh and release both change a row by calling install_lease under mutation_mu, and a
 * successful plan is sent once that lock is dropped. A token ties a schedule entry or a retained
 * release to one installation, so work left over from a replaced installation can be told apart
 * and dropped. Code that adds work to the scheduler notifies the wake signal when the scheduler
 * asks for it.
 */
#include "core/sensing/lease_task.h"

#include <mutex>
#include <set>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/sensing/origin_stream_table.h"
#include "core/sensing/sensing_state.h"
#include "core/org/node_org_state.h"
#include "platform/log.h"
#include "platform/log_targets.h"
#include "platform/shutdown_signal.h"

namespace zev {

// A closed scheduler drops the request silently. The closed check and ensure_lease_task share one
// hold of scheduler_mu with close_lease_scheduler, so no task can be started after the closing
// code has taken the handle away.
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
  // Notified outside the lock, so the woken task does not run straight into a held scheduler_mu.
  if (wake) l.wake.notify_waiters();
}

// Suppose the caller passes token 7. If the registry still has the key at token 7, the schedule
// stays; if the record is missing or at token 8, an entry is removed, but just when it carries
// token 7, so the schedule of a newer installation survives.
void cancel_stale_schedule(LeaseState& l, const LeaseKey& key, uint64_t token) {
  const std::optional<LeaseSnapshot> record = l.registry.lookup(key);
  if (record && record->token == token) return;
  std::lock_guard lock(l.scheduler_mu);
  l.scheduler.remove_if_token(key, token);
}

// The callers hold mutation_mu, and they also send the returned plan; nothing goes out from here.
// Without a plan, the record, its selector registration, its retained releases and its schedule
// have been dealt with before returning.
std::optional<LeasePlan> restore_cadence(SensingState& s, LeaseState& l, const LeaseKey& key,
                                         const LeaseSnapshot& snapshot, Instant now, const LeaseOrgMaterial* org,
                                         bool org_egress) {
  auto plan = install_lease(s, l, key.addressed(), key.provider, LeaseChange::reg(snapshot.interest, snapshot.cadence),
                            now, org, org_egress);
  if (plan.ok()) return std::move(*plan);
  // Read before the erase, because the selector to unregister is known only from the record.
  const std::optional<LeaseSnapshot> invalidated = l.registry.lookup(key);
  const size_t dropped = l.registry.erase(key);
  if (dropped > 0) l.registry.counters.installation_invalidated.fetch_add(1, std::memory_order_relaxed);
  if (invalidated) unregister_lease_selector(s, invalidated->selector);
  size_t discharged = 0;
  std::optional<uint64_t> scheduled;
  {
    std::lock_guard lock(l.scheduler_mu);
    // Retained releases go for the whole key, whatever their holder or token, since no holder is
    // left to release.
    discharged = l.scheduler.remove_retained([&](const RetainedRelease& r) { return r.key == key; });
    if (const ScheduleEntry* e = l.scheduler.entry(key)) scheduled = e->token;
  }
  l.counters.retained_discarded.fetch_add(discharged, std::memory_order_relaxed);
  bool disarmed = false;
  // The scheduler block above has to end first, because cancel_stale_schedule takes scheduler_mu
  // itself. The record is already erased, so its lookup no longer protects the entry. disarmed
  // stays false when nothing was scheduled.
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
               log_field("discharged_pending", discharged), log_field("disarmed_refresh", disarmed));
  return std::nullopt;
}

// Gives material only if the interest selects exactly the provider's own node. For any other
// selector the result is empty, which refresh_lease reports as EvidenceUnavailable.
std::optional<LeaseOrgMaterial> org_derived_material(SensingState& s, const LeaseKey& key,
                                                     const SensingInterest& interest) {
  if (!interest.selector.same_as(SensingSelector::of_node(key.provider))) return std::nullopt;
  return org_lease_material(s, key.audience);
}

// Checks the token, gathers org material if the lease needs it, then checks the token again under
// mutation_mu before installing. The schedule is not touched here: run_lease_pass has already
// popped the entry and decides from the outcome whether it returns.
RefreshOutcome refresh_lease(SensingState& s, LeaseState& l, const LeaseKey& key, uint64_t token, Instant now) {
  if (!key.addressed()) return RefreshOutcome::Gone;
  // An empty result means the lease is still the installation the caller was scheduled for.
  // Otherwise the outcome has been counted and the caller must return it at once, or it would be
  // counted twice.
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
  std::optional<LeaseOrgMaterial> material;
  // Declared outside the branch so that org_mu stays held until the function returns, through the
  // install and the send. It is taken before mutation_mu, the same order as in
  // release_org_derived.
  std::unique_lock<SensingMutex> org_lock;
  if (first && first->org_derived) {
    // Re-authored only under the org authority that is current now; the
    // registry is not touched otherwise.
    material = org_derived_material(s, key, *first->interest);
    if (!material) {
      l.counters.refresh_evidence_unavailable.fetch_add(1, std::memory_order_relaxed);
      return RefreshOutcome::EvidenceUnavailable;
    }
    org_lock = std::unique_lock(l.org_mu);
  }
  // Points into the local material, so it is valid for this call; null means the lease is not held
  // for the org.
  const LeaseOrgMaterial* org = material ? &*material : nullptr;
  const bool org_egress = material.has_value();
  std::optional<LeasePlan> to_send;
  {
    std::lock_guard mutation(l.mutation_mu);
    // The first check ran without mutation_mu, so a release or a new installation may have come in
    // between. Once this one passes, the lookup below can be dereferenced, because removals here
    // also happen under mutation_mu.
    if (auto settled = current()) return *settled;
    const LeaseSnapshot record = *l.registry.lookup(key);
    auto plan =
        install_lease(s, l, true, key.provider, LeaseChange::reg(record.interest, record.cadence), now, org, org_egress);
    if (plan.ok()) {
      to_send = std::move(*plan);
    } else {
      const LeaseRefusal& refusal = plan.error();
      if (refusal.partitioned) {
        // to_send stays empty if the restore is refused too, and then nothing is sent.
        if (auto still = l.registry.lookup(key)) to_send = restore_cadence(s, l, key, *still, now, org, org_egress);
      }
      // A partitioned refusal raises both counters, so the second is a subset of the first.
      l.counters.refresh_refused.fetch_add(1, std::memory_order_relaxed);
      if (refusal.partitioned) l.counters.refresh_refused_partitioned.fetch_add(1, std::memory_order_relaxed);
      ZEV_LOG_DEBUG(kLogZori,
                    "sensing refresh: renewal refused; the registry keeps its                      pre-refresh "
                    "aggregate, and a partitioned row was reinstated to it",
                    log_field("provider", log_hex(key.provider)), log_field("error", refusal.error.message()),
                    log_field("partitioned", refusal.partitioned));
      // The reinstated row has to reach the provider, yet the outcome remains Refused, so the pass
      // schedules a retry instead of a regular refresh.
      if (to_send) send_lease_plan(s, *to_send, org);
      return RefreshOutcome::Refused;
    }
  }
  send_lease_plan(s, *to_send, org);
  l.counters.refresh_renewed.fetch_add(1, std::memory_order_relaxed);
  return RefreshOutcome::Renewed;
}

namespace {

SensingLeaseError org_unauthored() { return SensingLeaseError::of(SensingLeaseError::Kind::OrgAudienceUnauthored); }

// A holder of a lease held for the org leaves only under the authority that
// is current now: the surviving cadence is re-authored (or the row retired)
// before the holder goes; a refusal changes nothing.
ReleaseOutcome release_org_derived(SensingState& s, LeaseState& l, const LeaseKey& key, uint64_t holder,
                                   Instant now) {
  // Held for the whole release, so that the authority check, the install and the send are not
  // interleaved with another org refresh or release that holds org_mu.
  std::lock_guard org_lock(l.org_mu);
  std::optional<LeaseOrgMaterial> material;
  // Asks what the lease would look like without this holder. If others remain, their cadence must
  // be registered again and needs org material; if this is the last one, the row is retired with
  // no material and org stays null.
  if (l.registry.surviving_cadence(key, holder).kind == LeaseChange::Kind::Register) {
    const std::shared_ptr<NodeOrgState> org_state = s.port().org_state();
    const std::optional<ByteArray<32>> org_id = s.port().adopted_org();
    // The key's audience must equal the one derived from the currently adopted org. Both refusals
    // in this block come before mutation_mu is taken and leave the registry's holders as they
    // were.
    if (!s.settings().enabled || !org_state || !org_id || org_audience(*org_id).bytes != key.audience) {
      l.registry.counters.release_refused.fetch_add(1, std::memory_order_relaxed);
      ZEV_LOG_WARN(kLogZori,
                   "sensing lease: release refused \u2014 this lease's audience is no                          longer "
                   "this node's organization; nothing was released",
                   log_field("provider", log_hex(key.provider)));
      return {org_unauthored()};
    }
    material = org_lease_material(s, key.audience);
    if (!material) {
      l.registry.counters.release_refused.fetch_add(1, std::memory_order_relaxed);
      ZEV_LOG_WARN(kLogZori,
                   "sensing lease: release refused \u2014 the surviving holders' cadence cannot be re-authored under "
                   "current organization authority; nothing was released",
                   log_field("provider", log_hex(key.provider)), log_field("error", org_unauthored().message()));
      return {org_unauthored()};
    }
  }
  const LeaseOrgMaterial* org = material ? &*material : nullptr;
  std::optional<LeasePlan> to_send;
  std::optional<uint64_t> withdrawn_token;
  {
    std::lock_guard mutation(l.mutation_mu);
    // Computed again under mutation_mu, since the holders may have changed after the earlier read.
    // It only reads, so the holder is still registered while install_lease decides.
    const LeaseChange change = l.registry.surviving_cadence(key, holder);
    auto plan = install_lease(s, l, true, key.provider, change, now, org, true);
    if (!plan.ok()) {
      const LeaseRefusal& refusal = plan.error();
      // Only a partitioned row needs the aggregate put back. The fence
      // refuses before anything is written; restoring with the same stale
      // evidence would be refused too and invalidate every holder's lease.
      std::optional<LeasePlan> restored;
      if (refusal.partitioned) {
        if (auto still = l.registry.lookup(key)) restored = restore_cadence(s, l, key, *still, now, org, true);
      }
      l.registry.counters.release_refused.fetch_add(1, std::memory_order_relaxed);
      ZEV_LOG_WARN(kLogZori,
                   "sensing lease: release refused at the final currentness fence;                          nothing "
                   "was released, and a partitioned row was reinstated to                          the registry's "
                   "aggregate",
                   log_field("provider", log_hex(key.provider)), log_field("error", refusal.error.message()),
                   log_field("partitioned", refusal.partitioned));
      if (restored) send_lease_plan(s, *restored, org);
      return {refusal.error};
    }
    // The record vanishes with its last holder, so its token and selector are copied first. With
    // two holders the record survives the removal and both the selector and the schedule stay.
    const std::optional<LeaseSnapshot> before = l.registry.lookup(key);
    l.registry.remove_holder(key, holder);
    if (before && !l.registry.lookup(key)) {
      withdrawn_token = before->token;
      unregister_lease_selector(s, before->selector);
    }
    to_send = std::move(*plan);
  }
  send_lease_plan(s, *to_send, org);
  // Runs after mutation_mu is dropped and just for a withdrawn lease; the token keeps a schedule
  // of a newer installation out of reach.
  if (withdrawn_token) cancel_stale_schedule(l, key, *withdrawn_token);
  return {};
}

}  // namespace

// An unaddressed key has no provider row, so leaving the registry is enough. Org-derived leases
// take the path that can refuse. For the rest the holder leaves first and the wire is reconciled
// afterwards, so the result is a release even when install_lease refuses.
ReleaseOutcome release_lease(SensingState& s, LeaseState& l, const LeaseKey& key, uint64_t holder, Instant now) {
  if (!key.addressed()) {
    std::lock_guard mutation(l.mutation_mu);
    l.registry.remove_holder(key, holder);
    return {};
  }
  // Read before the removal: it selects the path, and its token is needed later if the lease
  // disappears.
  const std::optional<LeaseSnapshot> record = l.registry.lookup(key);
  if (record && record->org_derived) return release_org_derived(s, l, key, holder, now);
  std::optional<LeasePlan> to_send;
  {
    std::lock_guard mutation(l.mutation_mu);
    // The opposite order to release_org_derived: the holder is already gone when install_lease
    // runs, and a refusal does not bring it back.
    const LeaseChange change = l.registry.remove_holder(key, holder);
    auto plan = install_lease(s, l, true, key.provider, change, now);
    if (plan.ok()) {
      to_send = std::move(*plan);
    } else {
      const LeaseRefusal& refusal = plan.error();
      // A refusal that did not partition the row leaves to_send empty, so no plan is sent for it.
      if (refusal.partitioned) {
        if (auto still = l.registry.lookup(key)) to_send = restore_cadence(s, l, key, *still, now);
      }
      l.registry.counters.release_unreconciled.fetch_add(1, std::memory_order_relaxed);
      ZEV_LOG_WARN(kLogZori,
                   "sensing lease: release could not reconcile the wire; the lease                          "
                   "registry and the wire may disagree until the next mutation",
                   log_field("error", refusal.error.message()), log_field("partitioned", refusal.partitioned));
    }
  }
  if (to_send) send_lease_plan(s, *to_send);
  // A withdrawn lease keeps no schedule.
  if (const std::optional<LeaseSnapshot> after = l.registry.lookup(key); !after && record) {
    cancel_stale_schedule(l, key, record->token);
  }
  return {};
}

std::string_view debug_name(RetentionAdmission a) { return a == RetentionAdmission::Fresh ? "Fresh" : "Reinstated"; }

std::string_view debug_name(RetentionOutcome o) {
  switch (o) {
    case RetentionOutcome::Retained:
      return "Retained";
    case RetentionOutcome::HolderGone:
      return "HolderGone";
    case RetentionOutcome::Closed:
      return "Closed";
  }
  return "Unknown";
}

// A ttl of 10 s gives 5 s; a ttl of 2 ms or less gives 1 ms. The floor keeps a zero or tiny ttl
// from making the retry due at once, which would have the task spin.
WideDuration retention_delay(WideDuration ttl) {
  const WideDuration half = half_duration(ttl);
  const WideDuration floor = WideDuration::from_millis(1);
  return half <= floor ? floor : half;
}

// Works in two stages: an optional prune, then the admission itself under a single hold of
// scheduler_mu. The caller must count HolderGone and Closed, because no counter is raised for them
// here.
RetentionOutcome retain_refused_release(SensingState& s, LeaseState& l, const RetainedRelease& item,
                                        RetentionAdmission admission, Instant now) {
  if (admission == RetentionAdmission::Fresh) {
    // Filled only at or above the ceiling. The pairs are copied so that the registry lookups below
    // run without scheduler_mu.
    std::vector<std::pair<LeaseKey, uint64_t>> pairs;
    {
      std::lock_guard lock(l.scheduler_mu);
      if (l.scheduler.retained().size() >= l.scheduler.retention_ceiling()) {
        for (const RetainedRelease& r : l.scheduler.retained()) pairs.emplace_back(r.key, r.token);
      }
    }
    if (!pairs.empty()) {
      std::set<std::pair<LeaseKey, uint64_t>> stale;
      for (const auto& p : pairs) {
        const std::optional<LeaseSnapshot> record = l.registry.lookup(p.first);
        if (!record || record->token != p.second) stale.insert(p);
      }
      size_t removed = 0;
      {
        std::lock_guard lock(l.scheduler_mu);
        // The list may have changed while the lock was released. Matching key and token together
        // removes just what was found stale, not an item retained meanwhile for a newer
        // installation.
        removed = l.scheduler.remove_retained(
            [&](const RetainedRelease& r) { return stale.contains({r.key, r.token}); });
      }
      l.counters.retained_discarded.fetch_add(removed, std::memory_order_relaxed);
    }
  }
  // Saturating, so a very large ttl ends at the latest instant instead of wrapping into the past.
  const Instant retry_at = saturating_add(now, retention_delay(s.settings().soft_state_ttl).to_runtime());
  bool wake = false;
  bool over_ceiling = false;
  {
    std::lock_guard lock(l.scheduler_mu);
    // Closed check, holder check and retain share one lock, so the scheduler cannot close between
    // them and leave an item that no task would retry.
    if (l.scheduler.closed()) return RetentionOutcome::Closed;
    if (!l.registry.holds(item.key, item.holder)) {
      ZEV_LOG_DEBUG(kLogZori, "org sensing demand: refused release needs no owner; its holder is already gone",
                    log_field("provider", log_hex(item.provider)));
      return RetentionOutcome::HolderGone;
    }
    // Measured before the item is added. With a ceiling of 4, the fourth item finds 3 and passes
    // quietly, while the fifth finds 4 and is reported.
    over_ceiling = l.scheduler.retained().size() >= l.scheduler.retention_ceiling();
    wake = l.scheduler.retain(item, retry_at);
    ensure_lease_task(l);
  }
  if (over_ceiling) {
    l.counters.retention_over_ceiling.fetch_add(1, std::memory_order_relaxed);
    ZEV_LOG_WARN(kLogZori,
                 "org sensing demand: refused-release retention exceeded its derived ceiling; ownership is kept "
                 "rather than dropped",
                 log_field("admission", debug_name(admission)));
  }
  if (wake) l.wake.notify_waiters();
  return RetentionOutcome::Retained;
}

// The batch has already been taken out of the scheduler, so a refused item must be retained again
// here or its holder would have no owner.
void retry_retained_release(SensingState& s, LeaseState& l, const RetainedRelease& item, Instant now) {
  const ReleaseOutcome outcome = release_lease(s, l, item.key, item.holder, now);
  if (outcome.released()) {
    // Has an effect only if the release withdrew the installation or it was replaced; other
    // holders keep their refresh.
    cancel_stale_schedule(l, item.key, item.token);
    l.counters.org_demand_released.fetch_add(1, std::memory_order_relaxed);
    l.counters.retained_recovered.fetch_add(1, std::memory_order_relaxed);
    ZEV_LOG_DEBUG(kLogZori, "org sensing demand: refused retirement release recovered",
                  log_field("provider", log_hex(item.provider)));
  } else {
    switch (retain_refused_release(s, l, item, RetentionAdmission::Reinstated, now)) {
      case RetentionOutcome::HolderGone:
        l.counters.retained_discarded.fetch_add(1, std::memory_order_relaxed);
        break;
      case RetentionOutcome::Closed:
        l.counters.retained_dropped_closed.fetch_add(1, std::memory_order_relaxed);
        break;
      case RetentionOutcome::Retained:
        break;
    }
  }
  // Counted once per call whatever the outcome, so it can be compared with retained_recovered.
  l.counters.retained_attempts.fetch_add(1, std::memory_order_relaxed);
}

// All deadlines are compared with the one now passed in. A popped entry is out of the scheduler,
// so a lease is refreshed again only if its outcome puts it back.
LeasePass run_lease_pass(SensingState& s, LeaseState& l, Instant now) {
  for (;;) {
    std::optional<std::pair<LeaseKey, ScheduleEntry>> due;
    {
      std::lock_guard lock(l.scheduler_mu);
      if (l.scheduler.closed()) return {true, std::nullopt, {}};
      // Retained releases go before due refreshes. The early return leaves those refreshes queued,
      // and lease_task starts another pass right after the batch.
      if (auto batch = l.scheduler.take_due_retained(now)) return {false, now, std::move(*batch)};
      due = l.scheduler.pop_due(now);
      if (!due) return {false, l.scheduler.next_wake(), {}};
    }
    // scheduler_mu is free by now, which is needed because schedule_refresh takes it again.
    const auto& [key, entry] = *due;
    switch (refresh_lease(s, l, key, entry.token, now)) {
      case RefreshOutcome::Renewed:
        schedule_refresh(s, l, key, entry.token, entry.refresh_interval, ScheduleMode::Regular, entry.expiry, now);
        break;
      case RefreshOutcome::EvidenceUnavailable:
      case RefreshOutcome::Refused:
        schedule_refresh(s, l, key, entry.token, entry.refresh_interval, ScheduleMode::Retry, entry.expiry, now);
        break;
      // The entry is not put back: the lease has ended, or a newer installation with another token
      // has replaced it.
      case RefreshOutcome::Gone:
      case RefreshOutcome::Superseded:
        break;
    }
  }
}

// The batch is taken by value so that it lives in the coroutine frame across suspensions. s, l and
// clock are references and must outlive the coroutine; lease_task holds the owning pointers to
// both states while it awaits.
asio::awaitable<void> retry_retained_batch(SensingState& s, LeaseState& l, std::vector<RetainedRelease> batch,
                                           Clock& clock, std::function<void()> on_yield) {
  for (size_t i = 0; i < batch.size(); ++i) {
    // The clock is read for each item, so a refused one waits its full delay from its own attempt,
    // not from the start of the batch.
    retry_retained_release(s, l, batch[i], clock.now());
    // With 70 items, i = 31 and i = 63 give 32 and 64, so it yields twice and the last 6 run
    // without a further pause.
    if ((i + 1) % kRetainedBatchSlice == 0) {
      // A long list does not keep one worker to itself.
      if (on_yield) on_yield();
      auto resumed = asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      co_await std::move(resumed);
    }
  }
}

// The shared pointers are held by value and keep the states alive while the task is suspended; the
// clock is a reference and must outlive it.
asio::awaitable<void> lease_task(std::shared_ptr<SensingState> s, std::shared_ptr<LeaseState> l,
                                 std::shared_ptr<ShutdownSignal> shutdown,
                                 Clock& clock) {
  while (!shutdown->is_set()) {
    // Must be read before the pass. A notification that arrives during the pass then counts as
    // newer than this epoch and ends the wait below; read afterwards, it could be missed and the
    // task would sleep past new work.
    const uint64_t epoch = l->wake.epoch();
    LeasePass pass = run_lease_pass(*s, *l, clock.now());
    if (pass.ended) co_return;
    if (!pass.retained.empty()) {
      auto retried = retry_retained_batch(*s, *l, std::move(pass.retained), clock, {});
      co_await std::move(retried);
      // Goes straight to a new pass, since the batch was returned before any due refresh was
      // looked at.
      continue;
    }
    if (pass.wake_at) {
      // Ends at the deadline, on a notification or on shutdown. The result is ignored because the
      // loop condition and the next pass find out what happened.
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

// The handle moves out under the same lock that closes the scheduler, so a later call returns
// nothing. The notification must follow the close: the woken task then sees closed() and ends,
// where an earlier one could send it back to waiting.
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
