/*
 * Admits connections to a bounded pool by counting each against its host, site, region and the
 * pool, and cuts an entry already there when a share is full. Entries start as Opening; only
 * Opening and Proven ones sit in the ordered lists victims come from. Tickets own the entries and
 * forward their owner's reports to the pool, which guards its counts, lists and entry states with
 * one mutex; the list helpers and the `_locked` functions expect it to be held. Entries store
 * their own list iterators, so leaving or moving within an order needs no search through it. Cut
 * callbacks run only after the mutex is released.
 */
#include "platform/opening_pool.h"

#include <algorithm>
#include <utility>

namespace zev {

// Gives back the place held so far before taking over the other's. Without the self check, a
// ticket assigned to itself would lose its place.
OpeningPool::Ticket& OpeningPool::Ticket::operator=(Ticket&& o) noexcept {
  if (this != &o) {
    release();
    pool_ = std::move(o.pool_);
    entry_ = std::move(o.entry_);
  }
  return *this;
}

OpeningPool::Ticket::~Ticket() { release(); }

// The pool must let go of the entry before `entry_` is reset, because its lists hold raw pointers
// to it.
void OpeningPool::Ticket::release() {
  if (pool_ && entry_) pool_->release(*entry_);
  pool_.reset();
  entry_.reset();
}

void OpeningPool::Ticket::opened() {
  if (pool_ && entry_) pool_->mark_opened(*entry_);
}

void OpeningPool::Ticket::proven() {
  if (pool_ && entry_) pool_->mark_proven(*entry_);
}

void OpeningPool::Ticket::worked() {
  if (pool_ && entry_) pool_->mark_worked(*entry_);
}

void OpeningPool::Ticket::count_in(const GroupKey& group) {
  if (pool_ && entry_) pool_->join_group(*entry_, group);
}

void OpeningPool::Ticket::on_spoken(std::function<bool()> spoken) {
  if (pool_ && entry_) pool_->set_spoken(*entry_, std::move(spoken));
}

void OpeningPool::Ticket::on_cut(std::function<void()> cut) {
  if (pool_ && entry_) pool_->set_on_cut(*entry_, std::move(cut));
}

OpeningPool::OpeningPool(OpeningPoolLimits limits)
    : limits_(limits), counts_(limits.per_host, limits.per_site, limits.per_region) {}

// Pool and UnopenedPart both draw on the order over all sources. Null means the share holds no
// entry of this kind.
OpeningPool::Entry* OpeningPool::front_of(const Orders& orders, Share share, const SourcePlace& place) {
  auto front = [](const Groups& groups, const SourceKey& key) -> Entry* {
    auto it = groups.find(key);
    return it == groups.end() || it->second.empty() ? nullptr : it->second.front();
  };
  switch (share) {
    case Share::Host: return front(orders.by_host, place.host);
    case Share::Site: return front(orders.by_site, place.site);
    case Share::Region: return front(orders.by_region, place.region);
    case Share::Pool:
    case Share::UnopenedPart: return orders.all.empty() ? nullptr : orders.all.front();
    case Share::None: break;
  }
  return nullptr;
}

void OpeningPool::link(Orders& orders, Entry& e) {
  e.in_all = orders.all.insert(orders.all.end(), &e);
  Order& by_host = orders.by_host[e.place.host];
  e.in_host = by_host.insert(by_host.end(), &e);
  Order& by_site = orders.by_site[e.place.site];
  e.in_site = by_site.insert(by_site.end(), &e);
  Order& by_region = orders.by_region[e.place.region];
  e.in_region = by_region.insert(by_region.end(), &e);
}

void OpeningPool::unlink(Orders& orders, Entry& e) {
  orders.all.erase(e.in_all);
  auto drop = [](Groups& groups, const SourceKey& key, Order::iterator at) {
    auto g = groups.find(key);
    g->second.erase(at);
    // Dropping empty groups keeps the map from growing with every source ever seen.
    if (g->second.empty()) groups.erase(g);
  };
  drop(orders.by_host, e.place.host, e.in_host);
  drop(orders.by_site, e.place.site, e.in_site);
  drop(orders.by_region, e.place.region, e.in_region);
}

// Splicing moves the nodes without allocating and keeps iterators valid, so the stored ones need
// no update.
void OpeningPool::to_back(Orders& orders, Entry& e) {
  orders.all.splice(orders.all.end(), orders.all, e.in_all);
  Order& by_host = orders.by_host.find(e.place.host)->second;
  by_host.splice(by_host.end(), by_host, e.in_host);
  Order& by_site = orders.by_site.find(e.place.site)->second;
  by_site.splice(by_site.end(), by_site, e.in_site);
  Order& by_region = orders.by_region.find(e.place.region)->second;
  by_region.splice(by_region.end(), by_region, e.in_region);
}

// Picks the order by `state`; Spoken and Opened entries are in none. It leaves `state` alone, so
// the caller must change it or clear `held`, or a second call would erase through stale iterators.
void OpeningPool::unlink_locked(Entry& e) {
  if (e.state == State::Opening) unlink(opening_, e);
  if (e.state == State::Proven) unlink(proven_, e);
  if (e.group) {
    auto g = groups_.find(*e.group);
    g->second.erase(e.in_group);
    if (g->second.empty()) groups_.erase(g);
    e.group.reset();
  }
}

void OpeningPool::release_locked(Entry& e) {
  // A cut entry comes here again when its ticket is dropped; its place must not be subtracted
  // twice.
  if (!e.held) return;
  e.held = false;
  unlink_locked(e);
  counts_.remove(e.place);
  --held_;
}

std::function<void()> OpeningPool::cut_locked(Entry& e) {
  e.cut = true;
  std::function<void()> cut = std::move(e.on_cut);
  // A moved-from std::function has an unspecified value, so it is cleared explicitly.
  e.on_cut = nullptr;
  release_locked(e);
  ++cut_;
  return cut;
}

OpeningPool::Share OpeningPool::full_share_locked(const SourcePlace& place) const {
  if (counts_.host_full(place.host)) return Share::Host;
  if (counts_.site_full(place.site)) return Share::Site;
  if (counts_.region_full(place.region)) return Share::Region;
  if (held_ >= limits_.total) return Share::Pool;
  // With a total of 100 and 20 kept, a newcomer that finds 80 entries opening finds this part
  // full. The min keeps a `kept_for_opened` above the total from wrapping around: the room is then
  // 0.
  const size_t unopened_room = limits_.total - std::min(limits_.kept_for_opened, limits_.total);
  if (opening_.all.size() >= unopened_room) return Share::UnopenedPart;
  return Share::None;
}

std::optional<OpeningPool::Ticket> OpeningPool::admit(const SocketAddr& source, Arrival arrival) {
  const SourcePlace place = source_place(source);
  std::shared_ptr<Entry> entry;
  // A proven victim frees a place in every share but the unopened part,
  // which may be full as well: at most two cuts.
  std::function<void()> cuts[2];
  {
    std::lock_guard lock(mu_);
    // Shares are checked afresh after each cut. If host and unopened part are both full and the
    // host has only proven entries, round 0 cuts one of those, round 1 the oldest unopened entry,
    // and round 2 finds room.
    for (int round = 0;; ++round) {
      Share share = Share::None;
      Entry* victim = victim_locked(place, share);
      if (share == Share::None) break;
      // Each share lies inside the next and the victim shares the full one
      // with the newcomer, so a first cut leaves at most the unopened part
      // full, and that part then holds an unopened connection.
      if (!victim || arrival == Arrival::Silent || round >= 2) {
        ++refused_;
        return std::nullopt;
      }
      cuts[round] = cut_locked(*victim);
    }
    if (!counts_.try_add(place)) {
      ++refused_;
      return std::nullopt;
    }
    ++held_;
    entry = std::make_shared<Entry>();
    entry->place = place;
    link(opening_, *entry);
  }
  // Run without the lock: a callback that drops a ticket or calls the pool would otherwise lock
  // `mu_` a second time.
  for (auto& cut : cuts) {
    if (cut) cut();
  }
  return Ticket(shared_from_this(), std::move(entry));
}

// Each pass that finds a spoken entry takes it out of the opening order, so the loop ends. The
// share is worked out again because that may already make room: with 80 of 80 opening, one found
// spoken leaves 79, and nothing needs cutting.
OpeningPool::Entry* OpeningPool::victim_locked(const SourcePlace& place, Share& share) {
  for (;;) {
    share = full_share_locked(place);
    if (share == Share::None) return nullptr;
    Entry* victim = front_of(opening_, share, place);
    if (victim && victim->spoken && victim->spoken()) {
      // Its bytes are in, its session has not read them yet.
      unlink(opening_, *victim);
      // Keeps its place in the counts, but is in no order until its owner marks it proven.
      victim->state = State::Spoken;
      continue;
    }
    // Cutting a proven entry would not shrink the unopened part, so there is no fallback for that
    // share.
    if (victim || share == Share::UnopenedPart) return victim;
    return front_of(proven_, share, place);
  }
}

void OpeningPool::release(Entry& e) {
  // Declared before the lock, so the callback and whatever it captured are destroyed after the
  // mutex is released.
  std::function<void()> gone;
  std::lock_guard lock(mu_);
  release_locked(e);
  gone = std::move(e.on_cut);
  e.on_cut = nullptr;
}

void OpeningPool::mark_opened(Entry& e) {
  std::function<void()> gone;
  std::lock_guard lock(mu_);
  if (!e.held || e.state == State::Opened) return;
  // Must come before the state change, since the state tells which order to leave. The place stays
  // counted.
  unlink_locked(e);
  e.state = State::Opened;
  gone = std::move(e.on_cut);
  e.on_cut = nullptr;
}

void OpeningPool::mark_proven(Entry& e) {
  std::lock_guard lock(mu_);
  if (!e.held || (e.state != State::Opening && e.state != State::Spoken)) return;
  // A Spoken entry has already left this order. Unlinking comes before link(), which overwrites
  // the stored iterators.
  if (e.state == State::Opening) unlink(opening_, e);
  e.state = State::Proven;
  link(proven_, e);
}

void OpeningPool::mark_worked(Entry& e) {
  std::lock_guard lock(mu_);
  if (!e.held || e.state != State::Proven) return;
  to_back(proven_, e);
  if (e.group) {
    Order& members = groups_.find(*e.group)->second;
    members.splice(members.end(), members, e.in_group);
  }
}

void OpeningPool::join_group(Entry& e, const GroupKey& group) {
  std::function<void()> cut;
  {
    std::lock_guard lock(mu_);
    if (!e.held || e.state != State::Proven || e.group) return;
    // A group holds one at least: its newest member.
    const size_t cap = std::max<size_t>(limits_.per_group, 1);
    auto full = groups_.find(group);
    // Cutting the only member erases the group from the map and leaves `full` dangling, as happens
    // with a cap of 1, so the group is looked up anew below.
    if (full != groups_.end() && full->second.size() >= cap) cut = cut_locked(*full->second.front());
    Order& members = groups_[group];
    e.group = group;
    e.in_group = members.insert(members.end(), &e);
  }
  if (cut) cut();
}

void OpeningPool::set_spoken(Entry& e, std::function<bool()> spoken) {
  std::lock_guard lock(mu_);
  // Only Opening entries are asked whether they have spoken, so later the callback has no use.
  if (e.held && e.state == State::Opening) e.spoken = std::move(spoken);
}

// A newcomer can cut the connection between its admission and this call; the callback then runs at
// once, outside the lock. For an opened entry it is discarded, as that one is never cut.
void OpeningPool::set_on_cut(Entry& e, std::function<void()> cut) {
  {
    std::lock_guard lock(mu_);
    if (!e.cut) {
      if (e.state != State::Opened) e.on_cut = std::move(cut);
      return;
    }
  }
  cut();
}

size_t OpeningPool::held() const {
  std::lock_guard lock(mu_);
  return held_;
}

size_t OpeningPool::available() const {
  std::lock_guard lock(mu_);
  return limits_.total > held_ ? limits_.total - held_ : 0;
}

size_t OpeningPool::held_by_host(const SocketAddr& source) const {
  std::lock_guard lock(mu_);
  return counts_.held_by_host(source_host_key(source));
}

size_t OpeningPool::held_by_site(const SocketAddr& source) const {
  std::lock_guard lock(mu_);
  return counts_.held_by_site(source_site_key(source));
}

size_t OpeningPool::held_by_region(const SocketAddr& source) const {
  std::lock_guard lock(mu_);
  return counts_.held_by_region(source_region_key(source));
}

size_t OpeningPool::opening() const {
  std::lock_guard lock(mu_);
  return opening_.all.size();
}

size_t OpeningPool::proven_count() const {
  std::lock_guard lock(mu_);
  return proven_.all.size();
}

size_t OpeningPool::held_in_group(const GroupKey& group) const {
  std::lock_guard lock(mu_);
  // Uses find, as indexing would create an empty group for an unknown key.
  auto it = groups_.find(group);
  return it == groups_.end() ? 0 : it->second.size();
}

uint64_t OpeningPool::cut_count() const {
  std::lock_guard lock(mu_);
  return cut_;
}

uint64_t OpeningPool::refused_count() const {
  std::lock_guard lock(mu_);
  return refused_;
}

}  // namespace zev
