#include "core/announce/announcement_tables.h"

#include <algorithm>
#include <bit>

namespace zev {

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

bool NewOriginBudget::take(NodeId from_node, Instant now) {
  const bool taken = windows_.get_or_insert_with(
      from_node, [now] { return Window{now, 0}; },
      [&](Window& w, bool) {
        if (now - w.start >= window_) w = Window{now, 0};
        if (w.count >= per_peer_) return false;
        ++w.count;
        return true;
      });
  if (!taken) refused_.fetch_add(1, std::memory_order_relaxed);
  return taken;
}

size_t NewOriginBudget::sweep(Instant now) {
  return windows_.retain([&](NodeId, const Window& w) { return now - w.start < window_; });
}

StoreOutcome SignedAnnouncementStore::offer(CapabilityAnnouncement a, uint32_t lifetime_secs,
                                            Instant now) {
  const Instant expires_at = saturating_add(now, std::chrono::seconds(lifetime_secs));
  std::lock_guard lock(mu_);
  auto it = entries_.find(a.node_id);
  if (it != entries_.end()) {
    if (it->second.announcement.version >= a.version) return StoreOutcome::Kept;
    by_age_.erase(it->second.seq);
    const NodeId origin = a.node_id;
    it->second = Entry{std::move(a), expires_at, next_seq_++};
    by_age_.emplace(it->second.seq, origin);
    return StoreOutcome::Replaced;
  }
  while (entries_.size() >= max_origins_ && !by_age_.empty()) {
    entries_.erase(by_age_.begin()->second);
    by_age_.erase(by_age_.begin());
  }
  const uint64_t seq = next_seq_++;
  const NodeId origin = a.node_id;
  entries_.emplace(origin, Entry{std::move(a), expires_at, seq});
  by_age_.emplace(seq, origin);
  return StoreOutcome::Inserted;
}

std::optional<CapabilityAnnouncement> SignedAnnouncementStore::get(NodeId origin) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(origin);
  if (it == entries_.end()) return std::nullopt;
  return it->second.announcement;
}

std::vector<CapabilityAnnouncement> SignedAnnouncementStore::replay_set(NodeId skip,
                                                                        Instant now) const {
  std::vector<CapabilityAnnouncement> out;
  {
    std::lock_guard lock(mu_);
    out.reserve(entries_.size());
    for (const auto& [origin, e] : entries_) {
      if (origin != skip && e.expires_at > now) out.push_back(e.announcement);
    }
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.timestamp_ns != b.timestamp_ns ? a.timestamp_ns > b.timestamp_ns : a.node_id < b.node_id;
  });
  return out;
}

size_t SignedAnnouncementStore::sweep(Instant now) {
  std::lock_guard lock(mu_);
  size_t removed = 0;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->second.expires_at <= now) {
      by_age_.erase(it->second.seq);
      it = entries_.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  return removed;
}

size_t SignedAnnouncementStore::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace zev
