/*
 * Tracks what each holder was last sent and decides who is due for a new sample. due_deliveries
 * lists nobody unless ensure_row has made the key's row, and it skips holders without a record
 * from ensure_holder_record. Pruning, refusal ageing and remove_row take state out again; the last
 * two let go of an origin's epoch only when no observation or refusal names that origin. No method
 * here locks these maps, and several return pointers into them, so the caller must hold the owning
 * lock for as long as it uses such a pointer.
 */
#include "core/sensing/delivery_state.h"

namespace zev {

Result<SensingSample, SensingSample::KeyMismatch> SensingSample::from_attestation(const SensingKey& key,
                                                                                  const SensingAttestation& a) {
  if (a.capability != key.capability) return err(KeyMismatch::Capability);
  if (a.interest_digest != key.interest_digest) return err(KeyMismatch::InterestDigest);
  SensingSample s;
  s.capability = key.capability;
  s.interest_digest = key.interest_digest;
  s.origin = a.origin;
  s.generation = a.generation;
  s.floor = a.floor;
  s.cadence = a.cadence;
  s.incarnation = a.incarnation;
  s.seq = a.seq;
  s.status = a.status;
  // The guard compares this digest to tell a repeat from a second, different attestation under the
  // same seq.
  s.digest = attestation_signing_digest(a);
  return s;
}

// Peers 7 and 9 get separate records, while local watchers 1 and 2 both map to id 0 and so share
// one.
SensingDelivery::RecordKey SensingDelivery::record_key(const SensingKey& key, HolderId holder) {
  return {key, holder.kind, holder.kind == HolderKind::Peer ? holder.id : 0};
}

DeliveryRow* SensingDelivery::row(const SensingKey& key) {
  auto it = rows_.find(key);
  return it == rows_.end() ? nullptr : &it->second;
}

std::pair<DeliveryRow*, bool> SensingDelivery::ensure_row(const SensingKey& key, WideDuration interval, Instant now) {
  auto it = rows_.find(key);
  // An existing row keeps its continuity, and the interval passed in is ignored.
  if (it != rows_.end()) return {&it->second, false};
  DeliveryRow r{SensingContinuity::created(interval, multiplier_, now), std::nullopt};
  return {&rows_.emplace(key, std::move(r)).first->second, true};
}

HolderDeliveryRecord* SensingDelivery::holder_delivery_record(const SensingKey& key, HolderId holder) {
  auto it = holder_records_.find(record_key(key, holder));
  return it == holder_records_.end() ? nullptr : &it->second;
}

std::pair<HolderDeliveryRecord*, bool> SensingDelivery::ensure_holder_record(const SensingKey& key, HolderId holder,
                                                                            Instant now) {
  HolderDeliveryRecord fresh;
  // Due at once, so the first admitted sample goes out. If a record already exists, try_emplace
  // leaves it as it was.
  fresh.next_due = now;
  auto [it, inserted] = holder_records_.try_emplace(record_key(key, holder), fresh);
  return {&it->second, inserted};
}

std::vector<DeliveryItem> SensingDelivery::due_deliveries(SensingTable& table, Instant now, const SensingSample& sample,
                                                          bool continuous) {
  std::vector<DeliveryItem> out;
  const SensingKey key = sample.key();
  DeliveryRow* r = row(key);
  if (r == nullptr) return out;
  // Admission comes before any change, so a refused sample leaves the row and the holder records
  // untouched. The row check above keeps samples of unknown keys from taking up guard entries.
  if (guard_.admit(sample.origin, sample.interest_digest, sample.incarnation, sample.seq, sample.digest) !=
      AttestationAdmission::Admit) {
    return out;
  }
  SensingAttestation observed;
  observed.incarnation = sample.incarnation;
  observed.generation = sample.generation;
  observed.status = sample.status;
  observed.cadence = sample.cadence;
  observed.seq = sample.seq;
  observed.floor = sample.floor;
  const ContinuityState state = r->continuity.observe(now, observed, continuous);
  SensingRow* table_row = table.interest_mut(key);
  if (table_row != nullptr) table_row->continuity = static_cast<uint8_t>(state);
  r->last_sample = sample;
  // Without a table row the continuity and last sample are still updated, but there are no holders
  // to list.
  if (table_row == nullptr) return out;
  for (const auto& [holder, entry] : table_row->holders) {
    if (!entry.live_at(now)) continue;
    HolderDeliveryRecord* rec = holder_delivery_record(key, holder);
    if (rec == nullptr) continue;
    // With an interval of 10 s and a delivery at 100, next_due is 110. A sample of the same status
    // at 105 is only marked suppressed; a changed status at 106 goes out at once and moves
    // next_due to 116. A fresh record holds kNothingDelivered, which differs from real statuses.
    if (rec->status != sample.status || now >= rec->next_due) {
      rec->status = sample.status;
      rec->last_delivered = std::pair{sample.incarnation, sample.seq};
      // Saturates so that a huge interval cannot wrap round to a time in the past.
      rec->next_due = saturating_add(now, entry.interval.to_runtime());
      rec->suppressed = false;
      out.push_back({holder, sample, state == ContinuityState::Live});
    } else {
      rec->suppressed = true;
    }
  }
  return out;
}

bool SensingDelivery::store_observation(const SensingKey& key, const SensingAttestation& a) {
  auto it = observations_.find(key);
  if (it != observations_.end()) {
    it->second = a;
    return true;
  }
  if (observations_.size() >= kMaxStoredKeys) return false;
  observations_.emplace(key, a);
  return true;
}

bool SensingDelivery::store_refusal(const SensingKey& key, const SensingAttestation& a, Instant now) {
  auto it = refusals_.find(key);
  if (it != refusals_.end()) {
    it->second = {a, now};
    return true;
  }
  if (refusals_.size() >= kMaxStoredKeys) return false;
  refusals_.emplace(key, StoredRefusal{a, now});
  return true;
}

const SensingAttestation* SensingDelivery::observation(const SensingKey& key) const {
  auto it = observations_.find(key);
  return it == observations_.end() ? nullptr : &it->second;
}

const StoredRefusal* SensingDelivery::refusal(const SensingKey& key) const {
  auto it = refusals_.find(key);
  return it == refusals_.end() ? nullptr : &it->second;
}

// Neither store is indexed by origin, so this scans both, up to 4096 entries each.
bool SensingDelivery::origin_still_stored(NodeId origin) const {
  for (const auto& [key, a] : observations_) {
    if (a.origin == origin) return true;
  }
  for (const auto& [key, r] : refusals_) {
    if (r.attestation.origin == origin) return true;
  }
  return false;
}

void SensingDelivery::prune_holder_records(const SensingTable& table, Instant now) {
  for (auto it = holder_records_.begin(); it != holder_records_.end();) {
    const auto& [key, kind, id] = it->first;
    bool live = false;
    if (const SensingRow* row = table.interest(key)) {
      for (const auto& [holder, entry] : row->holders) {
        // Local records carry id 0 rather than a real id, so local kinds are matched by kind
        // alone. If the table has no row for the key, the record is dropped.
        if (holder.kind == kind && (kind != HolderKind::Peer || holder.id == id) && entry.live_at(now)) {
          live = true;
          break;
        }
      }
    }
    it = live ? std::next(it) : holder_records_.erase(it);
  }
}

std::vector<std::pair<SensingKey, HolderId>> SensingDelivery::holder_records() const {
  std::vector<std::pair<SensingKey, HolderId>> out;
  for (const auto& [k, rec] : holder_records_) {
    out.emplace_back(std::get<0>(k), HolderId{std::get<1>(k), std::get<2>(k)});
  }
  return out;
}

std::vector<SensingKey> SensingDelivery::aged_refusals(Instant now, WideDuration ttl) const {
  std::vector<SensingKey> out;
  const Duration limit = ttl.to_runtime();
  for (const auto& [key, r] : refusals_) {
    // The clamp avoids a negative age. With a ttl of 30 s, a refusal that arrived at 70 is listed
    // from 100 on, since the limit itself counts as aged.
    const Duration age = r.arrived > now ? Duration::zero() : now - r.arrived;
    if (age >= limit) out.push_back(key);
  }
  return out;
}

void SensingDelivery::drop_refusals(const std::vector<SensingKey>& keys) {
  for (const SensingKey& key : keys) refusals_.erase(key);
  for (const SensingKey& key : keys) {
    // Checked after the erase, because a refusal still in the map would itself keep its origin's
    // epoch alive.
    if (!origin_still_stored(key.node)) origin_epochs_.erase(key.node);
  }
}

std::set<SensingKey> SensingDelivery::tracked_keys() const {
  // Refusals are not consulted, so a key known only by a refusal is absent.
  std::set<SensingKey> out;
  for (const auto& [key, a] : observations_) out.insert(key);
  for (const auto& [key, row] : rows_) out.insert(key);
  for (const auto& [key, c] : local_continuity_.records()) out.insert(key);
  for (const auto& [k, rec] : holder_records_) out.insert(std::get<0>(k));
  return out;
}

void SensingDelivery::remove_row(const SensingKey& key) {
  observations_.erase(key);
  rows_.erase(key);
  local_continuity_.remove(key);
  // Records sort by key first, so those of one key are adjacent. The search starts at the lowest
  // possible record, which requires LocalWatcher to order before the other holder kinds.
  auto first = holder_records_.lower_bound(RecordKey{key, HolderKind::LocalWatcher, 0});
  auto last = first;
  while (last != holder_records_.end() && std::get<0>(last->first) == key) ++last;
  holder_records_.erase(first, last);
  // The key's refusal is not removed here, and it can keep the epoch in place.
  if (!origin_still_stored(key.node)) origin_epochs_.erase(key.node);
}

}  // namespace zev
