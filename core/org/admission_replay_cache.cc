/*
 * Remembers each admitted call by caller and call id until its retention time, so that a repeat
 * can be refused. check_and_insert first looks for the call id, then tests the caps from the
 * narrowest to the global one, pruning expired entries only when a cap is reached. entries_,
 * external_entries_ and org_counts_ mirror the contents of callers_ and must change with it. The
 * public methods take mu_; the prune helpers and remove_counts take no lock and rely on the caller
 * holding it.
 */
#include "core/org/admission_replay_cache.h"

#include "core/org/org_text.h"

namespace zev {

// Returns an empty string when the configuration is accepted, which create() tests for.
std::string check_admission_replay_config(const AdmissionReplayConfig& c) {
  if (c.max_entries == 0) return "replay max_entries must be > 0";
  if (c.max_entries_per_caller == 0) return "replay max_entries_per_caller must be > 0";
  if (c.max_entries_per_caller >= c.max_entries) {
    return fill_text("replay max_entries_per_caller ({}) must be < max_entries ({})",
                     {std::to_string(c.max_entries_per_caller), std::to_string(c.max_entries)});
  }
  if (c.max_entries_per_external_org == 0) {
    return "replay max_entries_per_external_org must be > 0";
  }
  if (c.owner_reserved_entries >= c.max_entries) {
    return fill_text(
        "replay owner_reserved_entries ({}) must be < max_entries ({}); a reserve at or above "
        "the global cap leaves external callers nothing",
        {std::to_string(c.owner_reserved_entries), std::to_string(c.max_entries)});
  }
  // The reserve is known to be below max_entries here, so the subtraction cannot wrap and the pool
  // is at least 1. With 100 entries and a reserve of 20 the pool is 80, and a per-org cap of 81 is
  // refused.
  const uint64_t pool = c.max_entries - c.owner_reserved_entries;
  if (c.max_entries_per_external_org > pool) {
    return fill_text(
        "replay max_entries_per_external_org ({}) must be <= the external pool ({} = "
        "max_entries - owner_reserved_entries)",
        {std::to_string(c.max_entries_per_external_org), std::to_string(pool)});
  }
  return {};
}

Result<std::unique_ptr<AdmissionReplayCache>, std::string> AdmissionReplayCache::create(
    const AdmissionReplayConfig& config) {
  std::string refusal = check_admission_replay_config(config);
  if (!refusal.empty()) return err(std::move(refusal));
  return std::unique_ptr<AdmissionReplayCache>(new AdmissionReplayCache(config));
}

// Adjusts the counters only; the caller must erase the entry itself, once per call. An org whose
// count reaches zero is dropped, so org_counts_ does not keep orgs without entries.
void AdmissionReplayCache::remove_counts(const Entry& e) {
  --entries_;
  auto it = org_counts_.find(e.org);
  if (it != org_counts_.end() && --it->second == 0) org_counts_.erase(it);
  if (e.external && external_entries_ > 0) --external_entries_;
}

void AdmissionReplayCache::prune_caller(const ByteArray<32>& caller, Instant now) {
  auto it = callers_.find(caller);
  if (it == callers_.end()) return;
  std::erase_if(it->second, [&](const auto& kv) {
    // An entry whose retain_until equals `now` has expired, matching the live test in
    // check_and_insert.
    if (kv.second.retain_until > now) return false;
    remove_counts(kv.second);
    return true;
  });
  if (it->second.empty()) callers_.erase(it);
}

void AdmissionReplayCache::prune_all(Instant now) {
  for (auto it = callers_.begin(); it != callers_.end();) {
    std::erase_if(it->second, [&](const auto& kv) {
      if (kv.second.retain_until > now) return false;
      remove_counts(kv.second);
      return true;
    });
    // Erasing invalidates the iterator, so the loop goes on from the one erase returns.
    it = it->second.empty() ? callers_.erase(it) : std::next(it);
  }
}

Status<OrgAdmissionRefusal> AdmissionReplayCache::check_and_insert(
    const ByteArray<32>& caller, const OrgId& acting_org, const OrgId& provider_org,
    uint64_t call_id, const ByteArray<32>& replay_key, Instant retain_until, Instant now) {
  std::lock_guard lock(mu_);
  const bool external = acting_org != provider_org;
  if (auto c = callers_.find(caller); c != callers_.end()) {
    if (auto e = c->second.find(call_id); e != c->second.end()) {
      Entry& entry = e->second;
      // A live entry refuses the call and is left as it was: the same key is a replay, another key
      // under the same call id a collision. Neither adds to the refusal counters, which cover
      // capacity only.
      if (entry.retain_until > now) {
        return err(entry.replay_key == replay_key ? OrgAdmissionRefusal::Replay
                                              : OrgAdmissionRefusal::CallIdCollision);
      }
      // An expired entry of the same org and side is reused in place. No count changes, so the
      // caps need no test.
      if (entry.org == acting_org && entry.external == external) {
        entry.retain_until = retain_until;
        entry.replay_key = replay_key;
        return {};
      }
      // The org or side differs, so the expired entry must go along with its old counts. If it
      // stayed, the emplace below would keep it and still raise the counters.
      prune_caller(caller, now);
    }
  }
  // Looks the caller up afresh each time, because prune_caller may have erased its map.
  auto caller_count = [&] {
    auto c = callers_.find(caller);
    return c == callers_.end() ? uint64_t{0} : c->second.size();
  };
  // Expired entries count until something prunes them, hence the second test. With a cap of 4 and
  // 4 entries, one of them expired, pruning leaves 3 and the call goes on.
  if (caller_count() >= config_.max_entries_per_caller) {
    prune_caller(caller, now);
    if (caller_count() >= config_.max_entries_per_caller) {
      ++refusals_.per_caller;
      return err(OrgAdmissionRefusal::PerCallerReplayCapacity);
    }
  }
  // Only external calls face these two caps, which keeps the reserve for the owner org: of 100
  // entries with 20 reserved, external ones stop at 80.
  if (external) {
    auto org_count = [&] {
      auto o = org_counts_.find(acting_org);
      return o == org_counts_.end() ? uint64_t{0} : o->second;
    };
    if (org_count() >= config_.max_entries_per_external_org) {
      prune_all(now);
      if (org_count() >= config_.max_entries_per_external_org) {
        ++refusals_.per_organization;
        return err(OrgAdmissionRefusal::PerOrganizationReplayCapacity);
      }
    }
    const uint64_t pool = config_.max_entries - config_.owner_reserved_entries;
    if (external_entries_ >= pool) {
      prune_all(now);
      if (external_entries_ >= pool) {
        ++refusals_.external_pool;
        return err(OrgAdmissionRefusal::ExternalPoolReplayCapacity);
      }
    }
  }
  if (entries_ >= config_.max_entries) {
    prune_all(now);
    if (entries_ >= config_.max_entries) {
      ++refusals_.provider;
      return err(OrgAdmissionRefusal::ReplayCapacity);
    }
  }
  callers_[caller].emplace(call_id, Entry{retain_until, replay_key, acting_org, external});
  ++entries_;
  // Owner calls are counted here too, although the per-org cap is tested for external ones only.
  ++org_counts_[acting_org];
  if (external) ++external_entries_;
  return {};
}

uint64_t AdmissionReplayCache::entries() const {
  std::lock_guard lock(mu_);
  // May include entries that have expired but are not yet pruned.
  return entries_;
}

uint64_t AdmissionReplayCache::external_entries() const {
  std::lock_guard lock(mu_);
  return external_entries_;
}

uint64_t AdmissionReplayCache::org_count(const OrgId& org) const {
  std::lock_guard lock(mu_);
  auto it = org_counts_.find(org);
  return it == org_counts_.end() ? 0 : it->second;
}

ReplayRefusalCounts AdmissionReplayCache::refusals() const {
  std::lock_guard lock(mu_);
  return refusals_;
}

}  // namespace zev
