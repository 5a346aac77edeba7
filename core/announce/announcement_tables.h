// The receiving side's tables: which announcements were already taken (by
// origin, version and directness), the newest signed announcement of every
// origin, kept for replay to a newly connected peer, and the origins whose
// announcements are held but that can no longer be reached. All are bounded:
// peers decide what goes in.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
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

// The budgets of new origins (relayed copies of origins the node does not
// hold yet): a window opens at a peer's first new origin and holds
// `per_peer` of them until it is `window` old; beside them one node-wide
// window holds `per_node`, so that many node ids under one mesh key cannot
// multiply a single peer's share. Near origins (a copy the delivering peer
// had straight from its origin: hop count 1 as received) have windows of
// their own: a peer passing on a flood it was relayed cannot spend what its
// own attached origins need to reach this node.
class NewOriginBudget {
 public:
  static constexpr uint64_t kPerPeer = 1'024;
  static constexpr uint64_t kPerNode = 4'096;
  static constexpr Duration kWindow = std::chrono::seconds(10);

  explicit NewOriginBudget(uint64_t per_peer = kPerPeer, Duration window = kWindow,
                           uint64_t per_node = kPerNode)
      : per_peer_(per_peer), per_node_(per_node), window_(window) {}

  enum class Window : uint8_t { None, Peer, Node };
  struct Refusal {
    Window spent = Window::None;  // None: taken
    uint64_t count = 0;           // refusals of that window so far, this one included
    explicit operator bool() const { return spent != Window::None; }
  };
  // Takes one new origin from `from_node`'s window and the node's, those
  // of near origins when `near`; a refusal (counted) names the window that
  // was spent.
  Refusal take(NodeId from_node, Instant now, bool near = false);
  // Forgets windows that have ended; returns how many.
  size_t sweep(Instant now);
  size_t peers() const { return tiers_[0].windows.size() + tiers_[1].windows.size(); }
  // Refusals of either kind, and those of the node-wide window alone.
  uint64_t refused() const { return refused_peer_.load(std::memory_order_relaxed) + refused_node_wide(); }
  uint64_t refused_node_wide() const { return refused_node_.load(std::memory_order_relaxed); }

 private:
  struct Span {
    Instant start;
    uint64_t count = 0;
  };
  uint64_t per_peer_;
  uint64_t per_node_;
  Duration window_;
  // Far, then near.
  struct Tier {
    ShardedMap<NodeId, Span> windows;
    std::optional<Span> node_window;  // under node_mu_
  };
  std::array<Tier, 2> tiers_;
  std::mutex node_mu_;
  std::atomic<uint64_t> refused_peer_{0};
  std::atomic<uint64_t> refused_node_{0};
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

enum class StoreOutcome : uint8_t { Inserted, Replaced, Kept, Refused };

// One origin's announcement as the store keeps it: its forwarded JSON form,
// shared with every replay that sends it, and the fields the store orders
// and ages it by.
struct StoredAnnouncement {
  NodeId origin = 0;
  uint64_t version = 0;
  uint64_t timestamp_ns = 0;
  uint32_t ttl_secs = 0;
  uint8_t hop_count = 0;  // of the forwarded form: 1 when it came straight from its origin
  std::shared_ptr<const std::string> json;

  static StoredAnnouncement of(const CapabilityAnnouncement& a);  // renders it
  // An origin that reached this node directly: a peer whose key the node
  // pinned. Strangers' relayed copies never push one out.
  bool direct() const { return hop_count <= 1; }
};

// New origins reach it only through the ingest's NewOriginBudget. Bounded
// in count and in bytes (the JSON plus a fixed estimate of what the tables
// spend on an entry); past a bound, relayed origins leave oldest first, and
// a direct one leaves only for another direct one.
class SignedAnnouncementStore {
 public:
  static constexpr size_t kMaxOrigins = 65'536;
  static constexpr uint64_t kMaxBytes = uint64_t{16} << 20;
  static constexpr uint64_t kEntryOverhead = 320;

  explicit SignedAnnouncementStore(size_t max_origins = kMaxOrigins, uint64_t max_bytes = kMaxBytes)
      : max_origins_(max_origins), max_bytes_(max_bytes) {}

  // Keeps `a` (its forwarded form) for its origin unless an equal or newer
  // version is held; Refused (counted) when no room can be made for it.
  // `lifetime_secs` counts from `now`.
  StoreOutcome offer(StoredAnnouncement a, uint32_t lifetime_secs, Instant now);
  StoreOutcome offer(const CapabilityAnnouncement& a, uint32_t lifetime_secs, Instant now) {
    return offer(StoredAnnouncement::of(a), lifetime_secs, now);
  }
  std::optional<CapabilityAnnouncement> get(NodeId origin) const;
  // The version held for the origin, without decoding it.
  std::optional<uint64_t> version_of(NodeId origin) const;
  // Drops the origin's announcement (its publisher was given up: it is not
  // passed on to new peers); true when one was held.
  bool forget(NodeId origin);
  // At most `limit` announcements to replay to a new peer: live by `now`
  // and by their TTL at `wall`, not `skip`'s, direct origins first, then
  // newest timestamp first. Picked under the lock from an index kept in
  // that order; the JSON is shared, not copied.
  std::vector<StoredAnnouncement> replay_set(NodeId skip, Instant now, WallTime wall,
                                             size_t limit) const;
  // Drops expired entries; returns how many.
  size_t sweep(Instant now);
  size_t size() const;
  // What the entries count against the byte bound.
  uint64_t bytes() const;
  // Entries pushed out by a bound, and offers refused for want of room.
  uint64_t evicted() const { return evicted_.load(std::memory_order_relaxed); }
  uint64_t refused() const { return refused_.load(std::memory_order_relaxed); }

 private:
  struct Entry {
    StoredAnnouncement announcement;
    Instant expires_at;
    uint64_t seq = 0;
    uint64_t bytes = 0;
  };
  // Direct origins after relayed ones, oldest first within each.
  struct EvictKey {
    bool direct = false;
    uint64_t seq = 0;
    auto operator<=>(const EvictKey&) const = default;
  };
  // Direct origins first, then newest timestamp first.
  struct ReplayKey {
    bool relayed = false;
    uint64_t timestamp_ns = 0;
    NodeId origin = 0;
    bool operator<(const ReplayKey& o) const {
      if (relayed != o.relayed) return !relayed;
      if (timestamp_ns != o.timestamp_ns) return timestamp_ns > o.timestamp_ns;
      return origin < o.origin;
    }
  };
  static EvictKey evict_key(const Entry& e) { return {e.announcement.direct(), e.seq}; }
  static ReplayKey replay_key(const Entry& e) {
    return {!e.announcement.direct(), e.announcement.timestamp_ns, e.announcement.origin};
  }
  void erase_locked(std::unordered_map<NodeId, Entry>::iterator it);
  // Makes room for `incoming` (replacing `replaced`, may be null) by
  // pushing out entries in eviction order; false, with nothing pushed out,
  // when the room cannot be made.
  bool make_room_locked(const StoredAnnouncement& incoming, uint64_t bytes, const Entry* replaced);

  mutable std::mutex mu_;
  size_t max_origins_;
  uint64_t max_bytes_;
  uint64_t next_seq_ = 0;
  uint64_t bytes_ = 0;
  std::unordered_map<NodeId, Entry> entries_;
  std::map<EvictKey, NodeId> by_eviction_;
  std::set<ReplayKey> by_replay_;
  std::atomic<uint64_t> evicted_{0};
  std::atomic<uint64_t> refused_{0};
};

// Origins whose announcement this node holds but that it has learned it
// cannot reach: a route withdrawal left no route to them. A mark stands
// until the origin is announced again (the ingest forgets it then); the
// reader also judges whether a route or session came back since. Bounded:
// past `max_entries` the oldest marks go, three quarters kept.
class UnreachableOrigins {
 public:
  static constexpr size_t kMaxEntries = 4'096;

  struct Mark {
    NodeId withdrawn_by = 0;  // the neighbour whose withdrawal left no route
    Instant at{};
    bool operator==(const Mark&) const = default;
  };

  explicit UnreachableOrigins(size_t max_entries = kMaxEntries) : max_entries_(std::max<size_t>(max_entries, 1)) {}

  // A later mark of the same origin replaces the earlier.
  void mark(NodeId origin, Mark m);
  std::optional<Mark> find(NodeId origin) const;
  void forget(NodeId origin);
  size_t size() const;

 private:
  void prune_locked();

  size_t max_entries_;
  mutable std::mutex mu_;
  std::unordered_map<NodeId, Mark> marks_;
};

}  // namespace zev
