// The org routing state the session layer keeps current: a session
// generation counter and the published routing snapshot (pinned entities to
// the node and session that currently carry them). Changed only under the
// node's install lock; readers load the snapshot without locking.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "core/identity/entity.h"
#include "platform/atomic_cell.h"
#include "platform/bytes.h"
#include "platform/sharded_map.h"
#include "platform/watch_cell.h"
#include "wire/packet.h"

namespace zev {

// The entity proven (pinned) for each routing id.
using PinnedEntityTable = ShardedMap<NodeId, EntityId>;

class PrivateDiscoverySource;
class RouteLookupTable;

// The route lookup table's value for a pinned entity.
// offset size field (little-endian)
//      0    8 node id
//      8    8 session id
//     16    1 path is Forwarded (0 or 1)
//     17    7 zero
struct RoutingPoolEntry {
  static constexpr size_t kSize = 24;
  bool forwarded = false;  // the peer's path is Forwarded
  NodeId node = 0;
  SessionId session = 0;

  ByteArray<kSize> encode() const;
  friend bool operator==(const RoutingPoolEntry&, const RoutingPoolEntry&) = default;
};

struct OrgRoutingSnapshot {
  uint64_t generation = 0;
  std::map<EntityId, RoutingPoolEntry> pool;
};

// What the peer table looks like to org routing: one peer's path shape and
// session, read fresh on every call.
struct PeerRoutingView {
  NodeId node = 0;
  bool forwarded = false;
  SessionId session = 0;
  friend bool operator==(const PeerRoutingView&, const PeerRoutingView&) = default;
};

class OrgRouting {
 public:
  OrgRouting();

  // Under the install lock: publishes a new snapshot from the pins and the
  // current peer entries and returns its generation; nullopt once the
  // generation space is exhausted (routing stays fenced until restart).
  std::optional<uint64_t> on_session_change(
      const PinnedEntityTable& pins,
      const std::function<std::optional<PeerRoutingView>(NodeId)>& lookup);

  std::shared_ptr<const OrgRoutingSnapshot> snapshot() const { return snapshot_.load(); }
  uint64_t generation() const { return generation_; }
  uint64_t snapshot_version() const { return version_; }
  // For restoring a generation (and for tests of the fence).
  void set_generation(uint64_t g) { generation_ = g; }
  // Where every published snapshot also goes, versioned by its generation
  // (fenced once the generation space is); set once when the node is built.
  void set_route_lookup(std::shared_ptr<RouteLookupTable> lookup);

 private:
  uint64_t generation_ = 0;
  uint64_t version_ = 0;
  AtomicCell<OrgRoutingSnapshot> snapshot_;
  std::shared_ptr<RouteLookupTable> route_lookup_;
};

// Wakes the org routing supervisor after a session change: the latest
// generation notified (UINT64_MAX once fenced) and a count of notices.
class OrgRoutingNotifier {
 public:
  // Routes of the private discovery source read below `generation` are
  // dropped and their selectors rebuilt; the supervisor is woken while any
  // selector waits to be rebuilt.
  void notify_session_event(uint64_t generation);
  WatchCell<uint64_t>& latest() { return latest_; }
  uint64_t notices() const { return notices_.load(std::memory_order_relaxed); }
  // Set once when the node is built.
  void set_discovery(std::shared_ptr<PrivateDiscoverySource> discovery);

 private:
  WatchCell<uint64_t> latest_{0};
  std::atomic<uint64_t> notices_{0};
  std::shared_ptr<PrivateDiscoverySource> discovery_;
};

}  // namespace zev
