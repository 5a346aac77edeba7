/*
 * Keeps the rows of held interests and, beside them, a count of rows per holder, so the cap check
 * needs no scan. The two must move together: each path that removes a holder lowers its count, and
 * a row left without holders is erased. Upserts, releases and sweeps recompute the row's cadence
 * from its live holders, store it and report how it moved. Releases over many rows gather the keys
 * first and then work through them.
 */
#include "core/sensing/sensing_table.h"

namespace zev {

namespace {

// A lapsed holder stays in its row until a sweep or release, so liveness is tested here. With 5 s
// and 2 s live and 1 s lapsed the result is 2 s; with nobody live it is empty.
std::optional<WideDuration> smallest_live_interval(const SensingRow& row, Instant now, bool local_only) {
  std::optional<WideDuration> best;
  for (const auto& [id, entry] : row.holders) {
    if (!entry.live_at(now) || (local_only && !id.is_local())) continue;
    if (!best || entry.interval < *best) best = entry.interval;
  }
  return best;
}

// Empty against empty is Unchanged, so a row already idle does not report Idle a second time.
CadenceChange compare_cadence(const std::optional<WideDuration>& stored, const std::optional<WideDuration>& next) {
  if (stored == next) return CadenceChange::unchanged();
  if (!next) return CadenceChange::idle();
  return CadenceChange::changed(*next);
}

}  // namespace

std::string HolderRefusal::message() const {
  if (kind == Kind::BelowFloor) return "interval below the provider's floor of " + format_duration(floor);
  return "holder is at its interest cap";
}

// The pointer stays valid until that row is erased; adding or erasing other rows does not move it.
const SensingRow* SensingTable::interest(const SensingKey& key) const {
  auto it = rows_.find(key);
  return it == rows_.end() ? nullptr : &it->second;
}

SensingRow* SensingTable::interest_mut(const SensingKey& key) {
  auto it = rows_.find(key);
  return it == rows_.end() ? nullptr : &it->second;
}

uint64_t SensingTable::holder_row_count(HolderId holder) const {
  auto it = holder_rows_.find(holder);
  return it == holder_rows_.end() ? 0 : it->second;
}

CadenceChange SensingTable::refresh_cadence(SensingRow& row, Instant now) {
  std::optional<WideDuration> next = smallest_live_interval(row, now, false);
  CadenceChange change = compare_cadence(row.cadence, next);
  row.cadence = next;
  return change;
}

void SensingTable::drop_holder_count(HolderId holder) {
  auto it = holder_rows_.find(holder);
  if (it == holder_rows_.end()) return;
  // Entries at zero are erased, so the map lists only holders that are in some row.
  if (--it->second == 0) holder_rows_.erase(it);
}

// The iterator must not be used after the call, since the row may be gone. A holder that is not in
// the row leaves the counts alone, but the cadence is still recomputed, so the reported change can
// stem from another holder's lapse.
CadenceChange SensingTable::release_holder(std::map<SensingKey, SensingRow>::iterator it, HolderId holder,
                                           Instant now) {
  SensingRow& row = it->second;
  if (row.holders.erase(holder) != 0) drop_holder_count(holder);
  CadenceChange change = refresh_cadence(row, now);
  if (row.holders.empty()) rows_.erase(it);
  return change;
}

Result<CadenceChange, HolderRefusal> SensingTable::upsert_holder(const SensingKey& key, HolderId holder,
                                                                 WideDuration interval, WideDuration ttl,
                                                                 const ByteArray<32>& audience, Instant now) {
  auto it = rows_.find(key);
  // Both refusals come before the first write, so a refused call leaves the rows and counts
  // untouched.
  if (it != rows_.end() && it->second.floor && interval < *it->second.floor) {
    return err(HolderRefusal{HolderRefusal::Kind::BelowFloor, *it->second.floor});
  }
  // Taken before the write below, after which the holder would look known. A renewal skips the
  // cap: with a cap of 512, a holder in 512 rows can renew each of them but not enter a 513th.
  const bool is_new = it == rows_.end() || !it->second.holders.contains(holder);
  if (is_new && holder_row_count(holder) >= max_interests_per_peer_) {
    return err(HolderRefusal{HolderRefusal::Kind::AtHolderCap, {}});
  }
  if (it == rows_.end()) it = rows_.emplace(key, SensingRow{}).first;
  it->second.holders[holder] = HolderEntry{audience, interval, ttl, saturating_add(now, ttl.to_runtime())};
  if (is_new) ++holder_rows_[holder];
  return refresh_cadence(it->second, now);
}

FloorEviction SensingTable::apply_floor(const SensingKey& key, WideDuration floor, Instant now) {
  FloorEviction out;
  auto it = rows_.find(key);
  // Without a row the floor is not kept; a row created later starts with none.
  if (it == rows_.end()) return out;
  SensingRow& row = it->second;
  row.floor = floor;
  for (auto h = row.holders.begin(); h != row.holders.end();) {
    if (h->second.interval < floor) {
      out.evicted.push_back(h->first);
      drop_holder_count(h->first);
      h = row.holders.erase(h);
    } else {
      ++h;
    }
  }
  // Compared but not stored. With holders at 2 s and 6 s and a floor of 5 s, the 2 s holder goes
  // and Changed with 6 s is reported, while the row still says 2 s; the next recomputation reports
  // the change again.
  out.change = compare_cadence(row.cadence, smallest_live_interval(row, now, false));
  if (row.holders.empty()) rows_.erase(it);
  return out;
}

std::vector<KeyChange> SensingTable::release_from(const std::vector<SensingKey>& keys, HolderId holder,
                                                  Instant now) {
  std::vector<KeyChange> out;
  for (const SensingKey& key : keys) {
    auto it = rows_.find(key);
    if (it == rows_.end()) continue;
    CadenceChange change = release_holder(it, holder, now);
    // Rows whose cadence did not move are left out, so the result is not a list of every row the
    // holder left.
    if (change.kind != CadenceChange::Kind::Unchanged) out.push_back({key, change});
  }
  return out;
}

std::vector<KeyChange> SensingTable::scan_interests(const Digest256& interest_digest, std::optional<NodeId> provider,
                                                    HolderId holder, Instant now) {
  // Keys are copied first because a release can erase the row, which would invalidate the iterator
  // of this loop.
  std::vector<SensingKey> keys;
  for (const auto& [key, row] : rows_) {
    if (key.interest_digest != interest_digest) continue;
    if (provider && key.node != *provider) continue;
    if (row.holders.contains(holder)) keys.push_back(key);
  }
  return release_from(keys, holder, now);
}

std::vector<KeyChange> SensingTable::collect_for_peer(NodeId peer, Instant now) {
  const HolderId holder = HolderId::peer(peer);
  std::vector<SensingKey> keys;
  for (const auto& [key, row] : rows_) {
    if (row.holders.contains(holder)) keys.push_back(key);
  }
  return release_from(keys, holder, now);
}

std::vector<KeyChange> SensingTable::sweep(Instant now) {
  std::vector<KeyChange> out;
  for (auto it = rows_.begin(); it != rows_.end();) {
    SensingRow& row = it->second;
    bool lost = false;
    for (auto h = row.holders.begin(); h != row.holders.end();) {
      if (!h->second.live_at(now)) {
        drop_holder_count(h->first);
        h = row.holders.erase(h);
        lost = true;
      } else {
        ++h;
      }
    }
    // A row that lost nobody is not recomputed and keeps its stored cadence as it is.
    if (!lost) {
      ++it;
      continue;
    }
    CadenceChange change = refresh_cadence(row, now);
    // Reported before the erase below, which destroys the key that is copied here.
    if (change.kind != CadenceChange::Kind::Unchanged) out.push_back({it->first, change});
    it = row.holders.empty() ? rows_.erase(it) : std::next(it);
  }
  return out;
}

// Returns each holder the row had, lapsed ones included, and reports no cadence change.
std::vector<HolderId> SensingTable::remove_interest(const SensingKey& key) {
  std::vector<HolderId> out;
  auto it = rows_.find(key);
  if (it == rows_.end()) return out;
  for (const auto& [id, entry] : it->second.holders) {
    out.push_back(id);
    drop_holder_count(id);
  }
  rows_.erase(it);
  return out;
}

// Lists the holders live at `now`, in HolderId order; an unknown key gives an empty list.
std::vector<HolderId> SensingTable::holders_since(const SensingKey& key, Instant now) const {
  std::vector<HolderId> out;
  if (const SensingRow* row = interest(key)) {
    for (const auto& [id, entry] : row->holders) {
      if (entry.live_at(now)) out.push_back(id);
    }
  }
  return out;
}

// Returns a copy, and also for a holder that has lapsed but was not swept; callers that need a
// live one must check live_at.
std::optional<HolderEntry> SensingTable::find_holder(const SensingKey& key, HolderId holder) const {
  const SensingRow* row = interest(key);
  if (row == nullptr) return std::nullopt;
  auto it = row->holders.find(holder);
  if (it == row->holders.end()) return std::nullopt;
  return it->second;
}

// Works from the holders rather than the stored cadence, so a lapse counts even before the sweep.
std::optional<WideDuration> SensingTable::live_cadence(const SensingKey& key, Instant now) const {
  const SensingRow* row = interest(key);
  return row == nullptr ? std::nullopt : smallest_live_interval(*row, now, false);
}

std::optional<WideDuration> SensingTable::live_local_cadence(const SensingKey& key, Instant now) const {
  const SensingRow* row = interest(key);
  return row == nullptr ? std::nullopt : smallest_live_interval(*row, now, true);
}

// Holders evicted by the old floor do not come back; they have to be upserted again.
void SensingTable::clear_floors(NodeId provider) {
  for (auto& [key, row] : rows_) {
    if (key.node == provider) row.floor.reset();
  }
}

}  // namespace zev
