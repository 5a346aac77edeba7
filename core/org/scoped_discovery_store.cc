/*
 * Keeps the latest announcement per audience and provider, together with indexes that answer which
 * providers offer a capability and when the next record lapses. Writes go through upsert, the
 * expiry sweep or floor retraction; each collects the digests it touched and passes them to
 * record_changes, which moves the generations and fills the two change logs. A record can be held
 * without being indexed, as a tombstone or after retraction, and it then still blocks older
 * versions and counts toward capacity. Index and unindex keep the lookup maps in step, so records
 * must not enter or leave those maps by another path.
 */
#include "core/org/scoped_discovery_store.h"

#include <algorithm>

#include "platform/le_codec.h"
#include "platform/log.h"
#include "platform/log_targets.h"

namespace zev {

ByteArray<ScopedAudience::kSize> ScopedAudience::encode() const {
  ByteArray<kSize> out{};
  out[0] = static_cast<uint8_t>(kind);
  std::copy(scope.begin(), scope.end(), out.begin() + 1);
  std::copy(audience_handle.begin(), audience_handle.end(), out.begin() + 33);
  return out;
}

std::strong_ordering operator<=>(const ScopedAudience& a, const ScopedAudience& b) {
  if (auto c = a.kind <=> b.kind; c != 0) return c;
  // All Local audiences compare equal whatever their other bytes hold, so as map keys they would
  // share one entry.
  if (a.kind == ScopedAudienceKind::Local) return std::strong_ordering::equal;
  if (auto c = a.scope <=> b.scope; c != 0) return c;
  return a.audience_handle <=> b.audience_handle;
}

ByteArray<ScopedRecordKey::kSize> ScopedRecordKey::encode() const {
  ByteArray<kSize> out{};
  const auto a = audience.encode();
  std::copy(a.begin(), a.end(), out.begin());
  std::copy(provider.bytes.begin(), provider.bytes.end(), out.begin() + ScopedAudience::kSize);
  return out;
}

ScopedRecordKey ScopedRecordKey::decode(std::span<const uint8_t, kSize> b) {
  ScopedRecordKey k;
  k.audience.kind = static_cast<ScopedAudienceKind>(b[0]);
  std::copy_n(b.begin() + 1, 32, k.audience.scope.begin());
  std::copy_n(b.begin() + 33, 32, k.audience.audience_handle.begin());
  std::copy_n(b.begin() + 65, 32, k.provider.bytes.begin());
  return k;
}

std::strong_ordering operator<=>(const ScopedRecordKey& a, const ScopedRecordKey& b) {
  if (auto c = a.audience <=> b.audience; c != 0) return c;
  return a.provider.bytes <=> b.provider.bytes;
}

std::string_view debug_name(ScopedIngestOutcome o) {
  switch (o) {
    case ScopedIngestOutcome::Inserted: return "Inserted";
    case ScopedIngestOutcome::Updated: return "Updated";
    case ScopedIngestOutcome::Stale: return "Stale";
    case ScopedIngestOutcome::RejectedPublic: return "RejectedPublic";
    case ScopedIngestOutcome::AtCapacity: return "AtCapacity";
    case ScopedIngestOutcome::TooManyDeclarations: return "TooManyDeclarations";
  }
  return "?";
}

ByteArray<ScopedProviderView::kSize> ScopedProviderView::encode() const {
  ByteArray<kSize> out{};
  std::copy(provider.bytes.begin(), provider.bytes.end(), out.begin());
  std::copy(org.begin(), org.end(), out.begin() + 32);
  le::store64(out.data() + 64, expires_at);
  le::store64(out.data() + 72, announcement_version);
  return out;
}

ScopedProviderView ScopedProviderView::decode(std::span<const uint8_t, kSize> b) {
  ScopedProviderView v;
  std::copy_n(b.begin(), 32, v.provider.bytes.begin());
  std::copy_n(b.begin() + 32, 32, v.org.begin());
  v.expires_at = le::load64(b.data() + 64);
  v.announcement_version = le::load64(b.data() + 72);
  return v;
}

// Resync absorbs whatever follows until the log is taken. With 200 digests pending, 60 new
// distinct ones make 260, over the limit of 256, and the set is dropped in favour of Resync.
void PrivateDiscoveryDrain::merge(const std::set<CapabilityDigest>& list) {
  if (list.empty() || kind == Kind::Resync) return;
  digests.insert(list.begin(), list.end());
  kind = Kind::Changes;
  if (digests.size() > kMaxChanges) {
    kind = Kind::Resync;
    digests.clear();
  }
}

// The key must not be indexed already: a second call would raise the deadline count again without
// releasing the old one. Callers pass a new key or unindex first.
void ScopedDiscoveryStore::index(const ScopedRecordKey& key, const ScopedRecord& record,
                                 std::vector<CapabilityDigest> digests, Changes& changes) {
  const bool owner = key.audience.kind == ScopedAudienceKind::Owner;
  for (const CapabilityDigest& d : digests) {
    changes.all.insert(d);
    if (owner) {
      changes.owner.insert(d);
      // Only Owner keys get a by-digest index; Granted lookups walk the keys of their audience
      // instead.
      owner_keys_by_digest_[d].insert(key);
    }
  }
  digests_by_key_[key] = std::move(digests);
  keys_by_provider_[key.provider].insert(key);
  deadline_by_key_[key] = record.expires_at;
  ++deadlines_[record.expires_at];
}

// Works from the indexes alone and never reads the record, so it gives the same result whether the
// record's descriptor is still there or already reset. A second call for the same key changes
// nothing.
bool ScopedDiscoveryStore::unindex(const ScopedRecordKey& key, Changes& changes) {
  auto it = digests_by_key_.find(key);
  if (it == digests_by_key_.end()) return false;
  const bool owner = key.audience.kind == ScopedAudienceKind::Owner;
  for (const CapabilityDigest& d : it->second) {
    changes.all.insert(d);
    if (!owner) continue;
    changes.owner.insert(d);
    auto by = owner_keys_by_digest_.find(d);
    if (by == owner_keys_by_digest_.end()) continue;
    by->second.erase(key);
    if (by->second.empty()) owner_keys_by_digest_.erase(by);
  }
  digests_by_key_.erase(it);
  if (auto p = keys_by_provider_.find(key.provider); p != keys_by_provider_.end()) {
    p->second.erase(key);
    if (p->second.empty()) keys_by_provider_.erase(p);
  }
  if (auto d = deadline_by_key_.find(key); d != deadline_by_key_.end()) {
    auto count = deadlines_.find(d->second);
    // Several keys can share one expiry, so the entry goes only with its last key; otherwise
    // earliest_deadline would report a time at which nothing lapses.
    if (count != deadlines_.end() && --count->second == 0) deadlines_.erase(count);
    deadline_by_key_.erase(d);
  }
  return true;
}

void ScopedDiscoveryStore::erase_record(std::map<ScopedRecordKey, ScopedRecord>::iterator it,
                                        Changes& changes) {
  unindex(it->first, changes);
  if (auto c = audience_counts_.find(it->first.audience); c != audience_counts_.end()) {
    if (--c->second == 0) audience_counts_.erase(c);
  }
  // Must come last: the key passed to unindex and the audience looked up above live inside this
  // map node.
  records_.erase(it);
}

uint64_t ScopedDiscoveryStore::prune(uint64_t now, Changes& changes) {
  uint64_t tombstoned = 0;
  for (auto it = records_.begin(); it != records_.end();) {
    ScopedRecord& r = it->second;
    // A record with expires_at 100 and retain_until 150 becomes a tombstone at 100 and is removed
    // at 150. If both are 100, one pass does both and still counts it as tombstoned.
    if (r.descriptor && now >= r.expires_at) {
      r.descriptor.reset();
      unindex(it->first, changes);
      ++tombstoned;
    }
    if (now >= r.retain_until) {
      // The iterator steps forward before the erase, which invalidates only the erased node.
      erase_record(it++, changes);
      continue;
    }
    ++it;
  }
  return tombstoned;
}

void ScopedDiscoveryStore::evict_uninstalled(size_t cap, const ConsumerGrantMap* installed,
                                             Changes& changes) {
  auto evictable = [installed](const ScopedRecordKey& key) {
    if (key.audience.kind != ScopedAudienceKind::Granted) return false;
    return installed == nullptr || !installed->contains(key.audience.scope);
  };
  // The first pass takes records without a descriptor, the second those that have one, so live
  // offers go only if removing tombstones did not free enough room.
  for (const bool tombstones : {true, false}) {
    for (auto it = records_.begin(); it != records_.end() && records_.size() >= cap;) {
      if (evictable(it->first) && it->second.descriptor.has_value() != tombstones) {
        erase_record(it++, changes);
        continue;
      }
      ++it;
    }
  }
}

// A known key is replaced in place and skips the capacity checks, as the record count stays the
// same. A new key must fit both the store and its audience. Digests must arrive sorted, because
// providers searches them by bisection.
ScopedIngestOutcome ScopedDiscoveryStore::upsert(ScopedRecord record,
                                                 std::vector<CapabilityDigest> digests,
                                                 uint64_t now, const ConsumerGrantMap* installed) {
  if (digests.size() > kMaxDigests) return ScopedIngestOutcome::TooManyDeclarations;
  if (record.audience.kind == ScopedAudienceKind::Local) return ScopedIngestOutcome::RejectedPublic;
  const ScopedRecordKey key = record.key();
  Changes changes;

  if (auto it = records_.find(key); it != records_.end()) {
    ScopedRecord& held = it->second;
    // Equal versions are stale too, and a tombstone or a retracted record is held to the same
    // rule: after version 7, only 8 or higher gets in.
    if (record.announcement_version <= held.announcement_version) return ScopedIngestOutcome::Stale;
    // Both the old and the new digests end up in the changes, so readers learn of capabilities the
    // provider no longer offers.
    unindex(key, changes);
    // A newer version with a shorter expiry must not shorten the retention, or an earlier
    // announcement that is still unexpired could return once the key is gone. Read this from the
    // held record before it is overwritten.
    record.retain_until = std::max(held.retain_until, record.expires_at);
    held = std::move(record);
    index(key, held, std::move(digests), changes);
    record_changes(changes.all, changes.owner);
    return ScopedIngestOutcome::Updated;
  }

  // Used for refusals at capacity as well, since pruning and eviction may already have removed
  // offers that readers must hear about.
  auto finish = [&](ScopedIngestOutcome outcome) {
    record_changes(changes.all, changes.owner);
    return outcome;
  };
  // The cap is compared with the count of all records, so Granted ones stop at 7,168 and the last
  // 1,024 places remain for Owner records.
  const size_t cap = key.audience.kind == ScopedAudienceKind::Owner ? kOwnerCapacity
                                                                    : kGrantedCapacity;
  if (records_.size() >= cap) {
    prune(now, changes);
    if (records_.size() >= cap) evict_uninstalled(cap, installed, changes);
    if (records_.size() >= cap) return finish(ScopedIngestOutcome::AtCapacity);
  }
  // A full audience is only pruned; eviction is not tried for it.
  if (audience_count(key.audience) >= kPerAudience) {
    prune(now, changes);
    if (audience_count(key.audience) >= kPerAudience) {
      return finish(ScopedIngestOutcome::AtCapacity);
    }
  }
  record.retain_until = record.expires_at;
  auto [it, inserted] = records_.emplace(key, std::move(record));
  ++audience_counts_[key.audience];
  index(key, it->second, std::move(digests), changes);
  return finish(ScopedIngestOutcome::Inserted);
}

uint64_t ScopedDiscoveryStore::scoped_expiry_sweep_step(uint64_t now) {
  Changes changes;
  const uint64_t tombstoned = prune(now, changes);
  record_changes(changes.all, changes.owner);
  return tombstoned;
}

uint64_t ScopedDiscoveryStore::retract_scoped_below_floors(std::span<const RaisedFloor> floors) {
  // Keys are collected first because unindex edits the provider sets being walked here; the set
  // also counts a key once when several floors match it.
  std::set<ScopedRecordKey> retracted;
  for (const RaisedFloor& f : floors) {
    auto p = keys_by_provider_.find(f.member);
    if (p == keys_by_provider_.end()) continue;
    for (const ScopedRecordKey& key : p->second) {
      const ScopedRecord* r = find(key);
      // With a floor of 5, generation 4 is retracted and generation 5 stays.
      if (r && r->descriptor && r->org == f.org && r->cert_generation < f.floor) {
        retracted.insert(key);
      }
    }
  }
  Changes changes;
  for (const ScopedRecordKey& key : retracted) unindex(key, changes);
  record_changes(changes.all, changes.owner);
  return retracted.size();
}

// Counts normally up to UINT64_MAX - 2, then jumps to UINT64_MAX and stays there. From then on the
// number no longer shows new changes, which is what the fence signals; either generation can set
// it, and the error is logged once.
void ScopedDiscoveryStore::advance(uint64_t& generation) {
  if (generation < UINT64_MAX - 2) {
    ++generation;
    return;
  }
  generation = UINT64_MAX;
  if (fenced_) return;
  fenced_ = true;
  ZEV_LOG_ERROR(kLogOrgScopedStore,
                "org scoped discovery: change-generation space exhausted; private discovery is "
                "fenced rather than reusing a generation identity");
}

// An empty list leaves its generation and log untouched, so a write that altered no offers wakes
// no reader.
void ScopedDiscoveryStore::record_changes(const std::set<CapabilityDigest>& all_audiences,
                                          const std::set<CapabilityDigest>& owner_audience) {
  if (!all_audiences.empty()) {
    advance(generation_a_);
    log_a_.merge(all_audiences);
  }
  if (!owner_audience.empty()) {
    advance(generation_b_);
    log_b_.merge(owner_audience);
  }
}

// Taking a log resets it to Empty, so each batch reaches a single caller.
PrivateDiscoveryDrain ScopedDiscoveryStore::take_changes(ScopedChangeLog log) {
  PrivateDiscoveryDrain& d = log == ScopedChangeLog::AllAudiences ? log_a_ : log_b_;
  return std::exchange(d, PrivateDiscoveryDrain{});
}

void ScopedDiscoveryStore::force_resync(ScopedChangeLog log) {
  PrivateDiscoveryDrain& d = log == ScopedChangeLog::AllAudiences ? log_a_ : log_b_;
  d = PrivateDiscoveryDrain{PrivateDiscoveryDrain::Kind::Resync, {}};
}

// Tombstones and retracted records have no deadline here, so a time at which only their retention
// ends is not reported.
std::optional<uint64_t> ScopedDiscoveryStore::earliest_deadline() const {
  if (deadlines_.empty()) return std::nullopt;
  return deadlines_.begin()->first;
}

// The pointer stays valid until the record is erased, but an update rewrites the record in place,
// so do not use it after releasing the lock.
const ScopedRecord* ScopedDiscoveryStore::find(const ScopedRecordKey& key) const {
  auto it = records_.find(key);
  return it == records_.end() ? nullptr : &it->second;
}

const std::vector<CapabilityDigest>* ScopedDiscoveryStore::indexed_digests(
    const ScopedRecordKey& key) const {
  auto it = digests_by_key_.find(key);
  return it == digests_by_key_.end() ? nullptr : &it->second;
}

uint64_t ScopedDiscoveryStore::audience_count(const ScopedAudience& audience) const {
  auto it = audience_counts_.find(audience);
  return it == audience_counts_.end() ? 0 : it->second;
}

std::vector<ScopedProviderView> ScopedDiscoveryStore::providers(const AudienceSelector& selector,
                                                                uint64_t now,
                                                                const FloorMap* floors) const {
  std::map<EntityId, ScopedProviderView> best;
  auto consider = [&](const ScopedRecordKey& key) {
    const ScopedRecord* r = find(key);
    if (r == nullptr || !r->live_at(now)) return;
    // Applied at read time too, so a record below its floor stays hidden even if no retraction has
    // run for it.
    if (floors && floor_of(*floors, r->org, r->provider) > r->cert_generation) return;
    ScopedProviderView v{r->provider, r->org, r->expires_at, r->announcement_version};
    auto [it, fresh] = best.emplace(r->provider, v);
    if (!fresh && v.announcement_version > it->second.announcement_version) it->second = v;
  };
  ScopedAudience audience{static_cast<ScopedAudienceKind>(selector.kind), selector.scope,
                          selector.audience_handle};
  if (audience.kind == ScopedAudienceKind::Owner) {
    auto by = owner_keys_by_digest_.find(selector.capability_digest);
    if (by != owner_keys_by_digest_.end()) {
      for (const ScopedRecordKey& key : by->second) {
        // The digest index spans all Owner audiences, so keys of another scope or handle are
        // skipped.
        if (key.audience == audience) consider(key);
      }
    }
  } else if (audience.kind == ScopedAudienceKind::Granted) {
    // Keys sort by audience and then provider, so starting from the all-zero provider id visits
    // one audience as a contiguous run.
    for (auto it = digests_by_key_.lower_bound(ScopedRecordKey{audience, EntityId{}});
         it != digests_by_key_.end() && it->first.audience == audience; ++it) {
      if (std::binary_search(it->second.begin(), it->second.end(), selector.capability_digest)) {
        consider(it->first);
      }
    }
  }
  std::vector<ScopedProviderView> out;
  out.reserve(best.size());
  for (auto& [provider, view] : best) out.push_back(view);
  return out;
}

}  // namespace zev
