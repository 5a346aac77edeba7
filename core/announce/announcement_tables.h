// The receiving side's tables: which announcements were already taken (by
// origin, version and directness) and the newest signed announcement of
// every origin, kept for replay to a newly connected peer. Both are bounded:
// peers decide what goes in.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/capabilities/capability_announcement.h"
#include "platform/clock.h"
#include "platform/sharded_map.h"

namespace zev {

struct SeenAnnouncementKey {
  NodeId origin = 0;
  uint64_t version = 0;
  bool direct = false;
  friend bool operator==(const SeenAnnouncementKey&, const SeenAnnouncementKey&) = default;
};

template <class H>
void hash_append(H& h, const SeenAnnouncementKey& k) {
  h.write_u64(k.origin);
  h.write_u64(k.version);
  h.write_u64(k.direct ? 1 : 0);
}

class AnnouncementSeenTable {
 public:
  static constexpr Duration kLifetime = std::chrono::seconds(600);

  bool contains(const SeenAnnouncementKey& key) const { return seen_.contains(key); }
  void record(const SeenAnnouncementKey& key, Instant now) { seen_.insert_or_assign(key, now); }
  // Drops entries accepted 600 s or more before `now`; returns how many.
  size_t sweep(Instant now);
  size_t size() const { return seen_.size(); }

 private:
  ShardedMap<SeenAnnouncementKey, Instant> seen_;
};

enum class StoreOutcome : uint8_t { Inserted, Replaced, Kept, Throttled };

class SignedAnnouncementStore {
 public:
  static constexpr size_t kMaxOrigins = 65'536;
  // New origins one delivering peer may bring per window; more are dropped.
  static constexpr size_t kMaxNewOriginsPerPeer = 1'024;
  static constexpr Duration kNewOriginWindow = std::chrono::seconds(10);

  explicit SignedAnnouncementStore(size_t max_origins = kMaxOrigins,
                                   size_t max_new_per_peer = kMaxNewOriginsPerPeer)
      : max_origins_(max_origins), max_new_per_peer_(max_new_per_peer) {}

  // Keeps `a` (its forwarded form) for its origin unless an equal or newer
  // version is held. `lifetime_secs` counts from `now`. The oldest origin
  // leaves when the store is full.
  StoreOutcome offer(const CapabilityAnnouncement& a, NodeId from_node, uint32_t lifetime_secs,
                     Instant now);
  std::optional<CapabilityAnnouncement> get(NodeId origin) const;
  // The live announcements except `skip`'s, newest timestamp first.
  std::vector<CapabilityAnnouncement> replay_set(NodeId skip, Instant now) const;
  // Drops expired entries and stale per-peer windows; returns how many
  // entries went.
  size_t sweep(Instant now);
  size_t size() const;
  uint64_t throttled() const;

 private:
  struct Entry {
    CapabilityAnnouncement announcement;
    Instant expires_at;
    uint64_t seq = 0;
  };
  struct Window {
    Instant start;
    size_t count = 0;
  };
  mutable std::mutex mu_;
  size_t max_origins_;
  size_t max_new_per_peer_;
  uint64_t next_seq_ = 0;
  uint64_t throttled_ = 0;
  std::unordered_map<NodeId, Entry> entries_;
  std::map<uint64_t, NodeId> by_age_;
  std::unordered_map<NodeId, Window> windows_;
};

}  // namespace zev
