#include "core/announce/announcement_tables.h"

#include <algorithm>

namespace zev {

size_t AnnouncementSeenTable::sweep(Instant now) {
  return seen_.retain([now](const SeenAnnouncementKey&, Instant& at) { return now - at < kLifetime; });
}

StoreOutcome SignedAnnouncementStore::offer(const CapabilityAnnouncement& a, NodeId from_node,
                                            uint32_t lifetime_secs, Instant now) {
  const Instant expires_at = saturating_add(now, std::chrono::seconds(lifetime_secs));
  std::lock_guard lock(mu_);
  auto it = entries_.find(a.node_id);
  if (it != entries_.end()) {
    if (it->second.announcement.version >= a.version) return StoreOutcome::Kept;
    by_age_.erase(it->second.seq);
    it->second = Entry{a, expires_at, next_seq_++};
    by_age_.emplace(it->second.seq, a.node_id);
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
  entries_.emplace(a.node_id, Entry{a, expires_at, seq});
  by_age_.emplace(seq, a.node_id);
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
