// The receiving side's tables: which announcements were already taken (by
// origin, version and directness) and the newest signed announcement of
// every origin, kept for replay to a newly connected peer. Both are bounded:
// peers decide what goes in.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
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

// (origin, version, directness) of accepted announcements, for 600 s after
// their acceptance. Fixed size: a full table forgets its oldest acceptance
// (oldest within its shard), which only costs a forgotten copy a second
// look.
class AnnouncementSeenTable {
 public:
  static constexpr Duration kLifetime = std::chrono::seconds(600);
  static constexpr uint64_t kCapacity = 262'144;

  explicit AnnouncementSeenTable(uint64_t capacity = kCapacity);

  bool contains(const SeenAnnouncementKey& key) const;
  // A key already held keeps its first acceptance.
  void record(const SeenAnnouncementKey& key, Instant now);
  // Drops entries accepted 600 s or more before `now`; returns how many.
  size_t sweep(Instant now);
  size_t size() const;
  // Keys forgotten because the table was full.
  uint64_t evicted() const { return evicted_.load(std::memory_order_relaxed); }

 private:
  struct Accepted {
    SeenAnnouncementKey key;
    Instant at;
  };
  // Acceptances in time order, and their keys.
  struct Shard {
    mutable std::mutex mu;
    std::deque<Accepted> order;
    std::unordered_set<SeenAnnouncementKey, KeyedHash<SeenAnnouncementKey>> keys;
    void pop_front();
  };
  Shard& shard_for(const SeenAnnouncementKey& key) const;

  KeyedHash<SeenAnnouncementKey> hash_;
  size_t shard_mask_;
  size_t per_shard_;
  std::unique_ptr<Shard[]> shards_;
  std::atomic<uint64_t> evicted_{0};
};

// The per-peer budget of new origins (relayed copies of origins the node
// does not hold yet): a window opens at a peer's first new origin and holds
// `per_peer` of them until it is `window` old.
class NewOriginBudget {
 public:
  static constexpr uint64_t kPerPeer = 1'024;
  static constexpr Duration kWindow = std::chrono::seconds(10);

  explicit NewOriginBudget(uint64_t per_peer = kPerPeer, Duration window = kWindow)
      : per_peer_(per_peer), window_(window) {}

  // Takes one new origin from `from_node`'s window; false (counted) when
  // the window is spent.
  bool take(NodeId from_node, Instant now);
  // Forgets windows that have ended; returns how many.
  size_t sweep(Instant now);
  size_t peers() const { return windows_.size(); }
  uint64_t refused() const { return refused_.load(std::memory_order_relaxed); }

 private:
  struct Window {
    Instant start;
    uint64_t count = 0;
  };
  uint64_t per_peer_;
  Duration window_;
  ShardedMap<NodeId, Window> windows_;
  std::atomic<uint64_t> refused_{0};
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

enum class StoreOutcome : uint8_t { Inserted, Replaced, Kept };

// New origins reach it only through the ingest's NewOriginBudget.
class SignedAnnouncementStore {
 public:
  static constexpr size_t kMaxOrigins = 65'536;

  explicit SignedAnnouncementStore(size_t max_origins = kMaxOrigins) : max_origins_(max_origins) {}

  // Keeps `a` (its forwarded form) for its origin unless an equal or newer
  // version is held. `lifetime_secs` counts from `now`. The oldest origin
  // leaves when the store is full.
  StoreOutcome offer(CapabilityAnnouncement a, uint32_t lifetime_secs, Instant now);
  std::optional<CapabilityAnnouncement> get(NodeId origin) const;
  // The live announcements except `skip`'s, newest timestamp first.
  std::vector<CapabilityAnnouncement> replay_set(NodeId skip, Instant now) const;
  // Drops expired entries; returns how many.
  size_t sweep(Instant now);
  size_t size() const;

 private:
  struct Entry {
    CapabilityAnnouncement announcement;
    Instant expires_at;
    uint64_t seq = 0;
  };
  mutable std::mutex mu_;
  size_t max_origins_;
  uint64_t next_seq_ = 0;
  std::unordered_map<NodeId, Entry> entries_;
  std::map<uint64_t, NodeId> by_age_;
};

}  // namespace zev
