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

size_t AnnouncementSeenTable::sweep(Instant now) {
  return seen_.retain([now](const SeenAnnouncementKey&, Instant& at) { return now - at < kLifetime; });
}

StoreOutcome SignedAnnouncementStore::offer(CapabilityAnnouncement a, NodeId from_node,
                                            uint32_t lifetime_secs, Instant now) {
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
  Window& w = windows_[from_node];
  if (w.count == 0 || now - w.start >= kNewOriginWindow) w = Window{now, 0};
  if (w.count >= max_new_per_peer_) {
    ++throttled_;
    return StoreOutcome::Throttled;
  }
  ++w.count;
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
  std::erase_if(windows_, [now](const auto& kv) { return now - kv.second.start >= kNewOriginWindow; });
  return removed;
}

size_t SignedAnnouncementStore::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

uint64_t SignedAnnouncementStore::throttled() const {
  std::lock_guard lock(mu_);
  return throttled_;
}

}  // namespace zev
