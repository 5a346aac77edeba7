/*
 * Holds what the ingest remembers between events. A digest leads to a seen key, and each seen
 * shard pairs a queue in time order with a set of the same keys. The budget counts new origins in
 * fixed windows per peer and per node. The store keeps one entry per origin beside two ordered
 * indexes and a byte total, all changed together under one mutex. Functions ending in _locked rely
 * on the caller holding that table's mutex. Times are passed in, and expired entries linger until
 * something such as a sweep removes them.
 */
#include "core/announce/announcement_tables.h"

#include <algorithm>
#include <bit>

namespace zev {

// The slot count is rounded up to a power of two so that a mask can pick the slot: 1000 gives 1024
// slots and mask 1023, 0 gives one slot.
AnnouncementDigestCache::AnnouncementDigestCache(size_t slots, HashKey key)
    : key_(key), mask_(std::bit_ceil(std::max<size_t>(slots, 1)) - 1),
      slots_(std::make_unique<Slot[]>(mask_ + 1)) {}

uint64_t AnnouncementDigestCache::digest(NodeId from_node, ByteSpan event) const {
  SipHasher13 h(key_);
  h.write_u64(from_node);
  h.write(event.data(), event.size());
  h.write_u64(event.size());
  return h.finish();
}

std::optional<SeenAnnouncementKey> AnnouncementDigestCache::find(uint64_t digest) const {
  const size_t i = digest & mask_;
  std::lock_guard lock(lock_of(i));
  const Slot& s = slots_[i];
  // Digests with equal low bits share a slot, so the whole value is compared. The used flag keeps
  // an untouched slot from matching digest 0.
  if (!s.used || s.digest != digest) return std::nullopt;
  return s.key;
}

void AnnouncementDigestCache::record(uint64_t digest, const SeenAnnouncementKey& key) {
  const size_t i = digest & mask_;
  std::lock_guard lock(lock_of(i));
  slots_[i] = Slot{digest, true, key};
}

AnnouncementSeenTable::AnnouncementSeenTable(uint64_t capacity) {
  capacity = std::max<uint64_t>(capacity, 1);
  // A small table keeps one shard so its bound and its order are exact.
  const size_t shards = capacity >= 4096 ? 16 : 1;
  shard_mask_ = shards - 1;
  // Rounded up, so the total may pass the request a little: 5000 gives 16 shards of 313, 5008 keys
  // in all.
  per_shard_ = static_cast<size_t>((capacity + shards - 1) / shards);
  shards_ = std::make_unique<Shard[]>(shards);
}

AnnouncementSeenTable::Shard& AnnouncementSeenTable::shard_for(const SeenAnnouncementKey& key) const {
  return shards_[(hash_(key) >> 32) & shard_mask_];
}

void AnnouncementSeenTable::Shard::pop_front() {
  keys.erase(order.front().key);
  order.pop_front();
}

bool AnnouncementSeenTable::contains(const SeenAnnouncementKey& key) const {
  Shard& s = shard_for(key);
  std::lock_guard lock(s.mu);
  return s.keys.contains(key);
}

void AnnouncementSeenTable::record(const SeenAnnouncementKey& key, Instant now) {
  Shard& s = shard_for(key);
  std::lock_guard lock(s.mu);
  // A second queue entry for one key would break the pairing: popping the older one would erase
  // the key while the newer still stood in the queue.
  if (s.keys.contains(key)) return;
  while (s.order.size() >= per_shard_) {
    s.pop_front();
    evicted_.fetch_add(1, std::memory_order_relaxed);
  }
  s.keys.insert(key);
  s.order.push_back(Accepted{key, now});
}

size_t AnnouncementSeenTable::sweep(Instant now) {
  size_t removed = 0;
  for (size_t i = 0; i <= shard_mask_; ++i) {
    Shard& s = shards_[i];
    std::lock_guard lock(s.mu);
    // Acceptances are in time order, so the old ones are at the front.
    while (!s.order.empty() && now - s.order.front().at >= kLifetime) {
      s.pop_front();
      ++removed;
    }
    if (s.order.empty()) s.order.shrink_to_fit();
  }
  return removed;
}

size_t AnnouncementSeenTable::size() const {
  size_t n = 0;
  for (size_t i = 0; i <= shard_mask_; ++i) {
    std::lock_guard lock(shards_[i].mu);
    n += shards_[i].order.size();
  }
  return n;
}

NewOriginBudget::Refusal NewOriginBudget::take(NodeId from_node, Instant now, bool near) {
  Tier& tier = tiers_[near ? 1 : 0];
  // The node-wide window is spent only by what the peer's own admits.
  std::lock_guard lock(node_mu_);
  std::optional<Span>& node_window = tier.node_window;
  // A fixed window, not a sliding one: with 10 s, one opened at t=0 counts until t=10, and the
  // next take opens a new one at zero.
  if (!node_window || now - node_window->start >= window_) node_window = Span{now, 0};
  // Tested before the peer's window is touched, so a node-wide refusal costs the peer none of its
  // share.
  if (node_window->count >= per_node_) {
    return Refusal{Window::Node, refused_node_.fetch_add(1, std::memory_order_relaxed) + 1};
  }
  const bool taken = tier.windows.get_or_insert_with(
      from_node, [now] { return Span{now, 0}; },
      [&](Span& w, bool) {
        if (now - w.start >= window_) w = Span{now, 0};
        if (w.count >= per_peer_) return false;
        ++w.count;
        return true;
      });
  if (!taken) return Refusal{Window::Peer, refused_peer_.fetch_add(1, std::memory_order_relaxed) + 1};
  ++node_window->count;
  return Refusal{};
}

// Node-wide windows are left alone; take renews them when they have ended.
size_t NewOriginBudget::sweep(Instant now) {
  size_t n = 0;
  for (Tier& t : tiers_) n += t.windows.retain([&](NodeId, const Span& w) { return now - w.start < window_; });
  return n;
}

StoredAnnouncement StoredAnnouncement::of(const CapabilityAnnouncement& a) {
  return StoredAnnouncement{a.node_id, a.version, a.timestamp_ns, a.ttl_secs, a.hop_count,
                            std::make_shared<const std::string>(a.to_json_bytes())};
}

void SignedAnnouncementStore::erase_locked(std::unordered_map<NodeId, Entry>::iterator it) {
  by_eviction_.erase(evict_key(it->second));
  by_replay_.erase(replay_key(it->second));
  bytes_ -= it->second.bytes;
  entries_.erase(it);
}

// Walks by_eviction_ twice, first counting victims, then erasing them; the held mutex keeps both
// walks alike. With room for 3 origins, held as relayed seq 4 and 7 and direct seq 1, a new
// relayed origin pushes out seq 4.
bool SignedAnnouncementStore::make_room_locked(const StoredAnnouncement& incoming, uint64_t bytes,
                                               const Entry* replaced) {
  if (bytes > max_bytes_ || max_origins_ == 0) return false;
  const NodeId skip = replaced ? replaced->announcement.origin : 0;
  // The replaced entry is left out of the totals and skipped in both walks, because offer erases
  // it afterwards; it does not count as evicted.
  size_t count = entries_.size() - (replaced ? 1 : 0);
  uint64_t held = bytes_ - (replaced ? replaced->bytes : 0);
  // First count what would have to go, so that a refusal changes nothing.
  size_t victims = 0;
  {
    size_t c = count;
    uint64_t h = held;
    for (auto it = by_eviction_.begin(); c + 1 > max_origins_ || h + bytes > max_bytes_; ++it) {
      if (it == by_eviction_.end()) return false;
      if (replaced && it->second == skip) continue;
      // Relayed entries sort first, so meeting a direct one means no relayed one is left to give
      // way.
      if (it->first.direct && !incoming.direct()) return false;
      h -= entries_.at(it->second).bytes;
      --c;
      ++victims;
    }
  }
  for (auto it = by_eviction_.begin(); victims > 0;) {
    if (replaced && it->second == skip) {
      ++it;
      continue;
    }
    auto victim = entries_.find(it->second);
    ++it;  // erase_locked drops the current node of the index
    erase_locked(victim);
    evicted_.fetch_add(1, std::memory_order_relaxed);
    --victims;
  }
  return true;
}

StoreOutcome SignedAnnouncementStore::offer(StoredAnnouncement a, uint32_t lifetime_secs,
                                            Instant now) {
  const Instant expires_at = saturating_add(now, std::chrono::seconds(lifetime_secs));
  const uint64_t bytes = (a.json ? a.json->size() : 0) + kEntryOverhead;
  std::lock_guard lock(mu_);
  auto it = entries_.find(a.origin);
  const bool replacing = it != entries_.end();
  // An equal version does not extend the expiry of the entry held.
  if (replacing && it->second.announcement.version >= a.version) return StoreOutcome::Kept;
  // The old version stays in place until room is certain, so a refusal does not lose it.
  if (!make_room_locked(a, bytes, replacing ? &it->second : nullptr)) {
    refused_.fetch_add(1, std::memory_order_relaxed);
    return StoreOutcome::Refused;
  }
  if (replacing) erase_locked(entries_.find(a.origin));
  const NodeId origin = a.origin;
  // The fresh seq moves a renewed origin to the back of its eviction class. Both index keys must
  // be taken before e is moved away.
  Entry e{std::move(a), expires_at, next_seq_++, bytes};
  by_eviction_.emplace(evict_key(e), origin);
  by_replay_.insert(replay_key(e));
  bytes_ += bytes;
  entries_.emplace(origin, std::move(e));
  return replacing ? StoreOutcome::Replaced : StoreOutcome::Inserted;
}

std::optional<CapabilityAnnouncement> SignedAnnouncementStore::get(NodeId origin) const {
  std::shared_ptr<const std::string> json;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(origin);
    if (it == entries_.end()) return std::nullopt;
    // Only the pointer is copied under the lock. Decoding runs after its release, and the text
    // lives on even if the entry is erased meanwhile.
    json = it->second.announcement.json;
  }
  if (!json) return std::nullopt;
  auto decoded = CapabilityAnnouncement::from_json_bytes(*json);
  if (!decoded.ok()) return std::nullopt;
  return std::move(decoded).value();
}

std::optional<uint64_t> SignedAnnouncementStore::version_of(NodeId origin) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(origin);
  if (it == entries_.end()) return std::nullopt;
  return it->second.announcement.version;
}

std::vector<StoredAnnouncement> SignedAnnouncementStore::replay_set(NodeId skip, Instant now,
                                                                    WallTime wall,
                                                                    size_t limit) const {
  const uint64_t wall_ns = unix_nanos(wall);
  std::vector<StoredAnnouncement> out;
  std::lock_guard lock(mu_);
  out.reserve(std::min(limit, entries_.size()));
  for (auto k = by_replay_.begin(); k != by_replay_.end() && out.size() < limit; ++k) {
    if (k->origin == skip) continue;
    const Entry& e = entries_.at(k->origin);
    if (e.expires_at <= now) continue;
    const StoredAnnouncement& a = e.announcement;
    // Whole seconds, rounded down, with a timestamp ahead of the wall clock taken as age 0. For
    // timestamp 100 s and TTL 300, the entry goes out at 399.9 s and is skipped at 400 s.
    const uint64_t age = wall_ns > a.timestamp_ns ? (wall_ns - a.timestamp_ns) / 1'000'000'000 : 0;
    if (age >= a.ttl_secs) continue;
    out.push_back(a);
  }
  return out;
}

bool SignedAnnouncementStore::forget(NodeId origin) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(origin);
  if (it == entries_.end()) return false;
  erase_locked(it);
  return true;
}

size_t SignedAnnouncementStore::sweep(Instant now) {
  std::lock_guard lock(mu_);
  size_t removed = 0;
  for (auto it = entries_.begin(); it != entries_.end();) {
    // Taken first, because erase_locked invalidates the current iterator; other iterators of an
    // unordered_map survive an erase.
    auto next = std::next(it);
    if (it->second.expires_at <= now) {
      erase_locked(it);
      ++removed;
    }
    it = next;
  }
  return removed;
}

uint64_t SignedAnnouncementStore::bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

size_t SignedAnnouncementStore::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

void UnreachableOrigins::mark(NodeId origin, Mark m) {
  std::lock_guard lock(mu_);
  marks_.insert_or_assign(origin, m);
  if (marks_.size() > max_entries_) prune_locked();
}

std::optional<UnreachableOrigins::Mark> UnreachableOrigins::find(NodeId origin) const {
  std::lock_guard lock(mu_);
  auto it = marks_.find(origin);
  if (it == marks_.end()) return std::nullopt;
  return it->second;
}

void UnreachableOrigins::forget(NodeId origin) {
  std::lock_guard lock(mu_);
  marks_.erase(origin);
}

size_t UnreachableOrigins::size() const {
  std::lock_guard lock(mu_);
  return marks_.size();
}

void UnreachableOrigins::prune_locked() {
  // In batches, so that a flood of withdrawals sorts once per quarter of
  // the table rather than once per mark.
  const size_t keep = std::max<size_t>(max_entries_ - max_entries_ / 4, 1);
  std::vector<Instant> ats;
  ats.reserve(marks_.size());
  for (const auto& [origin, m] : marks_) ats.push_back(m.at);
  // At the default 4096, the 4097th mark makes keep 3072 and drop 1025. mark calls this only above
  // max_entries_, so drop is at least 1 and drop - 1 cannot wrap.
  const size_t drop = marks_.size() - keep;
  std::nth_element(ats.begin(), ats.begin() + static_cast<std::ptrdiff_t>(drop - 1), ats.end());
  const Instant cutoff = ats[drop - 1];
  size_t dropped = 0;
  // Marks may share the cutoff time, so the count, not the time alone, ends the walk at drop
  // removals.
  for (auto it = marks_.begin(); it != marks_.end() && dropped < drop;) {
    if (it->second.at <= cutoff) {
      it = marks_.erase(it);
      ++dropped;
    } else {
      ++it;
    }
  }
}

}  // namespace zev
