/*
 * Decides, when a lease loses a holder, whether its provider needs a longer cadence, a withdrawal
 * or nothing. One lock guards the map, and a single helper makes the decision, so the query that
 * changes nothing and the removal itself follow the same rules. A change carries its own reference
 * to the interest, so it stays usable after the record is erased.
 */
#include "core/sensing/lease_registry.h"

#include <mutex>

namespace zev {

namespace {

// The smallest interval among the holders other than `except`.
std::optional<WideDuration> smallest_interval(const LeaseRecord& r, std::optional<uint64_t> except) {
  // Stays empty when no remaining holder named an interval.
  std::optional<WideDuration> out;
  for (const auto& [id, h] : r.holders) {
    if (except && id == *except) continue;
    if (h.interval && (!out || *h.interval < *out)) out = h.interval;
  }
  return out;
}

LeaseChange preview(const std::map<LeaseKey, LeaseRecord>& records, const LeaseKey& key, uint64_t holder) {
  auto it = records.find(key);
  if (it == records.end() || !it->second.holders.contains(holder)) return LeaseChange::unchanged();
  const LeaseRecord& r = it->second;
  if (r.holders.size() == 1) return LeaseChange::withdraw(r.interest);
  // Removing the only 5 s holder at a 5 s cadence may leave 20 s as the smallest, so the change
  // asks for 20 s. A second 5 s holder, or survivors without an interval, leave the cadence alone.
  const std::optional<WideDuration> surviving = smallest_interval(r, holder);
  if (surviving && *surviving > r.cadence) return LeaseChange::reg(r.interest, *surviving);
  return LeaseChange::unchanged();
}

}  // namespace

std::optional<LeaseSnapshot> LeaseRegistry::lookup(const LeaseKey& key) const {
  std::lock_guard lock(mu_);
  auto it = records_.find(key);
  if (it == records_.end()) return std::nullopt;
  const LeaseRecord& r = it->second;
  return LeaseSnapshot{r.cadence, r.interest, r.token, r.holders.size(), r.org_derived, r.selector};
}

LeaseChange LeaseRegistry::remove_holder(const LeaseKey& key, uint64_t holder) {
  std::lock_guard lock(mu_);
  // Computed before the erase, because the preview reports Unchanged for a holder the record no
  // longer lists.
  LeaseChange change = preview(records_, key, holder);
  auto it = records_.find(key);
  if (it == records_.end()) return change;
  it->second.holders.erase(holder);
  if (change.kind == LeaseChange::Kind::Withdraw) {
    records_.erase(it);
  } else if (change.kind == LeaseChange::Kind::Register) {
    it->second.cadence = change.cadence;
  }
  return change;
}

LeaseChange LeaseRegistry::surviving_cadence(const LeaseKey& key, uint64_t holder) const {
  std::lock_guard lock(mu_);
  return preview(records_, key, holder);
}

bool LeaseRegistry::holds(const LeaseKey& key, uint64_t holder) const {
  std::lock_guard lock(mu_);
  auto it = records_.find(key);
  return it != records_.end() && it->second.holders.contains(holder);
}

bool LeaseRegistry::create(const LeaseKey& key, LeaseRecord record) {
  std::lock_guard lock(mu_);
  // An existing record stays as it is.
  return records_.emplace(key, std::move(record)).second;
}

bool LeaseRegistry::join(const LeaseKey& key, LeaseHolderEntry holder) {
  std::lock_guard lock(mu_);
  auto it = records_.find(key);
  if (it == records_.end()) return false;
  if (holder.interval && *holder.interval < it->second.cadence) it->second.cadence = *holder.interval;
  it->second.holders[holder.holder] = holder;
  return true;
}

size_t LeaseRegistry::erase(const LeaseKey& key) {
  std::lock_guard lock(mu_);
  auto it = records_.find(key);
  if (it == records_.end()) return 0;
  const size_t n = it->second.holders.size();
  records_.erase(it);
  return n;
}

size_t LeaseRegistry::size() const {
  std::lock_guard lock(mu_);
  return records_.size();
}

}  // namespace zev
