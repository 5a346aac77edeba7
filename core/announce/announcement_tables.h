// The receiving side's tables: which announcements were already taken (by
// origin, version and directness) and the newest signed announcement of
// every origin, kept for replay to a newly connected peer. Both are bounded:
// peers decide what goes in.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/capabilities/capability_announcement.h"
#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/keyed_hash.h"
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

// Exact copies of accepted events, by a keyed digest of the sender and the
// event bytes, so a copy is dropped before it is decoded. A digest stands
// for the seen-table key of the announcement it carried and counts only
// while that key is still seen, so the seen table's sweep ends it too.
// Fixed size: a new digest takes its slot from whatever held it, and a
// lost digest only costs a full decode.
class AnnouncementDigestCache {
 public:
  static constexpr size_t kSlots = 32'768;

  explicit AnnouncementDigestCache(size_t slots = kSlots, HashKey key = HashKey::random());

  uint64_t digest(NodeId from_node, ByteSpan event) const;
  std::optional<SeenAnnouncementKey> find(uint64_t digest) const;
  void record(uint64_t digest, const SeenAnnouncementKey& key);

 private:
  struct Slot {
    uint64_t digest = 0;
    bool used = false;
    SeenAnnouncementKey key;
  };
  static constexpr size_t kLocks = 64;
  std::mutex& lock_of(size_t slot) const { return locks_[slot % kLocks]; }

  HashKey key_;
  size_t mask_;
  std::unique_ptr<Slot[]> slots_;
  mutable std::array<std::mutex, kLocks> locks_;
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
  StoreOutcome offer(CapabilityAnnouncement a, NodeId from_node, uint32_t lifetime_secs,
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
