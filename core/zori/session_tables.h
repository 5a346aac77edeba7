// The node's session layer: the tables that connect peers, addresses and
// sessions, the route table, and the locks and shared state every session
// install uses. The inbound path and the egress side both work on them.
//
// Lock order: the install lock, then the peer's install stripe, then single
// table shards one at a time (route table shards included), then the
// protected-call registry's lock. Packet paths never take the install lock:
// they read the tables through shard locks and re-check a session's
// `retired` flag.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/identity/entity.h"
#include "core/identity/identity_proof.h"
#include "core/zori/counted_map.h"
#include "core/zori/org_routing.h"
#include "core/zori/peer_addr.h"
#include "core/zori/peer_session.h"
#include "core/zori/route_table.h"
#include "platform/bytes.h"
#include "platform/change_counted_map.h"
#include "platform/clock.h"
#include "platform/idle_wake.h"
#include "platform/log_rate.h"
#include "platform/lru_cache.h"
#include "platform/sharded_map.h"
#include "wire/packet.h"

namespace zev {

struct PeerEntry {
  PeerPath path;
  std::shared_ptr<PeerSession> session;
  NodeId node_id = 0;
  ByteArray<32> remote_static_pub{};  // zero when the handshake learned none
  // Stored by the routed responder for its replay guard; absent for
  // sessions this node initiated.
  std::optional<ByteArray<32>> initiator_ephemeral;
  // The source address this entry counts against (a message 1 that came
  // straight from it); see SessionLayer::addr_sessions.
  std::optional<PeerAddr> counted_from;
};

// Message 1s refused at a cap, by cap.
struct AdmissionCounters {
  std::atomic<uint64_t> session_cap{0};
  std::atomic<uint64_t> reply_cap{0};
  std::atomic<uint64_t> addr_cap{0};
  // Message 1s refused before a session existed (any mesh address can send
  // them, with or without the key).
  LogPowersOfTwo msg1_refused;
  std::atomic<uint64_t> work_budget{0};  // past the handshakes-per-second budget
};

// A session whose message 1 named a peer that was still heard from, or is
// pinned: it got its message 2 but stays out of the peer's tables, found only
// by its id and carrying only identity-proof frames, until it proves the
// peer's entity. `entry` is what the peer's entry becomes then.
struct HeldSession {
  PeerEntry entry;
  uint64_t expires_ns = 0;    // monotonic; dropped unproven once reached
  bool record_owner = false;  // message 1 came straight from the peer's address
};

struct Unit {
  friend bool operator==(Unit, Unit) = default;
};

// One entry per peer with an installed session; its change count tells
// whoever keeps what it derived from an entry when to look again.
using PeerTable = ChangeCountedMap<NodeId, PeerEntry>;
// Which node answers at an address.
using AddrOwners = ShardedMap<PeerAddr, NodeId>;
// The current address of each peer.
using PeerAddrs = ChangeCountedMap<NodeId, PeerAddr>;
// Addresses reached through a relay tunnel rather than plain UDP.
using RelayAddrSet = ShardedMap<PeerAddr, Unit>;
// Addresses cut off from this node (test partitions): nothing is taken from
// them or sent to them, by the inbound path and the egress side alike.
using PartitionedPeers = CountedMap<PeerAddr, Unit>;
// The peer that owns each installed session.
using SessionIndex = ShardedMap<SessionId, NodeId>;
// Per-peer state bound to the current session (plain 32-byte entries keyed
// by the peer and a sub key), purged whole when the session is replaced.
using PeerCleanupKey = std::pair<NodeId, uint64_t>;
using PeerCleanupMap = ShardedMap<PeerCleanupKey, ByteArray<16>>;

// Removes every entry of `peer`, one shard at a time under its write lock.
size_t purge_peer_entries(PeerCleanupMap& map, NodeId peer);

// A copy of the value recorded for `node` under `session`, nothing when the
// entry is absent or was recorded under another session. V has `session_id`.
template <class V>
std::optional<V> get_if_same_session(const ShardedMap<NodeId, V>& table, NodeId node,
                                     SessionId session) {
  auto v = table.get(node);
  if (!v || v->session_id != session) return std::nullopt;
  return v;
}

// The (key, value) pairs of a NodeId-keyed table, one shard at a time.
template <class V>
std::vector<std::pair<NodeId, V>> collect_table_entries(const ShardedMap<NodeId, V>& table) {
  std::vector<std::pair<NodeId, V>> out;
  table.for_each([&](const NodeId& k, const V& v) { out.emplace_back(k, v); });
  return out;
}

struct SessionLayer;

// The session a receive loop routed its last packet to, kept while the peer
// table has not changed since: a node hears most of its traffic from a few
// peers, and the look-ups by address and by peer touch tables that are cold
// in a process holding many nodes. It answers what SessionLayer's look-up by
// address, then by id, would: an entry is only ever taken for the same
// source and session id under the same table count, so a replaced or removed
// session or a moved peer is looked up afresh. Holds no session alive. One
// per receive loop: not shared between threads.
class SessionHint {
 public:
  std::optional<std::pair<NodeId, std::shared_ptr<PeerSession>>> find(const SessionLayer& layer,
                                                                      const PeerAddr& source,
                                                                      SessionId id);

 private:
  bool set_ = false;
  uint64_t changes_ = 0;  // the peer table's count when the entry was taken
  PeerAddr source_;
  SessionId id_ = 0;
  NodeId peer_ = 0;
  std::weak_ptr<PeerSession> session_;
};

// Everything the two session installers (the initiator's install and the
// routed responder's registration) share.
struct SessionLayer {
  static constexpr size_t kInstallStripes = 64;

  explicit SessionLayer(const Clock& clock) : clock(&clock) {}

  NodeId node_id = 0;
  uint64_t node_instance = 0;  // key of the node's protected-call registry
  size_t builder_pool_size = 64;
  bool reliable_control_streams = false;
  uint64_t max_streams = kDefaultMaxStreams;  // per session
  std::chrono::nanoseconds shut_window_reopen_after = kDefaultShutWindowReopenAfter;
  // The clock of the sessions built here (their stamps and streams): the
  // node's, so that every silence is measured on one clock. Never null; must
  // outlive the sessions.
  const Clock* clock;

  std::shared_ptr<PeerTable> peers = std::make_shared<PeerTable>();
  std::shared_ptr<AddrOwners> addr_owners = std::make_shared<AddrOwners>();
  std::shared_ptr<PeerAddrs> peer_addrs = std::make_shared<PeerAddrs>();
  std::shared_ptr<RelayAddrSet> relay_addrs = std::make_shared<RelayAddrSet>();
  std::shared_ptr<SessionIndex> session_index = std::make_shared<SessionIndex>();
  std::shared_ptr<PeerCleanupMap> peer_cleanup = std::make_shared<PeerCleanupMap>();
  // The node's one route table (the egress path reads and repairs it);
  // the node's build replaces it with one on the node's clock.
  std::shared_ptr<RouteTable> routes =
      std::make_shared<RouteTable>(SystemClock::instance());
  // Entities proven for routing ids (identity proof, subnet admission).
  std::shared_ptr<IdentityPins> identity_pins = std::make_shared<IdentityPins>();
  std::shared_ptr<OrgRoutingNotifier> org_notifier = std::make_shared<OrgRoutingNotifier>();
  // Wakes the stream acknowledgement task of the node, which sleeps while no
  // session's streams need it; every session built here holds it.
  std::shared_ptr<IdleWake> stream_upkeep = std::make_shared<IdleWake>();

  // Initiator ephemerals of the message 1s this node registered, guarded by
  // `install_lock`. An honest initiator never sends one twice, so any msg1
  // seen here again is a recording, even after the peer re-handshook.
  static constexpr size_t kSeenEphemerals = 4096;
  LruCache<ByteArray<32>, bool> seen_ephemerals{kSeenEphemerals};

  // The last address of neighbours whose entry went while they owned it (a
  // session end, an eviction), so one that comes back on another path still
  // takes along what went through it there. Guarded by `install_lock`;
  // bounded in bytes, an entry goes once used or pushed out.
  static constexpr size_t kDepartedNeighbourBytes = 8 * 1024;
  static constexpr size_t kDepartedNeighbourEntryBytes =
      sizeof(NodeId) + sizeof(PeerAddr) + 4 * sizeof(void*);  // with list and hash links
  LruCache<NodeId, PeerAddr> departed_neighbours{kDepartedNeighbourBytes /
                                                 kDepartedNeighbourEntryBytes};

  // Peer entries counted against each source address (PeerEntry::
  // counted_from), message 2 replies being sent, and the refusals.
  std::shared_ptr<ShardedMap<PeerAddr, uint64_t>> addr_sessions =
      std::make_shared<ShardedMap<PeerAddr, uint64_t>>();
  std::atomic<uint64_t> replies_in_flight{0};
  AdmissionCounters refused;

  // At most one held-aside session per peer, and the peer of each by id.
  // Written under the install lock and the peer's stripe.
  std::shared_ptr<ShardedMap<NodeId, HeldSession>> held =
      std::make_shared<ShardedMap<NodeId, HeldSession>>();
  std::shared_ptr<SessionIndex> held_index = std::make_shared<SessionIndex>();

  // Serialises all installs of the node and guards `org_routing`.
  std::mutex install_lock;
  std::array<std::mutex, kInstallStripes> install_stripes;
  OrgRouting org_routing;

  std::mutex& stripe_for(NodeId peer) { return install_stripes[peer % kInstallStripes]; }

  // peer_path_addrs()'s copy and the table count it was taken under.
  mutable std::mutex path_addrs_mu;
  mutable uint64_t path_addrs_changes = 0;
  mutable std::shared_ptr<const std::vector<PeerAddr>> path_addrs;

  // A copy of the peer's entry (the session handle is shared, not copied).
  std::optional<PeerEntry> get_by_node(NodeId peer) const { return peers->get(peer); }
  // The session installed for a peer.
  std::shared_ptr<PeerSession> session_of(NodeId peer) const;
  // The peer and session that own a session id.
  std::optional<std::pair<NodeId, std::shared_ptr<PeerSession>>> find_session(SessionId id) const;
  // The same for a packet from `source`: by the address's owner first (the
  // common case), else by the id; an index look-up, never a scan.
  std::optional<std::pair<NodeId, std::shared_ptr<PeerSession>>> find_session(const PeerAddr& source,
                                                                              SessionId id) const;

  // The path address of every peer, in the peer table's order, kept until
  // the table changes: a hub passes each pingwave on to a few of its peers,
  // and walking the whole table for each wave cost it the square of their
  // number each round.
  std::shared_ptr<const std::vector<PeerAddr>> peer_path_addrs() const;

  // The claimed peer and the session of a held-aside session id that has not
  // expired by `now_ns` (monotonic).
  std::optional<std::pair<NodeId, std::shared_ptr<PeerSession>>> find_held(SessionId id,
                                                                          uint64_t now_ns) const;
  // Removes and returns the peer's held-aside session when it is `id`.
  // Caller holds the install lock and the peer's stripe.
  std::optional<HeldSession> drop_held_locked(NodeId peer, SessionId id);
  // Drops every held-aside session expired by `now_ns`; returns how many.
  size_t sweep_held(uint64_t now_ns);

  // Counts an entry against its source address, and lets go of one leaving
  // the peer table; under the install lock and the peer's stripe.
  void count_entry(const PeerEntry& e);
  void uncount_entry(const PeerEntry& e);
  uint64_t sessions_from(const PeerAddr& addr) const {
    return addr_sessions->get(addr).value_or(0);
  }

  // A neighbour that moved from `left` to `now` (a new session of its own on
  // another path, such as its relay's once its direct path stopped
  // answering) carries from there what went through it: the sessions of
  // other nodes routed through it at `left`, their recorded addresses and
  // the routes whose next hop is `left` move to `now`; otherwise they would
  // go on sending where it no longer listens. Only an address it is known to
  // own is moved, before `forget_left_address`. Without `left` (its entry had
  // already gone, as after its session end) the address it departed from is
  // used, unless another node answers there now. Under the install lock and
  // the neighbour's stripe; returns the sessions moved.
  size_t move_through_neighbour(NodeId peer, const std::optional<PeerAddr>& left,
                                const PeerAddr& now);
  // A peer that moved from `left` to `now` no longer answers at `left`: the
  // owner entry naming it there goes, so the address can find its new owner.
  void forget_left_address(NodeId peer, const PeerAddr& left, const PeerAddr& now);
  // A departed peer's address records (owner entry only where it names the peer).
  void forget_addresses(NodeId peer, const PeerAddr& addr);

  // Under the install lock: republish org routing from the pins and the
  // peer table. Returns the new generation, nothing once fenced.
  std::optional<uint64_t> org_routing_step_locked();
};

}  // namespace zev
