// Routes by destination: at most two ways to reach each node, a first
// (candidate) slot and a second (direct) slot, each with its next hop, metric
// and freshness. Writers that plan from a snapshot write conditionally on the
// entry's token, which changes whenever a slot's route changes.
//
// Slot roles: route candidates learnt from pingwaves, announcements and
// forwarded sessions go to the first slot; a peer's own direct route (next
// hop named by its NodeId) goes to the second. The next hop is the usable
// slot with the lower metric, the second on a tie.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "core/identity/entity.h"
#include "core/zori/former_hops.h"
#include "core/zori/peer_addr.h"
#include "platform/clock.h"
#include "platform/result.h"
#include "platform/sharded_map.h"

namespace zev {

enum class SlotKind : uint8_t {
  ByAddr = 0,  // next hop known by its address only
  ByNode = 1,  // next hop known by NodeId and address
  Empty = 2,
};

struct RouteSlot {
  SlotKind kind = SlotKind::Empty;
  NodeId next_hop_node = 0;  // kByNode
  Instant instant{};         // last written or confirmed
  PeerAddr next_hop;
  uint16_t metric = 0;  // lower is better
  bool valid = false;

  static RouteSlot by_addr(const PeerAddr& addr, uint16_t metric, Instant now) {
    return {SlotKind::ByAddr, 0, now, addr, metric, true};
  }
  static RouteSlot by_node(NodeId node, const PeerAddr& addr, uint16_t metric, Instant now) {
    return {SlotKind::ByNode, node, now, addr, metric, true};
  }

  bool empty() const { return kind == SlotKind::Empty; }
  // Valid, not empty and no older than `max_age` (an instant in the future
  // counts as age 0; equal to the maximum is still usable).
  bool usable(Instant now, Duration max_age) const;
  // True when the slot leads through `node`: it names it, or (when `addr`
  // is that node's own address) its next hop is that address.
  bool through(NodeId node, const std::optional<PeerAddr>& addr) const;
  // Everything but the instant.
  bool same_route(const RouteSlot& o) const;
};

struct RouteEntry {
  RouteSlot first;
  RouteSlot second;
  uint64_t token = 0;

  bool has_slot() const { return !first.empty() || !second.empty(); }
  // The first when both are usable and its metric is strictly lower, else
  // the second; the one usable; or none.
  const RouteSlot* best(Instant now, Duration max_age) const;
};

struct RouteSnapshot {
  RouteSlot first;
  RouteSlot second;
  bool first_fresh = false;
  bool second_fresh = false;
  std::optional<RouteSlot> best;
  uint64_t token = 0;
};

// What a slot change did to the entry's effective next hop.
struct WriteOutcome {
  std::optional<PeerAddr> before;
  std::optional<PeerAddr> after;
  bool removed = false;
  bool installed = false;
};

struct WithdrawOutcome {
  bool removed = false;
  bool reachable = false;  // a usable slot remains
  std::optional<PeerAddr> before;
  std::optional<PeerAddr> after;

  bool effective_changed() const { return before != after; }
};

// The conditional write lost: the token moved or the table is wrapped.
struct RouteContention {};

class RouteTable {
 public:
  // The age at which a slot stops being usable; the liveness pass clears
  // slots later, at 3 x session timeout.
  static constexpr Duration kDefaultMaxAge = std::chrono::seconds(90);

  explicit RouteTable(Clock& clock, Duration max_age = kDefaultMaxAge);
  RouteTable(const RouteTable&) = delete;
  RouteTable& operator=(const RouteTable&) = delete;

  Clock& clock() const { return *clock_; }
  Duration max_age() const { return max_age_; }

  // ---- reads ----
  std::optional<PeerAddr> next_hop(NodeId dest) const;
  // The first slot alone, when it names its next-hop node and is usable.
  std::optional<std::pair<NodeId, PeerAddr>> next_hop_node(NodeId dest) const;
  std::optional<RouteSnapshot> snapshot(NodeId dest) const;
  std::optional<RouteEntry> entry(NodeId dest) const { return map_.get(dest); }
  // Every non-empty slot as (destination, slot); first slots first.
  std::vector<std::pair<NodeId, RouteSlot>> iter_slots() const;

  // The node address map kept beside the table: where each node is known.
  std::optional<PeerAddr> get(NodeId node) const { return addresses_.get(node); }
  void set_address(NodeId node, const PeerAddr& addr) { addresses_.insert(node, addr); }
  void forget_address(NodeId node) { addresses_.remove(node); }

  // ---- writes ----
  // Offers a route candidate (first slot): an empty or unusable slot takes
  // it, a lower metric replaces it, the same route with an equal or higher
  // metric only refreshes its instant. `via`: the next hop's NodeId when
  // known. Returns the entry's token after the offer.
  uint64_t offer_route_candidate(NodeId dest, const PeerAddr& addr, std::optional<NodeId> via,
                                 uint16_t metric);
  uint64_t offer_route_candidate_by_addr(NodeId dest, const PeerAddr& addr, uint16_t metric) {
    return offer_route_candidate(dest, addr, std::nullopt, metric);
  }
  // Installs or refreshes the peer's own route (second slot, next hop the
  // peer itself, metric 1) and records its address. Returns the entry token.
  uint64_t update_direct_adjacency_routes(NodeId dest, const PeerAddr& addr);
  // Installs or refreshes a route through an address (first slot, metric 1).
  uint64_t upsert_forwarded(NodeId dest, const PeerAddr& addr);
  // Stamps the peer's own route fresh (second slot, by node, naming the
  // peer) when it is a second or more old; a path refresh after an
  // authenticated packet. The token stays: only the instant moves.
  bool refresh_direct_route(NodeId peer);
  // A neighbour once reached at `left` is reached at `now`: every slot whose
  // next hop is `left` and every node address recorded there move to `now`.
  // The routes stay those through the same node, so their tokens stay too
  // (a registration may still undo its own by token). Returns the slots moved.
  size_t move_next_hop(const PeerAddr& left, const PeerAddr& now);
  // Clears the second slot if the entry still carries `token` (the
  // registration that installed it is undone).
  bool clear_direct_if_token(NodeId dest, uint64_t token);

  // Applies `change` to the entry of `dest` (an empty one when absent) if its
  // token is still `token`. The change edits the slots and may set
  // `removed`/`installed`; the table fills in the next hops before and
  // after, gives a changed entry a new token, and drops an emptied one.
  using SlotChange = std::function<void(RouteEntry&, WriteOutcome&)>;
  Result<WriteOutcome, RouteContention> write_if_token(NodeId dest, uint64_t token,
                                                       const SlotChange& change);

  // A neighbour withdrew `dest`: removes the slots that lead through it
  // (`sender_addr` only counts when it is the sender's own address).
  WithdrawOutcome withdraw(NodeId dest, NodeId sender, const std::optional<PeerAddr>& sender_addr);

  // The liveness pass: clears every slot older than `age` (strictly),
  // removes emptied entries, re-tokens entries that keep a slot. Returns the
  // number of slots cleared. The next hop of a cleared slot that names it
  // is remembered in `former_hops`.
  size_t expire_slots(Duration age);

  // Where destinations were reached or heard through before their route went.
  FormerHops& former_hops() { return former_hops_; }
  const FormerHops& former_hops() const { return former_hops_; }

  // ---- counters ----
  uint64_t entry_count() const { return entries_.load(std::memory_order_relaxed); }
  uint64_t change_counter() const { return counter_.load(std::memory_order_relaxed); }
  bool wrapped() const { return wrapped_.load(std::memory_order_relaxed); }
  // For tests of the wrap: the next token taken is `v`.
  void set_change_counter(uint64_t v) { counter_.store(v, std::memory_order_relaxed); }

 private:
  using Map = ShardedMap<NodeId, RouteEntry>;
  uint64_t take_token();
  template <class F>
  auto with_shard(NodeId dest, F&& fn) {
    return map_.write_shard(map_.shard_index(dest), std::forward<F>(fn));
  }

  Clock* clock_;
  Duration max_age_;
  Map map_;
  ShardedMap<NodeId, PeerAddr> addresses_;
  std::atomic<uint64_t> entries_{0};
  // Starts at 1 so that no route install is ever handed token 0, which
  // stands for "nothing installed" and for an absent entry.
  std::atomic<uint64_t> counter_{1};
  std::atomic<bool> wrapped_{false};
  FormerHops former_hops_;
};

}  // namespace zev
