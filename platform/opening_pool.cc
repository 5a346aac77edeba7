#include "platform/opening_pool.h"

#include <algorithm>
#include <utility>

namespace zev {

OpeningPool::Ticket& OpeningPool::Ticket::operator=(Ticket&& o) noexcept {
  if (this != &o) {
    release();
    pool_ = std::move(o.pool_);
    entry_ = std::move(o.entry_);
  }
  return *this;
}

OpeningPool::Ticket::~Ticket() { release(); }

void OpeningPool::Ticket::release() {
  if (pool_ && entry_) pool_->release(*entry_);
  pool_.reset();
  entry_.reset();
}

void OpeningPool::Ticket::opened() {
  if (pool_ && entry_) pool_->mark_opened(*entry_);
}

void OpeningPool::Ticket::on_spoken(std::function<bool()> spoken) {
  if (pool_ && entry_) pool_->set_spoken(*entry_, std::move(spoken));
}

void OpeningPool::Ticket::on_cut(std::function<void()> cut) {
  if (pool_ && entry_) pool_->set_on_cut(*entry_, std::move(cut));
}

OpeningPool::OpeningPool(OpeningPoolLimits limits)
    : limits_(limits), counts_(limits.per_host, limits.per_site, limits.per_region) {}

OpeningPool::Entry* OpeningPool::oldest(const Groups& groups, const SourceKey& key) {
  auto it = groups.find(key);
  return it == groups.end() || it->second.empty() ? nullptr : it->second.front();
}

void OpeningPool::unlink_opening(Entry& e) {
  if (!e.opening) return;
  e.opening = false;
  opening_.erase(e.in_all);
  auto drop = [](Groups& groups, const SourceKey& key, Order::iterator at) {
    auto g = groups.find(key);
    g->second.erase(at);
    if (g->second.empty()) groups.erase(g);
  };
  drop(opening_by_host_, e.place.host, e.in_host);
  drop(opening_by_site_, e.place.site, e.in_site);
  drop(opening_by_region_, e.place.region, e.in_region);
}

void OpeningPool::release_locked(Entry& e) {
  if (!e.held) return;
  e.held = false;
  unlink_opening(e);
  counts_.remove(e.place);
  --held_;
}

bool OpeningPool::full_locked(const SourcePlace& place) const {
  const size_t unopened_room = limits_.total - std::min(limits_.kept_for_opened, limits_.total);
  return counts_.host_full(place.host) || counts_.site_full(place.site) || counts_.region_full(place.region) ||
         held_ >= limits_.total || opening_.size() >= unopened_room;
}

std::optional<OpeningPool::Ticket> OpeningPool::admit(const SocketAddr& source, Arrival arrival) {
  const SourcePlace place = source_place(source);
  std::shared_ptr<Entry> entry;
  std::function<void()> cut;
  {
    std::lock_guard lock(mu_);
    // Probing a victim may find it spoken and so opened, which can make
    // room in the unopened part: what is full is asked again after.
    Entry* victim = full_locked(place) ? silent_victim_locked(place) : nullptr;
    if (full_locked(place)) {
      if (!victim || arrival == Arrival::Silent) {
        ++refused_;
        return std::nullopt;
      }
      // The victim shares the full share with the newcomer, and each share
      // lies inside the next, so its place makes room in every share the
      // newcomer counts in.
      victim->cut = true;
      cut = std::move(victim->on_cut);
      victim->on_cut = nullptr;
      release_locked(*victim);
      ++cut_;
    }
    if (!counts_.try_add(place)) {
      ++refused_;
      return std::nullopt;
    }
    ++held_;
    entry = std::make_shared<Entry>();
    entry->place = place;
    entry->in_all = opening_.insert(opening_.end(), entry.get());
    Order& by_host = opening_by_host_[place.host];
    entry->in_host = by_host.insert(by_host.end(), entry.get());
    Order& by_site = opening_by_site_[place.site];
    entry->in_site = by_site.insert(by_site.end(), entry.get());
    Order& by_region = opening_by_region_[place.region];
    entry->in_region = by_region.insert(by_region.end(), entry.get());
  }
  if (cut) cut();
  return Ticket(shared_from_this(), std::move(entry));
}

OpeningPool::Entry* OpeningPool::silent_victim_locked(const SourcePlace& place) {
  for (;;) {
    if (!full_locked(place)) return nullptr;
    Entry* victim = nullptr;
    if (counts_.host_full(place.host)) {
      victim = oldest(opening_by_host_, place.host);
    } else if (counts_.site_full(place.site)) {
      victim = oldest(opening_by_site_, place.site);
    } else if (counts_.region_full(place.region)) {
      victim = oldest(opening_by_region_, place.region);
    } else {
      victim = opening_.empty() ? nullptr : opening_.front();
    }
    if (!victim || !victim->spoken || !victim->spoken()) return victim;
    // Its bytes are in, its session has not read them yet.
    unlink_opening(*victim);
    victim->on_cut = nullptr;
  }
}

void OpeningPool::release(Entry& e) {
  std::function<void()> gone;
  std::lock_guard lock(mu_);
  release_locked(e);
  gone = std::move(e.on_cut);
  e.on_cut = nullptr;
}

void OpeningPool::mark_opened(Entry& e) {
  std::function<void()> gone;
  std::lock_guard lock(mu_);
  if (!e.held) return;
  unlink_opening(e);
  gone = std::move(e.on_cut);
  e.on_cut = nullptr;
}

void OpeningPool::set_spoken(Entry& e, std::function<bool()> spoken) {
  std::lock_guard lock(mu_);
  if (e.held && e.opening) e.spoken = std::move(spoken);
}

void OpeningPool::set_on_cut(Entry& e, std::function<void()> cut) {
  {
    std::lock_guard lock(mu_);
    if (!e.cut) {
      if (e.opening) e.on_cut = std::move(cut);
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
  return opening_.size();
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
