// Where a publication reaches each subscriber: its peer's session and the
// route to it, resolved from the peer tables once and kept while they stay
// as they were, so that a publication to many subscribers does not look
// each one up in the peer table and the address table again.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/identity/entity.h"
#include "core/zori/egress/peer_route.h"
#include "platform/sharded_map.h"

namespace zev {

class PeerSession;
struct SessionLayer;
struct StreamState;

struct SubscriberTarget {
  std::shared_ptr<PeerSession> session;
  PeerRoute route;
};

// The change counts of the peer table and the address table: a target
// resolved while they read this is still where the subscriber is as long as
// they do and its session has not retired.
struct TargetStamp {
  uint64_t peers = 0;
  uint64_t addrs = 0;
  friend bool operator==(const TargetStamp&, const TargetStamp&) = default;
};

// Where a fan-out's admission found its subscribers: `targets[i]` is the
// i-th admitted subscriber's (nothing without a session), all resolved
// while the tables read `seen`.
struct KeptTargets {
  TargetStamp seen;
  std::vector<std::optional<SubscriberTarget>> targets;

  // The stream `stream_id` of targets[i]'s session once a send found it,
  // so the next publication reserves on it without the session's stream
  // table; one that left the table is found there again. Weak: a kept plan
  // keeps no removed stream's packets alive. Read and written under
  // `streams_lock`, which a group of sends holds while it reserves.
  mutable std::mutex streams_lock;
  mutable uint64_t stream_id = 0;
  mutable std::vector<std::weak_ptr<StreamState>> streams;
  // Where each of `streams` was when kept: only ever prefetched, never
  // read through, so one that is gone since does no harm.
  mutable std::vector<const void*> stream_at;
};

TargetStamp target_stamp(const SessionLayer& sessions);

class SubscriberTargets {
 public:
  // The subscriber's session and route: the kept ones while the peer table
  // and the address table have not changed since they were resolved, the
  // rosters not since `sync`, and the session is not retired; resolved
  // again otherwise. Nothing for a subscriber without a session.
  std::optional<SubscriberTarget> get(const SessionLayer& sessions, uint32_t routing_id,
                                      NodeId subscriber);
  // Forgets everything once `roster_changes` moved, and once
  // `peer_changes` (the peer table's) moved the sessions nothing else holds
  // or that retired: a subscriber that left keeps no session alive here.
  void sync(uint64_t roster_changes, uint64_t peer_changes);

  size_t size() const { return kept_.size(); }
  // Look-ups that had to resolve their subscriber again.
  uint64_t resolved() const { return resolved_.load(std::memory_order_relaxed); }

 private:
  struct Kept {
    SubscriberTarget target;
    TargetStamp seen;
  };

  ShardedMap<NodeId, Kept> kept_;
  std::atomic<uint64_t> roster_seen_{0};
  std::atomic<uint64_t> peers_swept_{0};
  std::atomic<uint64_t> resolved_{0};
};

}  // namespace zev
