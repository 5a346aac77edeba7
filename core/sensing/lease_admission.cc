/*
 * Hands local callers a holder on a lease that callers with the same provider, audience and
 * interest share. acquire_sensing_lease checks the bounds, installs the row when the lease is new
 * or must become faster, sends the resulting plan and only then writes the registry, so a refused
 * caller is never recorded. The returned hold carries the holder id and releases it once, on
 * request, on drop or when it is overwritten. org_mu, where needed, is taken before mutation_mu.
 */
#include "core/sensing/lease_admission.h"

#include <mutex>

#include "core/sensing/lease_task.h"
#include "core/sensing/sensing_state.h"

namespace zev {

// The current holder is released first, or it would stay on its lease with nobody to drop it.
// Clearing the source's id leaves a single owner to release it; the move constructor relies on
// this too, starting with no holder.
SensingLeaseHold& SensingLeaseHold::operator=(SensingLeaseHold&& o) noexcept {
  if (this != &o) {
    release();
    state_ = std::move(o.state_);
    leases_ = std::move(o.leases_);
    clock_ = o.clock_;
    key_ = o.key_;
    holder_ = o.holder_;
    o.holder_ = 0;
  }
  return *this;
}

void SensingLeaseHold::release() {
  const uint64_t holder = holder_;
  // Cleared before anything else, so a second call, or the destructor after an explicit release,
  // does nothing.
  holder_ = 0;
  if (holder == 0) return;
  auto s = state_.lock();
  auto l = leases_.lock();
  if (!s || !l || clock_ == nullptr) return;
  release_lease(*s, *l, key_, holder, clock_->now());
}

Result<SensingLeaseHold, SensingLeaseError> acquire_sensing_lease(const std::shared_ptr<SensingState>& s,
                                                                   const std::shared_ptr<LeaseState>& leases,
                                                                   Clock& clock, const SensingInterest& interest,
                                                                   NodeId provider, WideDuration interval) {
  LeaseState& l = *leases;
  const WideDuration ttl = s->settings().soft_state_ttl;
  // The installation checks these too; a joining holder installs nothing,
  // so they are checked first for every holder.
  if (!s->settings().enabled) return err(SensingLeaseError::of(SensingLeaseError::Kind::CoalescingDisabled));
  if (interval.is_zero() || interval > ttl) return err(SensingLeaseError::out_of_bounds(interval, ttl));
  const LeaseKey key = LeaseKey::of_provider(provider, interest.audience, interest.digest());
  const Instant now = clock.now();
  // An interest scoped to this node's org is held for the org: it names its
  // provider exactly and is authored only under current org authority.
  const std::optional<ByteArray<32>> org_id = s->port().adopted_org();
  const bool org_derived = org_id && org_audience(*org_id).bytes == interest.audience;
  std::optional<LeaseOrgMaterial> material;
  std::unique_lock<SensingMutex> org_lock;
  if (org_derived) {
    if (!interest.selector.same_as(SensingSelector::of_node(provider))) {
      return err(SensingLeaseError::of(SensingLeaseError::Kind::OrgAudienceUnauthored));
    }
    // Captured before the locks are taken; the installation checks it once more just before it
    // writes the row.
    material = org_lease_material(*s, interest.audience);
    if (!material) return err(SensingLeaseError::of(SensingLeaseError::Kind::OrgAudienceUnauthored));
    // Held until return, so the installation and the sending of its plan stay together for an
    // organization lease.
    org_lock = std::unique_lock(l.org_mu);
  }
  const LeaseOrgMaterial* org = material ? &*material : nullptr;
  // Covers lookup, installation and registry update as one step; otherwise two first holders could
  // both create the lease.
  std::lock_guard mutation(l.mutation_mu);
  // Ids count upwards and 0 marks an empty hold. With a limit of 8 and last_holder at 7, id 8 is
  // still given and the next caller is refused.
  if (l.last_holder >= l.limits.holder_ids) return err(SensingLeaseError::of_bound(SensingLeaseError::BoundKind::HolderIds));
  const std::optional<LeaseSnapshot> existing = l.registry.lookup(key);
  if (existing) {
    if (existing->holder_count >= l.limits.live_holders) {
      return err(SensingLeaseError::of_bound(SensingLeaseError::BoundKind::LiveHolders));
    }
    const uint64_t holder = l.last_holder + 1;
    // Only a faster holder touches the row: on a 2 s lease, joining at 5 s installs nothing, while
    // joining at 1 s installs 1 s.
    if (interval < existing->cadence) {
      auto plan = install_lease(*s, l, true, provider, LeaseChange::reg(existing->interest, interval), now, org,
                                org_derived);
      if (!plan.ok()) {
        // The lease keeps its holders and cadence; a split row is put back.
        if (plan.error().partitioned) {
          if (auto restored = restore_cadence(*s, l, key, *existing, now, org, org_derived)) {
            send_lease_plan(*s, *restored, org);
          }
        }
        return err(plan.error().error);
      }
      send_lease_plan(*s, *plan, org);
    }
    l.registry.join(key, {holder, interval});
    // Advanced only after success, so a refused caller uses up no id.
    l.last_holder = holder;
    return SensingLeaseHold(s, leases, &clock, key, holder);
  }
  if (l.registry.size() >= l.limits.distinct_leases) {
    return err(SensingLeaseError::of_bound(SensingLeaseError::BoundKind::DistinctLeases));
  }
  auto shared = std::make_shared<const SensingInterest>(interest);
  auto plan = install_lease(*s, l, true, provider, LeaseChange::reg(shared, interval), now, org, org_derived);
  if (!plan.ok()) return err(plan.error().error);
  send_lease_plan(*s, *plan, org);
  const uint64_t holder = l.last_holder + 1;
  // Ties the refresh and the selector to this record, so one created later under the same key has
  // a different token.
  const uint64_t token = ++l.last_token;
  l.last_holder = holder;
  LeaseRecord record;
  record.cadence = interval;
  record.interest = shared;
  record.holders[holder] = {holder, interval};
  record.token = token;
  record.org_derived = org_derived;
  if (org_derived) record.selector = register_lease_selector(*s, interest, token);
  l.registry.create(key, std::move(record));
  // A third of the ttl: two refreshes may be lost before the row lapses.
  const WideDuration third = WideDuration::from_runtime(ttl.to_runtime() / 3);
  // A ttl of 30 s gives a refresh at 10 s. A ttl too small to divide, such as 2 ticks, would give
  // zero, so the whole ttl is used.
  schedule_refresh(*s, l, key, token, third.is_zero() ? ttl : third, ScheduleMode::Regular, std::nullopt, now);
  return SensingLeaseHold(s, leases, &clock, key, holder);
}

}  // namespace zev
