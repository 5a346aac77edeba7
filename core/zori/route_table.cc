/*
 * Holds up to two routes per destination and picks the next hop at read time from the slots'
 * metrics and ages, so a slot can go out of use without being written. Each writer that installs
 * or removes slots does its lookup, edit and token change inside one write_shard call for the
 * destination. A planner takes a snapshot, decides, then passes the snapshot's token to
 * write_if_token, which refuses if a route changed in between. Refreshing an instant leaves the
 * token alone, so it never defeats such a plan. entries_ counts the entries that hold a slot and
 * is adjusted wherever one gains its first or loses its last.
 */
#include "core/zori/route_table.h"

namespace zev {

bool RouteSlot::usable(Instant now, Duration max_age) const {
  if (empty() || !valid) return false;
  // Callers read the clock before they reach the entry, so a concurrent writer may have stamped
  // the slot later than `now`.
  const Duration age = now > instant ? now - instant : Duration{0};
  return age <= max_age;
}

bool RouteSlot::through(NodeId node, const std::optional<PeerAddr>& addr) const {
  if (empty()) return false;
  // The kind is tested because a slot made by address carries node 0, which would otherwise match
  // a node with that id.
  if (kind == SlotKind::ByNode && next_hop_node == node) return true;
  return addr && next_hop == *addr;
}

bool RouteSlot::same_route(const RouteSlot& o) const {
  if (kind != o.kind) return false;
  if (kind == SlotKind::Empty) return true;
  return next_hop_node == o.next_hop_node && next_hop == o.next_hop && metric == o.metric &&
         valid == o.valid;
}

const RouteSlot* RouteEntry::best(Instant now, Duration max_age) const {
  const bool a = first.usable(now, max_age);
  const bool b = second.usable(now, max_age);
  // Metrics 2 and 3 choose the first slot; 1 and 1 choose the second, so a peer's own direct route
  // wins over a forwarded one of equal metric.
  if (a && b) return first.metric < second.metric ? &first : &second;
  if (a) return &first;
  if (b) return &second;
  return nullptr;
}

namespace {

std::optional<PeerAddr> best_addr(const RouteEntry& e, Instant now, Duration max_age) {
  const RouteSlot* s = e.best(now, max_age);
  if (!s) return std::nullopt;
  return s->next_hop;
}

}  // namespace

RouteTable::RouteTable(Clock& clock, Duration max_age) : clock_(&clock), max_age_(max_age) {}

uint64_t RouteTable::take_token() {
  const uint64_t v = counter_.fetch_add(1, std::memory_order_relaxed);
  // The counter restarts at 0 after this value, so later tokens could equal older ones; from here
  // on write_if_token refuses everything.
  if (v == UINT64_MAX) wrapped_.store(true, std::memory_order_relaxed);
  return v;
}

std::optional<PeerAddr> RouteTable::next_hop(NodeId dest) const {
  const Instant now = clock_->now();
  auto r = map_.with(dest, [&](const RouteEntry& e) { return best_addr(e, now, max_age_); });
  // The outer optional is empty when there is no entry, the inner one when no slot is usable;
  // callers see both as no route.
  return r ? *r : std::nullopt;
}

std::optional<std::pair<NodeId, PeerAddr>> RouteTable::next_hop_node(NodeId dest) const {
  const Instant now = clock_->now();
  auto r = map_.with(dest, [&](const RouteEntry& e) -> std::optional<std::pair<NodeId, PeerAddr>> {
    if (e.first.kind != SlotKind::ByNode || !e.first.usable(now, max_age_)) return std::nullopt;
    return std::make_pair(e.first.next_hop_node, e.first.next_hop);
  });
  return r ? *r : std::nullopt;
}

std::optional<RouteSnapshot> RouteTable::snapshot(NodeId dest) const {
  const Instant now = clock_->now();
  return map_.with(dest, [&](const RouteEntry& e) {
    RouteSnapshot s;
    s.first = e.first;
    s.second = e.second;
    s.first_fresh = e.first.usable(now, max_age_);
    s.second_fresh = e.second.usable(now, max_age_);
    if (const RouteSlot* b = e.best(now, max_age_)) s.best = *b;
    s.token = e.token;
    return s;
  });
}

std::vector<std::pair<NodeId, RouteSlot>> RouteTable::iter_slots() const {
  std::vector<std::pair<NodeId, RouteSlot>> out;
  // Age is not checked: a slot too old to use is still listed until it is cleared, and a
  // destination with both slots appears twice.
  map_.for_each([&](const NodeId& dest, const RouteEntry& e) {
    if (!e.first.empty()) out.emplace_back(dest, e.first);
    if (!e.second.empty()) out.emplace_back(dest, e.second);
  });
  return out;
}

Result<WriteOutcome, RouteContention> RouteTable::write_if_token(NodeId dest, uint64_t token,
                                                                 const SlotChange& change) {
  if (wrapped()) return err(RouteContention{});
  const Instant now = clock_->now();
  return with_shard(dest, [&](Map::Map& m) -> Result<WriteOutcome, RouteContention> {
    auto it = m.find(dest);
    const bool present = it != m.end();
    // An absent destination is judged as an empty entry with token 0, so a planner that found
    // nothing passes 0 to create one, and is refused if someone else created it first.
    RouteEntry scratch;
    RouteEntry& e = present ? it->second : scratch;
    if (e.token != token) return err(RouteContention{});
    const RouteEntry old = e;
    WriteOutcome out;
    out.before = best_addr(e, now, max_age_);
    change(e, out);
    out.after = best_addr(e, now, max_age_);
    // Decided by comparing routes, not by whether `change` ran, so a change that only moves an
    // instant keeps the token. It comes before the emplace below, which copies the entry with its
    // token.
    if (!old.first.same_route(e.first) || !old.second.same_route(e.second)) {
      e.token = take_token();
    }
    if (present && !e.has_slot()) {
      // `e` refers into the erased element, so nothing may read it after this; out.after was
      // filled in earlier for that reason.
      m.erase(it);
      if (old.has_slot()) entries_.fetch_sub(1, std::memory_order_relaxed);
    } else if (!present && e.has_slot()) {
      m.emplace(dest, e);
      entries_.fetch_add(1, std::memory_order_relaxed);
    }
    return out;
  });
}

uint64_t RouteTable::offer_route_candidate(NodeId dest, const PeerAddr& addr,
                                           std::optional<NodeId> via, uint16_t metric) {
  const Instant now = clock_->now();
  const RouteSlot offer = via ? RouteSlot::by_node(*via, addr, metric, now)
                              : RouteSlot::by_addr(addr, metric, now);
  return with_shard(dest, [&](Map::Map& m) {
    auto [it, inserted] = m.try_emplace(dest);
    RouteEntry& e = it->second;
    // Counting before the slot is written is sound because an empty first slot is never usable, so
    // the branch below always fills it.
    if (inserted || !e.has_slot()) entries_.fetch_add(1, std::memory_order_relaxed);
    RouteSlot& c = e.first;
    // With a usable slot of metric 3, an offer of 2 replaces it, an offer of 3 by the same hop
    // renews its instant, and an offer of 3 by another hop is ignored. A renewal keeps the held
    // metric, even when the offer's is higher.
    if (!c.usable(now, max_age_) || metric < c.metric) {
      // An aged slot offered its identical route again is only restamped, so its token stays.
      const bool changed = !c.same_route(offer);
      c = offer;
      if (changed) e.token = take_token();
    } else if (c.next_hop == addr && c.kind == offer.kind &&
               (!via || c.next_hop_node == *via)) {
      c.instant = now;
    }
    return e.token;
  });
}

uint64_t RouteTable::update_direct_adjacency_routes(NodeId dest, const PeerAddr& addr) {
  const Instant now = clock_->now();
  // The address map is separate from the routes, so a reader may briefly see the new address
  // before the new route.
  addresses_.insert(dest, addr);
  const RouteSlot direct = RouteSlot::by_node(dest, addr, 1, now);
  return with_shard(dest, [&](Map::Map& m) {
    auto [it, inserted] = m.try_emplace(dest);
    RouteEntry& e = it->second;
    if (inserted || !e.has_slot()) entries_.fetch_add(1, std::memory_order_relaxed);
    const bool changed = !e.second.same_route(direct);
    e.second = direct;
    if (changed || inserted) e.token = take_token();
    return e.token;
  });
}

uint64_t RouteTable::upsert_forwarded(NodeId dest, const PeerAddr& addr) {
  const Instant now = clock_->now();
  const RouteSlot fwd = RouteSlot::by_addr(addr, 1, now);
  return with_shard(dest, [&](Map::Map& m) {
    auto [it, inserted] = m.try_emplace(dest);
    RouteEntry& e = it->second;
    if (inserted || !e.has_slot()) entries_.fetch_add(1, std::memory_order_relaxed);
    const bool changed = !e.first.same_route(fwd);
    // Overwrites the first slot whatever its metric or age, where offer_route_candidate has to
    // beat a usable one.
    e.first = fwd;
    if (changed || inserted) e.token = take_token();
    return e.token;
  });
}

bool RouteTable::refresh_direct_route(NodeId peer) {
  const Instant now = clock_->now();
  auto due = [&](const RouteSlot& s) {
    return s.kind == SlotKind::ByNode && s.next_hop_node == peer && s.valid && now >= s.instant &&
           now - s.instant >= std::chrono::seconds(1);
  };
  // Checked under the read lock first: the common case changes nothing.
  auto needed = map_.with(peer, [&](const RouteEntry& e) { return due(e.second); });
  if (!needed || !*needed) return false;
  return with_shard(peer, [&](Map::Map& m) {
    auto it = m.find(peer);
    // Looked up and tested again because the entry may have been erased or refreshed between the
    // read and this write.
    if (it == m.end() || !due(it->second.second)) return false;
    it->second.second.instant = now;
    return true;
  });
}

size_t RouteTable::move_next_hop(const PeerAddr& left, const PeerAddr& now) {
  // Without this, a move onto the same address would count every matching slot as moved.
  if (left == now) return 0;
  size_t moved = 0;
  map_.for_each_mut([&](const NodeId&, RouteEntry& e) {
    for (RouteSlot* s : {&e.first, &e.second}) {
      if (!s->empty() && s->next_hop == left) {
        s->next_hop = now;
        ++moved;
      }
    }
  });
  addresses_.for_each_mut([&](const NodeId&, PeerAddr& a) {
    if (a == left) a = now;
  });
  return moved;
}

bool RouteTable::clear_direct_if_token(NodeId dest, uint64_t token) {
  auto r = write_if_token(dest, token, [](RouteEntry& e, WriteOutcome& out) {
    if (e.second.empty()) return;
    e.second = RouteSlot{};
    out.removed = true;
  });
  // False covers both a refused token and a second slot that was already empty.
  return r.ok() && r->removed;
}

WithdrawOutcome RouteTable::withdraw(NodeId dest, NodeId sender,
                                     const std::optional<PeerAddr>& sender_addr) {
  const Instant now = clock_->now();
  return with_shard(dest, [&](Map::Map& m) {
    WithdrawOutcome out;
    auto it = m.find(dest);
    if (it == m.end()) return out;
    RouteEntry& e = it->second;
    out.before = best_addr(e, now, max_age_);
    // Both slots are tested, since the sender may be the next hop of each; a slot through another
    // node stays.
    if (e.second.through(sender, sender_addr)) {
      e.second = RouteSlot{};
      out.removed = true;
    }
    if (e.first.through(sender, sender_addr)) {
      e.first = RouteSlot{};
      out.removed = true;
    }
    out.after = best_addr(e, now, max_age_);
    // A slot that stays but is too old to use gives reachable false, although the entry is kept.
    out.reachable = out.after.has_value();
    if (out.removed) {
      e.token = take_token();
      if (!e.has_slot()) {
        m.erase(it);
        entries_.fetch_sub(1, std::memory_order_relaxed);
      }
    }
    return out;
  });
}

size_t RouteTable::expire_slots(Duration age) {
  const Instant now = clock_->now();
  size_t cleared = 0;
  uint64_t removed_counted = 0;
  // Looks at age alone, not at `valid`: with an age of 90 s, a slot of exactly 90 s stays and one
  // of 91 s goes.
  auto stale = [&](const RouteSlot& s) {
    if (s.empty()) return false;
    const Duration elapsed = now > s.instant ? now - s.instant : Duration{0};
    return elapsed > age;
  };
  for (size_t i = 0; i < map_.shard_count(); ++i) {
    map_.write_shard(i, [&](Map::Map& m) {
      for (auto it = m.begin(); it != m.end();) {
        RouteEntry& e = it->second;
        bool expired = false;
        for (RouteSlot* s : {&e.first, &e.second}) {
          if (stale(*s)) {
            // Must come before the reset, which wipes the node id being remembered.
            if (s->kind == SlotKind::ByNode) former_hops_.remember(it->first, s->next_hop_node);
            *s = RouteSlot{};
            expired = true;
            ++cleared;
          }
        }
        if (!e.has_slot()) {
          if (expired) ++removed_counted;
          it = m.erase(it);
          continue;
        }
        // Makes a plan drawn from a snapshot that still showed the cleared slot fail its token
        // check.
        if (expired) e.token = take_token();
        ++it;
      }
      return 0;
    });
  }
  // Subtracted once after all shards, so entry_count can read high while the pass runs.
  if (removed_counted) entries_.fetch_sub(removed_counted, std::memory_order_relaxed);
  return cleared;
}

}  // namespace zev
